#include "schedule.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "admission.hpp"
#include "attempts.hpp"
#include "capture/standard_streams.hpp"
#include "config/shuffle.hpp"
#include "process/stacks.hpp"
#include "run/temp_dir.hpp"

namespace talvo_runner {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto LONG_RUNNING_AFTER = std::chrono::seconds(60);
// From asking a worker to end (it writes its stacks first) to killing it.
constexpr auto KILL_AFTER = process::STACKS_ANSWER_BOUND + std::chrono::seconds(2);

// A started check: on a thread or in a worker.
struct RunningCheck {
    std::optional<StartedCheck> thread;
    std::optional<IsolatedCheck> worker;
    Clock::time_point started;
    std::size_t attempt = 1;
    std::optional<std::string> temp_dir;  // a worker's, made for it
    // Set when the scheduler ended a worker and waits for its completion.
    CheckEnd::Stop stopped;
};

// When something falls due for an attempt of the check at `position`.
struct Deadline {
    std::size_t position;
    std::size_t attempt;
    Clock::time_point when;
};

class Scheduler {
public:
    Scheduler(RunOrder list, const RunConfig& config, const ScheduleHooks& hooks,
              Reporter& reporter, RunTotals& totals)
        : list_(list),
          config_(config),
          hooks_(hooks),
          check_run_{.capture = config.capture,
                     .measure_benchmarks = config.measure_benchmarks,
                     .stack_bytes = config.stack_bytes},
          reporter_(reporter),
          totals_(totals),
          running_(list.size()),
          admission_(config.threads) {
        if (hooks_.stop_fd >= 0) channel_->watch_stops(hooks_.stop_fd);
    }

    int run() {
        while (((next_ < list_.size() || admission_.holds_any()) && !stopping_) ||
               running_count_ > 0) {
            if (int error = take_stop_request()) return error;
            if (int error = start_what_may_start()) return error;
            // Checks still running under fail-fast are abandoned: threads end
            // with the process, workers are killed.
            if (stopping_ && stop_signal_ == 0 && !draining_) break;
            if (running_count_ == 0) continue;
            if (int error = wait()) return error;
        }
        return 0;
    }

private:
    // A benchmark runs in every run: measured with --bench, else once as a check.
    bool skips_running(const CheckDescriptor& check) const {
        return check.ignore || (check.bench_fn == nullptr && !config_.plain_checks);
    }

    // A measured benchmark runs alone, so that other checks do not skew its timing.
    bool runs_alone(const CheckDescriptor& check) const {
        return check.bench_fn != nullptr && config_.measure_benchmarks && !skips_running(check);
    }

    // Announces and starts checks while a thread is free, those held back by
    // their group or threads first (admission.hpp); ignored ones are recorded at once.
    int start_what_may_start() {
        while (admission_.has_room() && !stopping_) {
            const std::optional<std::size_t> held = admission_.take_startable(list_);
            if (!held) break;
            if (int error = announce_and_start(*held)) return error;
        }
        while (admission_.has_room() && next_ < list_.size() && !alone_ && !stopping_) {
            const CheckDescriptor& check = *list_[next_];
            if (runs_alone(check)) {
                if (running_count_ > 0) return 0;
                alone_ = true;
            }
            const std::size_t position = next_++;
            if (!skips_running(check) && !admission_.may_start(check)) {
                admission_.hold(position);
                continue;
            }
            if (int error = announce_and_start(position)) return error;
        }
        return 0;
    }

    int announce_and_start(std::size_t position) {
        const CheckDescriptor& check = *list_[position];
        if (int error = reporter_.check_start(check)) return error;
        if (skips_running(check)) {
            CheckEnd end;
            end.ran = false;
            return record(position, std::move(end));
        }
        start(position);
        return 0;
    }

    // The check's own hard time limit, else the run's.
    std::optional<std::chrono::seconds> time_limit(const CheckDescriptor& check) const {
        return check.timeout_seconds != 0 ? std::chrono::seconds(check.timeout_seconds)
                                          : config_.timeout;
    }

    // Starts the check's next attempt: each one fresh, on a new thread or in a new worker.
    void start(std::size_t position) {
        const CheckDescriptor& check = *list_[position];
        if (runs_alone(check)) alone_ = true;
        RunningCheck& running = running_[position].emplace();
        running.started = Clock::now();
        running.attempt = attempts_.next(position);
        if (hooks_.workers != nullptr) {
            // Made before it starts, so that its TMPDIR can name it.
            if (auto made = make_temp_dir(config_.temp_root)) running.temp_dir = std::move(*made);
            running.worker.emplace(start_isolated_check(check, position, running.attempt,
                                                        running.temp_dir.value_or(""),
                                                        *hooks_.workers, channel_));
        } else {
            // Checks that run at once share the standard streams; one that
            // starts alone finds them as the run did.
            if (running_count_ == 0) restore_standard_streams();
            CheckRunSettings settings = check_run_;
            settings.attempt = running.attempt;
            settings.temp_root = config_.temp_root;
            running.thread.emplace(
                start_check(check, position, settings, channel_, [this, position](CheckEnd end) {
                    end_after_inline_exit(position, std::move(end));
                }));
        }
        ++running_count_;
        admission_.started(check);
        // One thread shows each check's line as it starts: no warning is needed.
        if (config_.threads > 1)
            warnings_.push_back({position, running.attempt, running.started + LONG_RUNNING_AFTER});
        if (const auto limit = time_limit(check)) {
            // In the order they fall due: checks may have limits of their own.
            const Deadline deadline{position, running.attempt, running.started + *limit};
            time_limits_.insert(
                std::ranges::upper_bound(time_limits_, deadline.when, {}, &Deadline::when),
                deadline);
        }
    }

