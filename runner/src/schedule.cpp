#include "schedule.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <fstream>
#include <optional>
#include <string>

#include "check_run.hpp"
#include "report/common.hpp"
#include "talvo_base/failure.hpp"
#include "utf8.hpp"

namespace talvo_runner {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto LONG_RUNNING_AFTER = std::chrono::seconds(60);

bool is_failure(ResultClass result) {
    return result == ResultClass::Failed || result == ResultClass::FailedWithNote ||
           result == ResultClass::TimedOut;
}

std::string log_line(const CheckDescriptor& check, const CheckOutcome& outcome) {
    std::string line;
    switch (outcome.result) {
        case ResultClass::Ok:
            line = "ok";
            break;
        case ResultClass::Failed:
            line = "failed";
            break;
        case ResultClass::FailedWithNote:
            line = "failed: " + outcome.note;
            break;
        case ResultClass::Ignored:
            line = "ignored";
            break;
        case ResultClass::TimedOut:
            line = "failed (time limit exceeded)";
            break;
        case ResultClass::Measured:
            return "bench " + std::string(check.name) + ": " +
                   report::format_measurement(outcome.measurement) + "\n";
    }
    line += ' ';
    line += check.name;
    if (outcome.elapsed) line += " <" + report::format_seconds(*outcome.elapsed, 3) + "s>";
    line += '\n';
    return line;
}

CheckOutcome ignored_outcome() {
    CheckOutcome outcome;
    outcome.result = ResultClass::Ignored;
    return outcome;
}

class Run {
public:
    Run(const RunSetup& setup, const std::vector<CheckDescriptor>& list, RunTotals& totals)
        : setup_(setup), list_(list), totals_(totals) {
        settings_.capture = !setup.options.capture_off;
        settings_.time = setup.options.time ? &*setup.options.time : nullptr;
        settings_.measure_benchmarks = setup.options.run_benchmarks;
    }

    int execute() { return setup_.threads <= 1 ? one_thread() : several_threads(); }

private:
    // A benchmark runs in every run: measured with --bench, else once as a check.
    bool skips_running(const CheckDescriptor& check) const {
        return check.ignore || (check.bench_fn == nullptr && !setup_.options.run_checks);
    }

    // A measured benchmark runs alone, so that other checks do not skew its timing.
    bool runs_alone(const CheckDescriptor& check) const {
        return check.bench_fn != nullptr && setup_.options.run_benchmarks && !skips_running(check);
    }

    // Writes the check start; false when the write failed.
    bool announce(const CheckDescriptor& check) {
        setup_.writer.check_start(check);
        return setup_.out.flush();
    }

    // Log line, report, totals; returns the errno of a failed write, or 0.
    int record(std::size_t position, CheckOutcome outcome) {
        const CheckDescriptor& check = list_[position];
        if (setup_.log.is_open()) {
            if (int error = setup_.log.append(log_line(check, outcome))) return error;
        }
        setup_.writer.result(check, outcome, totals_);
        if (!setup_.out.flush()) return setup_.out.error();
        switch (outcome.result) {
            case ResultClass::Ok:
                ++totals_.passed;
                totals_.successes.push_back({&check, std::move(outcome.output)});
                break;
            case ResultClass::Ignored:
                ++totals_.ignored;
                totals_.ignored_results.push_back({&check, std::move(outcome.output)});
                break;
            case ResultClass::Failed:
                ++totals_.failed;
                totals_.failures.push_back({&check, std::move(outcome.output)});
                break;
            case ResultClass::FailedWithNote:
                ++totals_.failed;
                totals_.failures.push_back(
                    {&check, std::move(outcome.output) + "note: " + outcome.note});
                break;
            case ResultClass::TimedOut:
                ++totals_.failed;
                totals_.time_failures.push_back({&check, std::move(outcome.output)});
                break;
            case ResultClass::Measured:
                // Not a failure; --show-output shows its output with the successes.
                ++totals_.measured;
                totals_.successes.push_back({&check, std::move(outcome.output)});
                break;
        }
        return 0;
    }

    // Joins the check's thread and records its completion.
    int finish(StartedCheck& started, Completion completion) {
        if (started.join() && completion.outcome.result == ResultClass::Ok) {
            completion.outcome.result = ResultClass::FailedWithNote;
            completion.outcome.note = "panicked after reporting success";
        }
        return record(completion.position, std::move(completion.outcome));
    }

    bool stops_run(std::size_t position) const {
        (void)position;
        return setup_.options.fail_fast && last_failed_;
    }

    int one_thread() {
        for (std::size_t position = 0; position < list_.size(); ++position) {
            const CheckDescriptor& check = list_[position];
            if (!announce(check)) return setup_.out.error();
            int error = 0;
            if (skips_running(check)) {
                error = record(position, ignored_outcome());
                last_failed_ = false;
            } else {
                StartedCheck started = start_check(check, position, settings_, channel_);
                Completion completion = channel_->receive();
                last_failed_ = is_failure(completion.outcome.result);
                error = finish(started, std::move(completion));
            }
            if (error != 0) return error;
            if (stops_run(position)) return 0;
        }
        return 0;
    }

