// The rounds of a repeated run (schedule.hpp), each in its own order.
#include <cstdint>
#include <optional>
#include <vector>

#include "config/shuffle.hpp"
#include "schedule.hpp"

namespace talvo_runner {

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
