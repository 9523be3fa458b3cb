// Raw output: what is written to descriptors 1 and 2 without the runner's
// streams (write(1, ...), child processes, forked children). While a run
// captures in the runner's process, 1 and 2 are a pipe the runner reads: raw
// bytes go to the capture of the check that runs when exactly one runs, else
// to the runner's standard error as they come; never into the report, which
// goes through private copies of the original descriptors.
#pragma once

#include <memory>

#include "talvo_base/output.hpp"

namespace talvo_runner::raw_output {

// The channel on descriptors 1 and 2 for the life of the object. Without a
// pipe, the descriptors stay as they are. What a check's end does not take
// from it, a reader thread takes as it comes, started only once the channel
// holds such bytes: until then whoever waits for checks on the main thread
// watches `unserved_fd` and calls `serve`.
class Channel {
public:
    Channel();
    // Drains the channel and puts the original descriptors back.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // What the channel holds now goes where it belongs (before the report's
    // closing sections).
    void drain();
};

// While no reader thread runs, the channel's read end, to watch for bytes
// while waiting; else -1.
int unserved_fd();
// The channel holds bytes: the reader thread starts, or, when no thread can
// be had, this thread takes them (and the reader is tried again next time).
void serve();
// `serve` when the channel, with no reader thread, holds bytes.
void serve_if_holding();
// The calling thread is about to run a check itself, and cannot read the
// channel meanwhile: the reader thread starts, or, when no thread can be
// had, the channel comes off 1 and 2 for the rest of the run.
void before_running_here();

// What the channel holds goes where it belongs, for a process about to end
// outside a signal handler; the lock is only tried, for a while.
void drain_before_exit();

// On the main thread, before a check starts: the channel goes back on 1 and
// 2, whatever an earlier check did to them, and `capture` counts as running.
void check_starts(const std::shared_ptr<talvo_base::CaptureBuffer>& capture);
// When a check's result is taken: what the channel holds is drained, for
// it when it runs alone, and it no longer counts as running.
void check_ends(const talvo_base::CaptureBuffer* capture);

}  // namespace talvo_runner::raw_output
