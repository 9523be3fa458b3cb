/*
 * Decides which checks of the registry a run covers. for_each_selected applies the filters and
 * passes each remaining check to a callback in registry order; select_checks builds a list of
 * copies on top of it, and keep_shard reduces such a list to one shard's part. Exact filters are
 * found by binary search, so they depend on the order that is_sorted_registry tests.
 */
#include "config/selection.hpp"

#include <algorithm>
#include <string_view>

namespace talvo_runner {
namespace {

// As a substring, an empty filter matches every name; as an exact filter, only an empty name.
bool matches(std::string_view name, std::string_view filter, bool exact) {
    return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

// An empty list matches nothing, so callers for whom no filters means everything must test for
// that first.
bool matches_any(std::string_view name, const std::vector<std::string>& filters, bool exact) {
    return std::ranges::any_of(
        filters, [&](const std::string& filter) { return matches(name, filter, exact); });
}

// Registry positions of the checks named exactly by a filter, ascending and
// each once; the registry is sorted by name.
std::vector<std::size_t> exact_positions(Registry registry,
                                         const std::vector<std::string>& filters) {
    std::vector<std::size_t> positions;
    for (const std::string& filter : filters) {
        auto found =
            std::ranges::lower_bound(registry, std::string_view(filter), {},
                                     [](const CheckDescriptor* check) { return check->name; });
        // lower_bound gives the first name not below the filter, so a filter "b" over "a" and "c"
        // lands on "c" and has to be rejected.
        if (found != registry.end() && (*found)->name == filter)
            positions.push_back(static_cast<std::size_t>(found - registry.begin()));
    }
    // unique drops only adjacent repeats, so sorting comes first: positions 2, 0, 2 become 0, 2.
    std::ranges::sort(positions);
    auto duplicates = std::ranges::unique(positions);
    positions.erase(duplicates.begin(), duplicates.end());
    return positions;
}

}  // namespace

// A nonzero result from `visit` ends the walk and is returned; 0 means the walk reached its end.
int for_each_selected(Registry registry, const RunOptions& options,
                      const std::function<int(const CheckDescriptor&)>& visit) {
    const auto kept = [&](const CheckDescriptor& check) {
        if (options.engine_filter && !matches(check.name, *options.engine_filter, options.exact))
            return false;
        if (!options.skip.empty() && matches_any(check.name, options.skip, options.exact))
            return false;
        if (options.exclude_must_fail && check.must_fail.kind != MustFail::Kind::No) return false;
        // In Normal mode ignored checks stay selected with their mark; only Only drops the others.
        return options.ignored != IgnoredMode::Only || check.ignore;
    };
    // Exact mode without filters falls through to the full walk below.
    if (options.exact && !options.filters.empty()) {
        for (std::size_t position : exact_positions(registry, options.filters))
            if (kept(*registry[position]))
                if (int stop = visit(*registry[position])) return stop;
        return 0;
    }
    for (const CheckDescriptor* check : registry) {
        if (!options.filters.empty() && !matches_any(check->name, options.filters, false)) continue;
        if (kept(*check))
            if (int stop = visit(*check)) return stop;
    }
    return 0;
}

CheckDescriptor as_selected(const CheckDescriptor& check, IgnoredMode mode) {
    CheckDescriptor selected = check;
    // Include and Only both run ignored checks, so the mark is cleared, on the copy alone.
    if (mode != IgnoredMode::Normal) selected.ignore = false;
    return selected;
}

std::vector<CheckDescriptor> select_checks(Registry registry, const RunOptions& options) {
    // Counted first, so that the list is made at its size: it may be all of a large registry.
    std::size_t count = 0;
    (void)for_each_selected(registry, options, [&](const CheckDescriptor&) {
        ++count;
        return 0;
    });
    std::vector<CheckDescriptor> selected;
    selected.reserve(count);
    (void)for_each_selected(registry, options, [&](const CheckDescriptor& check) {
        selected.push_back(as_selected(check, options.ignored));
        return 0;
    });
    return selected;
}

// Deals the list out in turn: with 7 checks, index 1 and total 3, positions 1 and 4 stay. The
// total must be at least 1 for the loop to advance, and an index past the end leaves an empty
// list.
void keep_shard(std::vector<CheckDescriptor>& list, Shard shard) {
    std::vector<CheckDescriptor> kept;
    for (std::size_t position = shard.index; position < list.size(); position += shard.total)
        kept.push_back(list[position]);
    list = std::move(kept);
}

// Equal neighbours fail as well, so names must be unique, which exact_positions needs because it
// finds one check per filter.
bool is_sorted_registry(Registry registry) {
    return std::ranges::adjacent_find(registry,
                                      [](const CheckDescriptor* a, const CheckDescriptor* b) {
                                          return a->name >= b->name;
                                      }) == registry.end();
}

}  // namespace talvo_runner
