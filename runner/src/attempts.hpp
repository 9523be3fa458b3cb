// The attempts of the checks a run retries: the failed ones kept, by
// position in the run list, for the check's final report. Keeps nothing in
// a run without retries. Their output stays in memory up to KEPT_IN_MEMORY
// in all and goes to disk past it, so that a large retry count of checks
// that print much cannot fill the memory.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "model/result.hpp"

namespace talvo_runner {

class Attempts {
public:
    // The attempt the check at `position` starts next: 1, then 2 after one failure kept.
    std::size_t next(std::size_t position) const {
        return failed_.empty() ? 1 : failed_[position].size() + 1;
    }

    // Keeps a failed attempt of a check with `retries`, of `list_size`
    // checks, when it has one left: it is to run again. Else hands the
    // failed attempts so far to `outcome`, the check's last.
    bool retry(std::size_t position, std::size_t list_size, std::size_t retries,
               CheckOutcome& outcome) {
        if (retries != 0 && failed_.empty()) failed_.resize(list_size);
        if (failed_.empty()) return false;
        std::vector<FailedAttempt>& failed = failed_[position];
        if (is_failure(outcome.result) && failed.size() < retries) {
            FailedAttempt& kept = failed.emplace_back(failed_attempt(std::move(outcome)));
            keep_for_later(kept.output, in_memory_);
            return true;
        }
        for (const FailedAttempt& attempt : failed) in_memory_ -= attempt.output.memory_size();
        outcome.failed_attempts = std::move(failed);
        return false;
    }

    // Bytes of the kept attempts' output still in memory.
    std::size_t in_memory() const { return in_memory_; }

private:
    std::vector<std::vector<FailedAttempt>> failed_;
    std::size_t in_memory_ = 0;
};

}  // namespace talvo_runner
