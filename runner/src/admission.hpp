// Which checks may start beside the running ones: each counts the run's
// threads it occupies (at most all of them), and no exclusion group has
// more of its checks running than its limit. A check held back waits, in
// order with the others held back, until it may start.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "talvo_runner/check.hpp"

namespace talvo_runner {

class Admission {
public:
    explicit Admission(std::size_t threads) : threads_(threads) {}

    // Whether any thread is free at all.
    bool has_room() const { return occupied_ < threads_; }

    bool may_start(const CheckDescriptor& check) const {
        if (occupied_ + occupancy(check) > threads_) return false;
        if (check.group.empty()) return true;
        const auto found = groups_.find(check.group);
        return found == groups_.end() || found->second < check.group_limit;
    }

    // Holds back the check at `position` of the run list.
    void hold(std::size_t position) { held_.push_back(position); }
    bool holds_any() const { return !held_.empty(); }

    // The first check held back that may start now, no longer held; none when none may.
    std::optional<std::size_t> take_startable(std::span<const CheckDescriptor* const> list) {
        for (auto held = held_.begin(); held != held_.end(); ++held) {
            if (!may_start(*list[*held])) continue;
            const std::size_t position = *held;
            held_.erase(held);
            return position;
        }
        return std::nullopt;
    }

    void started(const CheckDescriptor& check) {
        occupied_ += occupancy(check);
        if (!check.group.empty()) ++groups_[check.group];
    }

    void ended(const CheckDescriptor& check) {
        occupied_ -= occupancy(check);
        if (!check.group.empty()) --groups_[check.group];
    }

private:
    std::size_t occupancy(const CheckDescriptor& check) const {
        return std::min<std::size_t>(check.threads, threads_);
    }

    std::size_t threads_;
    std::size_t occupied_ = 0;
    std::map<std::string_view, std::size_t, std::less<>> groups_;  // running checks by group
    std::deque<std::size_t> held_;  // positions in the run list, in order
};

}  // namespace talvo_runner
