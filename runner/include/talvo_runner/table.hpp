// Table-driven checks: one check per row of a table, or per type of a list,
// each with a name of its own, so that a failing row shows by name, hides no
// other row, and can be run alone. check.hpp has the markers; this is what
// they expand to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "talvo_runner/check_settings.hpp"
#include "talvo_runner/descriptor.hpp"

namespace talvo_runner::detail {

// The rows of a table: a built-in array or a fixed-size one (std::array).
template <class Table>
constexpr std::size_t table_size() {
    if constexpr (std::is_array_v<Table>) {
        return std::extent_v<Table>;
    } else {
        return std::tuple_size_v<Table>;
    }
}

template <class Table>
using RowOf = std::remove_cvref_t<decltype(std::declval<const Table&>()[0])>;

// One check of a table, before it is named in full.
struct TableEntry {
    std::string label;
    CheckFn check_fn;
};

// What the markers keep as their registration: nothing but its having run.
struct TableRegistered {};

// Registers "<base>::<label>" for each entry, all at the marker's `site`,
// each with the settings `settings` holds (a descriptor they were applied
// to). Two entries with one label are recorded as the program's mistake,
// which the runner reports at start; `kind` names the entries in that report
// ("row", "type").
TableRegistered register_table(std::string_view base, const CheckSite& site,
                               const std::vector<TableEntry>& entries, std::string_view kind,
                               const CheckDescriptor& settings);

// In the handler of an exception that the label function of `base` threw
// for row `index`: a failure goes on, as any failure while static objects are
// initialised does; anything else is recorded as the program's mistake,
// which the runner reports at start, naming the table. The row keeps its
// default label meanwhile.
std::string label_failed(std::string_view base, const CheckSite& site, std::size_t index,
                         std::size_t count);

// A row's default label: its index, zero-padded to the width of the last
// index so that the names sort in row order.
std::string index_label(std::size_t index, std::size_t count);

// The texts of the types in `list`, a marker's type arguments as the
// preprocessor spells them, cut at the commas outside brackets.
std::vector<std::string> split_type_list(std::string_view list);

// Where the text of the type that starts at `start` ends: at the next comma
// outside brackets, or at the end of the list.
constexpr std::size_t type_text_end(std::string_view list, std::size_t start) {
    int angle = 0;
    int other = 0;
    for (std::size_t at = start; at < list.size(); ++at) {
        const char c = list[at];
        if (c == '(' || c == '[' || c == '{') ++other;
        if (c == ')' || c == ']' || c == '}') --other;
        if (other == 0 && c == '<') ++angle;
        if (other == 0 && c == '>') --angle;
        if (c == ',' && angle == 0 && other == 0) return at;
    }
    return list.size();
}

constexpr std::size_t count_type_list(std::string_view list) {
    std::size_t count = 1;
    for (std::size_t end = type_text_end(list, 0); end < list.size();
         end = type_text_end(list, end + 1))
        ++count;
    return count;
}

template <class... Types>
inline constexpr std::size_t TYPE_COUNT = sizeof...(Types);

template <const auto& Rows, auto Body, std::size_t Index>
CheckResult row_check() {
    Body(Rows[Index]);
    return {};
}

template <class Text>
std::string label_text(const Text& text) {
    return std::string(std::string_view(text));
}

// What a label function is: a function of a row that returns text.
template <class Label, class Row>
concept RowLabel = requires(const Label& label, const Row& row) {
    std::string_view(label(row));
};

// How many of a marker's arguments are not settings.
template <class... Args>
inline constexpr std::size_t NON_SETTINGS = (std::size_t{0} + ... +
                                             (CheckSetting<std::remove_cvref_t<Args>> ? 0 : 1));

// True when the first of the arguments is not a setting: a label function.
template <class... Args>
inline constexpr bool LABEL_FIRST = false;
template <class First, class... Rest>
inline constexpr bool LABEL_FIRST<First, Rest...> = !CheckSetting<std::remove_cvref_t<First>>;

template <const auto& Rows, auto Body, class Label>
TableRegistered register_rows(std::string_view base, const CheckSite& site, const Label& label,
                              const CheckDescriptor& settings) {
    constexpr std::size_t COUNT = table_size<std::remove_cvref_t<decltype(Rows)>>();
    return [&]<std::size_t... Index>(std::index_sequence<Index...>) {
        std::vector<TableEntry> entries;
        entries.reserve(COUNT);
        auto name_of = [&](std::size_t index, const auto& row) {
            if constexpr (std::is_null_pointer_v<Label>) {
                (void)row;
                return index_label(index, COUNT);
            } else {
                try {
                    return label_text(label(row));
                } catch (...) {
                    return label_failed(base, site, index, COUNT);
                }
            }
        };
        (entries.push_back({name_of(Index, Rows[Index]), &row_check<Rows, Body, Index>}), ...);
        return register_table(base, site, entries, "row", settings);
    }
    (std::make_index_sequence<COUNT>{});
}

template <const auto& Rows, auto Body, class Label, class... Settings>
TableRegistered register_labelled(std::string_view base, const CheckSite& site, const Label& label,
                                  const Settings&... settings) {
    constexpr bool IS_LABEL = RowLabel<Label, RowOf<std::remove_cvref_t<decltype(Rows)>>>;
    static_assert(IS_LABEL,
                  "the label of TALVO_CHECK_EACH is a function of a row that returns text");
    if constexpr (IS_LABEL) {
        return register_rows<Rows, Body>(base, site, label, with_settings({}, settings...));
    } else {
        return {};
    }
}

// `args`: a label function, if any, told apart from the settings by not
// being one, then the settings. Without a label function each row is named
// by its index.
template <const auto& Rows, auto Body, class... Args>
TableRegistered register_each(std::string_view base, const CheckSite& site, const Args&... args) {
    constexpr std::size_t OTHERS = NON_SETTINGS<Args...>;
    constexpr bool LABELLED = LABEL_FIRST<Args...>;
    static_assert(OTHERS <= 1, "TALVO_CHECK_EACH takes one label function at most");
    static_assert(OTHERS == 0 || LABELLED,
                  "TALVO_CHECK_EACH takes its label function before its settings");
    if constexpr (OTHERS > 1 || (OTHERS == 1 && !LABELLED)) {
        return {};
    } else if constexpr (LABELLED) {
        return register_labelled<Rows, Body>(base, site, args...);
    } else {
        return register_rows<Rows, Body>(base, site, nullptr, with_settings({}, args...));
    }
}

// `check_of` gives the check function of each type: check_of.operator()<T>().
template <class... Types, class CheckOf>
TableRegistered register_types(std::string_view base, const CheckSite& site,
                               std::string_view type_list, CheckOf check_of,
                               const CheckDescriptor& settings) {
    std::vector<std::string> texts = split_type_list(type_list);
    std::vector<TableEntry> entries;
    entries.reserve(sizeof...(Types));
    std::size_t at = 0;
    ((entries.push_back({std::move(texts[at++]), check_of.template operator()<Types>()})), ...);
    return register_table(base, site, entries, "type", settings);
}

}  // namespace talvo_runner::detail
