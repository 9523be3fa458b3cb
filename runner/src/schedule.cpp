#include "schedule.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

namespace talvo_runner {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto LONG_RUNNING_AFTER = std::chrono::seconds(60);

class Scheduler {
public:
    Scheduler(const std::vector<CheckDescriptor>& list, const ScheduleSettings& settings,
              Reporter& reporter, RunTotals& totals)
        : list_(list),
          settings_(settings),
          reporter_(reporter),
          totals_(totals),
          running_(list.size()) {}

    int run() {
        while (next_ < list_.size() || running_count_ > 0) {
            if (int error = start_what_may_start()) return error;
            if (stopping_) return 0;
            if (running_count_ == 0) continue;
            std::optional<Completion> completion;
            if (int error = wait(completion)) return error;
            if (int error = finish(std::move(*completion))) return error;
            // Checks still running under fail-fast are abandoned and end with the process.
            if (stopping_) return 0;
        }
        return 0;
    }

private:
    // A benchmark runs in every run: measured with --bench, else once as a check.
    bool skips_running(const CheckDescriptor& check) const {
        return check.ignore || (check.bench_fn == nullptr && !settings_.run_checks);
    }

    // A measured benchmark runs alone, so that other checks do not skew its timing.
    bool runs_alone(const CheckDescriptor& check) const {
        return check.bench_fn != nullptr && settings_.check_run.measure_benchmarks &&
               !skips_running(check);
    }

    // Announces and starts checks while a thread is free; ignored ones are recorded at once.
    int start_what_may_start() {
        while (running_count_ < settings_.threads && next_ < list_.size() && !alone_) {
            const CheckDescriptor& check = list_[next_];
            if (runs_alone(check)) {
                if (running_count_ > 0) return 0;
                alone_ = true;
            }
            const std::size_t position = next_++;
            if (int error = reporter_.check_start(check)) return error;
            if (skips_running(check)) {
                CheckEnd end;
                end.ran = false;
                if (int error = record(position, std::move(end))) return error;
                if (stopping_) return 0;
                continue;
            }
            running_[position] = start_check(check, position, settings_.check_run, channel_);
            ++running_count_;
            // One thread shows each check's line as it starts: no warning is needed.
            if (settings_.threads > 1)
                deadlines_.push_back({position, Clock::now() + LONG_RUNNING_AFTER});
        }
        return 0;
    }

    // Waits for the next completion, warning of checks that run long meanwhile.
    int wait(std::optional<Completion>& completion) {
        while (!deadlines_.empty()) {
            completion = channel_->receive_until(deadlines_.front().when);
            if (completion) return 0;
            const auto now = Clock::now();
            while (!deadlines_.empty() && deadlines_.front().when <= now) {
                const std::size_t position = deadlines_.front().position;
                deadlines_.pop_front();
                if (!running_[position]) continue;
                if (int error = reporter_.long_running(list_[position])) return error;
            }
        }
        completion = channel_->receive();
        return 0;
    }

    // Joins the completed check's thread and records how it ended.
    int finish(Completion completion) {
        const std::size_t position = completion.position;
        if (runs_alone(list_[position])) alone_ = false;
        // A check stopped from outside its function leaves its thread behind.
        if (completion.end.stop == CheckEnd::Stop::None) {
            completion.end.failed_after_result = running_[position]->join();
        } else {
            running_[position]->abandon();
        }
        running_[position].reset();
        --running_count_;
        return record(position, std::move(completion.end));
    }

    int record(std::size_t position, CheckEnd end) {
        const CheckDescriptor& check = list_[position];
        CheckOutcome outcome = classify(check, std::move(end), settings_.time);
        if (int error = reporter_.result(check, outcome)) return error;
        if (settings_.fail_fast && is_failure(outcome.result)) stopping_ = true;
        totals_.add(check, std::move(outcome));
        return 0;
    }

    struct Deadline {
        std::size_t position;
        Clock::time_point when;
    };

    const std::vector<CheckDescriptor>& list_;
    const ScheduleSettings& settings_;
    Reporter& reporter_;
    RunTotals& totals_;
    std::shared_ptr<CompletionChannel> channel_ = std::make_shared<CompletionChannel>();
    std::vector<std::optional<StartedCheck>> running_;  // by position in the list
    std::deque<Deadline> deadlines_;                    // of the long-running warning
    std::size_t running_count_ = 0;
    std::size_t next_ = 0;
    bool alone_ = false;  // a benchmark that runs alone is running
    bool stopping_ = false;
};

}  // namespace

int schedule_checks(const std::vector<CheckDescriptor>& list, const ScheduleSettings& settings,
                    Reporter& reporter, RunTotals& totals) {
    return Scheduler(list, settings, reporter, totals).run();
}

}  // namespace talvo_runner