    // Whether a deadline set for an attempt is still that attempt's.
    bool current(const Deadline& due) const {
        return running_[due.position] && running_[due.position]->attempt == due.attempt;
    }

    // Waits for the next completion, a stop request or a deadline, and deals with it.
    int wait() {
        std::optional<Completion> completion = channel_->receive_until(next_deadline());
        if (completion) return finish(std::move(*completion));
        if (int error = take_stop_request()) return error;
        return pass_deadlines(Clock::now());
    }

    // The first stop request, once.
    int take_stop_request() {
        if (stop_signal_ != 0) return 0;
        const int signal = channel_->take_stop();
        return signal != 0 ? interrupt(signal) : 0;
    }

    std::optional<Clock::time_point> next_deadline() const {
        std::optional<Clock::time_point> next;
        for (const auto* deadlines : {&warnings_, &time_limits_, &kills_}) {
            if (!deadlines->empty() && (!next || deadlines->front().when < *next))
                next = deadlines->front().when;
        }
        return next;
    }

    // Long-running warnings, hard time limits, and kills of workers that
    // outlived the grace after they were asked to end.
    int pass_deadlines(Clock::time_point now) {
        while (!warnings_.empty() && warnings_.front().when <= now) {
            const Deadline deadline = warnings_.front();
            warnings_.pop_front();
            if (!current(deadline)) continue;
            if (int error = reporter_.long_running(*list_[deadline.position])) return error;
        }
        while (!time_limits_.empty() && time_limits_.front().when <= now) {
            const Deadline deadline = time_limits_.front();
            const std::size_t position = deadline.position;
            time_limits_.pop_front();
            if (!current(deadline)) continue;
            if (int error = stop(position, CheckEnd::TimedOut{*time_limit(*list_[position])}))
                return error;
        }
        while (!kills_.empty() && kills_.front().when <= now) {
            const Deadline deadline = kills_.front();
            kills_.pop_front();
            if (current(deadline) && running_[deadline.position]->worker)
                running_[deadline.position]->worker->signal(SIGKILL);
        }
        return 0;
    }

    // The run was asked to stop: nothing more starts, and the checks still
    // running are recorded as interrupted.
    int interrupt(int signal) {
        stop_signal_ = signal;
        stopping_ = true;
        for (std::size_t position = 0; position < running_.size(); ++position) {
            if (!running_[position]) continue;
            if (int error = stop(position, CheckEnd::Interrupted{signal})) return error;
        }
        return 0;
    }

    // Stops a running check from outside. A thread cannot be stopped: it is
    // abandoned and the check recorded now, unless its completion is on its
    // way. A worker is signalled; its completion, when it comes, is recorded
    // with this stop and whatever it wrote.
    int stop(std::size_t position, const CheckEnd::Stop& why) {
        RunningCheck& running = *running_[position];
        const bool timed_out = std::holds_alternative<CheckEnd::TimedOut>(why);
        const auto moment =
            timed_out ? process::StacksMoment::TimeLimit : process::StacksMoment::Stop;
        if (running.worker) {
            if (!std::holds_alternative<std::monostate>(running.stopped)) {
                if (!timed_out) running.worker->signal(SIGKILL);
                return 0;
            }
            running.stopped = why;
            // It writes its stacks, then ends as asked; the kill is for one that does not.
            running.worker->stop(moment, timed_out ? SIGTERM : SIGKILL);
            kills_.push_back({position, running.attempt, Clock::now() + KILL_AFTER});
            return 0;
        }
        std::optional<talvo_base::CapturedOutput> output = running.thread->claim_end(moment);
        if (!output) return 0;
        CheckEnd end;
        end.stop = why;
        end.elapsed = Clock::now() - running.started;
        end.output = std::move(*output);
        running.thread->abandon();
        const std::optional<std::string> temp_dir = running.thread->temp_dir();
        end_running(position);
        return record(position, std::move(end), temp_dir);
    }

    // Joins the completed check's thread or worker and records how it ended.
    int finish(Completion completion) {
        const std::size_t position = completion.position;
        if (!running_[position]) return 0;
        RunningCheck& running = *running_[position];
        if (running.worker) {
            running.worker->join();
            if (!std::holds_alternative<std::monostate>(running.stopped))
                completion.end.stop = running.stopped;
        } else if (!completion.end.stopped()) {
            running.thread->join();
        } else {
            // A check stopped from outside its function leaves its thread behind.
            running.thread->abandon();
        }
        const std::optional<std::string> temp_dir =
            running.worker ? std::move(running.temp_dir) : running.thread->temp_dir();
        end_running(position);
        return record(position, std::move(completion.end), temp_dir);
    }