    int several_threads() {
        struct Deadline {
            std::size_t position;
            Clock::time_point when;
        };
        std::deque<Deadline> deadlines;
        std::vector<std::optional<StartedCheck>> running(list_.size());
        std::size_t running_count = 0;
        std::size_t next = 0;
        bool alone = false;  // a benchmark that runs alone is running

        while (next < list_.size() || running_count > 0) {
            while (running_count < setup_.threads && next < list_.size() && !alone) {
                const CheckDescriptor& check = list_[next];
                if (runs_alone(check)) {
                    if (running_count > 0) break;
                    alone = true;
                }
                const std::size_t position = next++;
                if (!announce(check)) return setup_.out.error();
                if (skips_running(check)) {
                    if (int error = record(position, ignored_outcome())) return error;
                    continue;
                }
                running[position] = start_check(check, position, settings_, channel_);
                deadlines.push_back({position, Clock::now() + LONG_RUNNING_AFTER});
                ++running_count;
            }
            if (running_count == 0) continue;

            std::optional<Completion> completion;
            while (!completion) {
                if (deadlines.empty()) {
                    completion = channel_->receive();
                    break;
                }
                completion = channel_->receive_until(deadlines.front().when);
                if (completion) break;
                const auto now = Clock::now();
                while (!deadlines.empty() && deadlines.front().when <= now) {
                    const std::size_t position = deadlines.front().position;
                    deadlines.pop_front();
                    if (!running[position]) continue;
                    setup_.writer.long_running(list_[position]);
                    if (!setup_.out.flush()) return setup_.out.error();
                }
            }

            const std::size_t position = completion->position;
            if (runs_alone(list_[position])) alone = false;
            last_failed_ = is_failure(completion->outcome.result);
            int error = finish(*running[position], std::move(*completion));
            running[position].reset();
            --running_count;
            if (error != 0) return error;
            if (stops_run(position)) {
                // Checks still running are abandoned and end with the process.
                return 0;
            }
        }
        return 0;
    }

    const RunSetup& setup_;
    const std::vector<CheckDescriptor>& list_;
    RunTotals& totals_;
    CheckRunSettings settings_;
    std::shared_ptr<CompletionChannel> channel_ = std::make_shared<CompletionChannel>();
    bool last_failed_ = false;
};

std::optional<std::size_t> parse_positive(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

// The quota of one cgroup directory in whole processors, if it sets one.
std::optional<std::size_t> quota_of(const std::string& v2_dir, const std::string& v1_dir) {
    std::ifstream max_file(v2_dir + "/cpu.max");
    if (max_file) {
        std::string quota;
        unsigned long long period = 0;
        if (max_file >> quota >> period && quota != "max" && period != 0) {
            unsigned long long limit = 0;
            auto [end, error] = std::from_chars(quota.data(), quota.data() + quota.size(), limit);
            if (error == std::errc{}) return std::max<std::size_t>(limit / period, 1);
        }
        return std::nullopt;
    }
    std::ifstream quota_file(v1_dir + "/cpu.cfs_quota_us");
    std::ifstream period_file(v1_dir + "/cpu.cfs_period_us");
    long long quota = -1;
    long long period = 0;
    if (quota_file >> quota && period_file >> period && quota > 0 && period > 0)
        return std::max<std::size_t>(static_cast<std::size_t>(quota / period), 1);
    return std::nullopt;
}

// The smallest quota on the way from this process's cgroup up to the root.
std::optional<std::size_t> cgroup_quota() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    std::string v2_path;
    std::string v1_path;
    while (std::getline(cgroups, line)) {
        // "ID:CONTROLLERS:PATH"
        auto first = line.find(':');
        auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string_view controllers(line.data() + first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (controllers.empty()) v2_path = path;
        if (controllers.find("cpu") != std::string_view::npos &&
            controllers.find("cpuset") == std::string_view::npos)
            v1_path = path;
        if (controllers == "cpu,cpuacct" || controllers == "cpuacct,cpu") v1_path = path;
    }
    std::optional<std::size_t> lowest;
    auto consider = [&](std::optional<std::size_t> quota) {
        if (quota && (!lowest || *quota < *lowest)) lowest = quota;
    };
    for (std::string path = v2_path.empty() ? v1_path : v2_path;;) {
        consider(quota_of("/sys/fs/cgroup" + path, "/sys/fs/cgroup/cpu,cpuacct" + path));
        if (path.empty() || path == "/") break;
        auto slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
        if (slash == std::string::npos) break;
    }
    return lowest;
}

}  // namespace

int schedule_checks(const RunSetup& setup, const std::vector<CheckDescriptor>& list,
                    RunTotals& totals) {
    return Run(setup, list, totals).execute();
}

std::size_t available_parallelism() {
    std::size_t count = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        count = static_cast<std::size_t>(CPU_COUNT(&set));
    } else {
        long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<std::size_t>(online) : 0;
    }
    if (count == 0) return 1;
    if (auto quota = cgroup_quota()) count = std::min(count, *quota);
    return std::max<std::size_t>(count, 1);
}

std::size_t decide_thread_count(const RunOptions& options, const Environment& environment) {
    if (options.thread_count) return *options.thread_count;
    if (auto value = environment(THREADS_SETTING); value && is_valid_utf8(*value)) {
        if (auto count = parse_positive(*value)) return *count;
        talvo_base::fail(std::string(THREADS_SETTING) + " is `" + *value +
                         "`, should be a positive integer.");
    }
    return available_parallelism();
}

}  // namespace talvo_runner
