#include "schedule.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/capture.hpp"
#include "run/temp_dir.hpp"

namespace talvo_runner {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto LONG_RUNNING_AFTER = std::chrono::seconds(60);
// Between the request to end a worker past its time limit and the kill.
constexpr auto KILL_GRACE = std::chrono::seconds(2);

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
          running_(list.size()) {
        if (hooks_.stop_fd >= 0) channel_->watch_stops(hooks_.stop_fd);
    }

    int run() {
        while (((next_ < list_.size() || !waiting_.empty()) && !stopping_) || running_count_ > 0) {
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

    // The run's threads a check occupies: at most all of them.
    std::size_t occupancy(const CheckDescriptor& check) const {
        return std::min<std::size_t>(check.threads, config_.threads);
    }

    // Whether its group and the threads it occupies let a check start now.
    bool may_start(const CheckDescriptor& check) const {
        if (occupied_ + occupancy(check) > config_.threads) return false;
        if (check.group.empty()) return true;
        const auto found = groups_.find(check.group);
        return found == groups_.end() || found->second < check.group_limit;
    }

    // Announces and starts checks while a thread is free; ignored ones are
    // recorded at once. A check that its group or its threads hold back
    // waits, and the ones after it go first; it starts, in order with the
    // others held back, as soon as it may.
    int start_what_may_start() {
        for (auto held = waiting_.begin();
             held != waiting_.end() && occupied_ < config_.threads && !stopping_;) {
            if (!may_start(*list_[*held])) {
                ++held;
                continue;
            }
            const std::size_t position = *held;
            held = waiting_.erase(held);
            if (int error = announce_and_start(position)) return error;
        }
        while (occupied_ < config_.threads && next_ < list_.size() && !alone_ && !stopping_) {
            const CheckDescriptor& check = *list_[next_];
            if (runs_alone(check)) {
                if (running_count_ > 0) return 0;
                alone_ = true;
            }
            const std::size_t position = next_++;
            if (!skips_running(check) && !may_start(check)) {
                waiting_.push_back(position);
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
        if (check.timeout_seconds != 0) return std::chrono::seconds(check.timeout_seconds);
        return config_.timeout;
    }

    // Starts the check's next attempt: each one fresh, on a new thread or in a new worker.
    void start(std::size_t position) {
        const CheckDescriptor& check = *list_[position];
        if (runs_alone(check)) alone_ = true;
        RunningCheck& running = running_[position].emplace();
        running.started = Clock::now();
        running.attempt = failed_.empty() ? 1 : failed_[position].size() + 1;
        if (hooks_.workers != nullptr) {
            // Made before it starts, so that its TMPDIR can name it; without
            // one, the check makes its own when it asks.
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
        occupied_ += occupancy(check);
        if (!check.group.empty()) ++groups_[check.group];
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
    bool current(const Deadline& deadline) const {
        return running_[deadline.position] &&
               running_[deadline.position]->attempt == deadline.attempt;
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
    // outlived the grace after their time limit.
    int pass_deadlines(Clock::time_point now) {
        while (!warnings_.empty() && warnings_.front().when <= now) {
            const Deadline deadline = warnings_.front();
            const std::size_t position = deadline.position;
            warnings_.pop_front();
            if (!current(deadline)) continue;
            if (int error = reporter_.long_running(*list_[position])) return error;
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
            const std::size_t position = deadline.position;
            kills_.pop_front();
            if (current(deadline) && running_[position]->worker)
                running_[position]->worker->signal(SIGKILL);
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
        if (running.worker) {
            if (!std::holds_alternative<std::monostate>(running.stopped)) {
                if (!timed_out) running.worker->signal(SIGKILL);
                return 0;
            }
            running.stopped = why;
            if (timed_out) {
                running.worker->signal(SIGTERM);
                kills_.push_back({position, running.attempt, Clock::now() + KILL_GRACE});
            } else {
                running.worker->signal(SIGKILL);
            }
            return 0;
        }
        std::optional<talvo_base::CapturedOutput> output = running.thread->claim_end();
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
        occupied_ -= occupancy(check);
        if (!check.group.empty()) --groups_[check.group];
    }

    // Records how an attempt ended; its temporary directory, if it had one,
    // goes once it passed, and is named in its output when it failed with
    // something left in it (an empty one goes: a worker's is made whether
    // the check uses it or not).
    int record(std::size_t position, CheckEnd end,
               const std::optional<std::string>& temp_dir = std::nullopt) {
        const CheckDescriptor& check = *list_[position];
        CheckOutcome outcome = classify(check, std::move(end), config_.time_options());
        if (temp_dir) {
            if (is_failure(outcome.result) && holds_anything(*temp_dir)) {
                outcome.output.append(kept_temp_dir_note(*temp_dir));
            } else {
                remove_temp_dir(*temp_dir);
            }
        }
        const std::size_t retries = check.retries.value_or(config_.retries);
        // Only a run with retries keeps failed attempts.
        if (retries != 0 && failed_.empty()) failed_.resize(list_.size());
        if (!failed_.empty()) {
            std::vector<FailedAttempt>& failed = failed_[position];
            // A failure while the run goes on is tried again, up to the retries.
            if (is_failure(outcome.result) && !stopping_ && failed.size() < retries) {
                failed.push_back(failed_attempt(std::move(outcome)));
                start(position);
                return 0;
            }
            outcome.failed_attempts = std::move(failed);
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
    // By position: the failed attempts of a check being retried. Empty
    // without retries.
    std::vector<std::vector<FailedAttempt>> failed_;
    // Checks held back by their group or their threads, in list order.
    std::deque<std::size_t> waiting_;
    std::map<std::string_view, std::size_t, std::less<>> groups_;  // running checks by group
    std::size_t occupied_ = 0;  // threads the running checks occupy
    // Each kind in the order it falls due: warnings and kills are the same span from a
    // start, time limits are inserted in order.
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

}  // namespace talvo_runner