    // A check run on this thread, for want of another, called exit (on this
    // thread or one it started): the run ends here. Nothing more starts, the
    // checks already running are waited for, and the reports are completed.
    [[noreturn]] void end_after_inline_exit(std::size_t position, CheckEnd end) {
        end.elapsed = Clock::now() - running_[position]->started;
        // It was being started: it never counted as running.
        running_[position].reset();
        alone_ = false;
        // Nothing more starts, a retry of this check neither.
        stopping_ = true;
        draining_ = true;
        int error = record(position, std::move(end));
        if (error == 0) error = run();
        hooks_.end_run(error);
        std::abort();  // not reached: end_run ends the process
    }

    void end_running(std::size_t position) {
        const CheckDescriptor& check = *list_[position];
        if (runs_alone(check)) alone_ = false;
        running_[position].reset();
        --running_count_;
        admission_.ended(check);
    }

    // Records how an attempt ended, settling its temporary directory, if it had one.
    int record(std::size_t position, CheckEnd end,
               const std::optional<std::string>& temp_dir = std::nullopt) {
        const CheckDescriptor& check = *list_[position];
        CheckOutcome outcome = classify(check, std::move(end), config_.time_options());
        if (temp_dir) settle_temp_dir(*temp_dir, outcome);
        // A failure while the run goes on is tried again, up to the retries.
        const std::size_t retries = stopping_ ? 0 : check.retries.value_or(config_.retries);
        if (attempts_.retry(position, list_.size(), retries, outcome)) {
            start(position);
            return 0;
        }
        if (int error = reporter_.result(check, outcome)) return error;
        if (config_.fail_fast && is_failure(outcome.result)) stopping_ = true;
        totals_.add(check, std::move(outcome));
        return 0;
    }

    RunOrder list_;
    const RunConfig& config_;
    const ScheduleHooks& hooks_;
    // How each check runs on its thread, as the run's configuration says.
    const CheckRunSettings check_run_;
    Reporter& reporter_;
    RunTotals& totals_;
    std::shared_ptr<CompletionChannel> channel_ = std::make_shared<CompletionChannel>();
    std::vector<std::optional<RunningCheck>> running_;  // by position in the list
    Attempts attempts_;
    Admission admission_;
    // Each kind in the order it falls due (time limits are inserted in order).
    std::deque<Deadline> warnings_;     // of the long-running warning
    std::deque<Deadline> time_limits_;  // of the hard time limit
    std::deque<Deadline> kills_;        // of a worker past its time limit and grace
    std::size_t running_count_ = 0;
    std::size_t next_ = 0;
    bool alone_ = false;  // a benchmark that runs alone is running
    bool stopping_ = false;
    bool draining_ = false;  // stopping, but the checks still running are waited for
    int stop_signal_ = 0;
};

}  // namespace

int schedule_checks(RunOrder list, const RunConfig& config, const ScheduleHooks& hooks,
                    Reporter& reporter, RunTotals& totals) {
    return Scheduler(list, config, hooks, reporter, totals).run();
}

int run_rounds(const std::vector<CheckDescriptor>& list, const RunConfig& config,
               const ScheduleHooks& hooks, Reporter& reporter, RunTotals& totals,
               const StopSignals& stop_signals) {
    const Repeat& repeat = config.repeat;
    const std::optional<std::uint64_t>& seed = config.seed;
    const bool repeated = repeat.rounds > 1 || repeat.until_fail;
    // A round's order points into `list`, as the results kept for the
    // reports do: reordering a round frees nothing they point at.
    std::vector<const CheckDescriptor*> in_list;
    in_list.reserve(list.size());
    for (const CheckDescriptor& check : list) in_list.push_back(&check);
    std::vector<const CheckDescriptor*> shuffled;
    for (std::size_t round = 1; round <= repeat.rounds; ++round) {
        if (round > 1) totals.total += list.size();
        const std::optional<std::uint64_t> round_seed =
            seed ? std::optional<std::uint64_t>(*seed + (round - 1)) : std::nullopt;
        RunOrder order = in_list;
        if (round_seed) {
            shuffled = in_list;
            shuffle_checks(shuffled, *round_seed);
            order = shuffled;
        }
        if (repeated) {
            if (int error =
                    reporter.round_start({round, repeat.rounds, repeat.until_fail, round_seed}))
                return error;
        }
        const std::size_t failed_before = totals.failed;
        if (int error = schedule_checks(order, config, hooks, reporter, totals)) return error;
        const bool failed = totals.failed != failed_before;
        if (stop_signals.received() || (failed && (repeat.until_fail || config.fail_fast))) break;
    }
    return 0;
}

}  // namespace talvo_runner
