// The public way to write checks: markers that define a check function and
// register its descriptor, named "<module>::<function>", with the span of the
// function name in the source.
//
//   TALVO_CHECK_MODULE("math");            // once per file, before its checks
//
//   TALVO_CHECK(adds_up) { TALVO_ASSERT_EQ(1 + 1, 2); }                // "math::adds_up"
//   TALVO_CHECK_IGNORED(slow_sum, "takes minutes") { ... }             // --ignored runs it
//   TALVO_CHECK_MUST_FAIL(overflows, "attempt to add") { ... }         // passes by failing
//   TALVO_BENCH(sums) { bencher.iter([] { return sum(1000); }); }     // --bench measures it
//
// Tables: a check per row of a fixed-size table with static storage (a
// std::array or built-in array), or per type of a list.
//
//   constexpr std::array<std::pair<int, int>, 3> DOUBLING{{{1, 2}, {2, 4}, {3, 6}}};
//   TALVO_CHECK_EACH(doubles, DOUBLING, row) { TALVO_ASSERT_EQ(row.first * 2, row.second); }
//   // "math::doubles::0", "math::doubles::1", "math::doubles::2"
//   TALVO_CHECK_EACH(named, DOUBLING, row, label_of) { ... }  // "math::named::" + label_of(row)
//   TALVO_CHECK_TYPES(fits, T, std::uint8_t, std::uint16_t) { ... }
//   // "math::fits::std::uint8_t", "math::fits::std::uint16_t"
//
// Every marker takes the settings of check_settings.hpp last; a table's
// rows and a list's types each have them. The types leave no room for
// values, so TALVO_CHECK_TYPES_WITH takes them in parentheses first:
//
//   TALVO_CHECK_EACH(slow, DOUBLING, row, label_of, talvo_runner::retries(1)) { ... }
//   TALVO_CHECK_TYPES_WITH(wide, T, (talvo_runner::threads(2)), std::uint8_t) { ... }
//
// A row's index is zero-padded to the width of the last index, so that the
// names sort in row order. A label function takes a row and returns text
// (anything std::string_view is made from); it runs while static objects are
// initialised. A type is named by its text in the marker, as the
// preprocessor spells it (each run of white space one space). Two rows or
// types of one marker with one name fail the run at start. Each is a check
// like any other: filters, --exact, --skip, shards and the listing reach it,
// and its span is the marker's name.
//
// A check that finds at run time that it cannot run ends itself, reported as
// ignored with the reason, unless it has failed already:
//
//   TALVO_CHECK(reads_device) { if (!device_present()) TALVO_SKIP("no device"); ... }
//
//   int main(int argc, char** argv) {
//       return talvo_runner::run(talvo_runner::registered_checks(), argc, argv);
//   }
//
// (talvo_target::runner_main is a library holding that main.)
//
// A check is a function that takes no arguments and fails by raising a
// failure (an assertion, checked arithmetic, talvo_base::fail). Write a marker
// with the function name right after its opening parenthesis: the recorded
// span counts from where the marker starts. The markers register through
// static objects, so put checks in the executable's own sources or an object
// library: a static library's unreferenced objects are not linked.
//
// The lower-level form defines a function and its name's span and registers
// nothing, for a descriptor built by hand (descriptor.hpp):
//
//   TALVO_CHECK_FN(weird) {}               // defines weird() and weird_site
//   const talvo_runner::Registration weird_check{
//       talvo_runner::describe("math::weird \"name\"", talvo_runner::adapt<weird>, weird_site)};
//
// A benchmark's body receives its driver as `bencher` and calls
// bencher.iter(body) once, with what is to be timed (bencher.hpp).
// talvo_runner::describe_bench builds a benchmark's descriptor by hand.
#pragma once

#include <cstddef>
#include <source_location>
#include <string_view>

#include "talvo_runner/bencher.hpp"
#include "talvo_runner/check_settings.hpp"
#include "talvo_runner/context.hpp"
#include "talvo_runner/descriptor.hpp"
#include "talvo_runner/skip.hpp"
#include "talvo_runner/table.hpp"

namespace talvo_runner::detail {

// A check's full name, "<module>::<function>", built at compile time so that
// the descriptor can point at it for the life of the process.
template <std::size_t N>
struct FullName {
    char text[N] = {};
    constexpr std::string_view view() const { return {text, N}; }
};

template <std::size_t N>
constexpr FullName<N> join_name(std::string_view module, std::string_view function) {
    FullName<N> name;
    std::size_t at = 0;
    for (char c : module) name.text[at++] = c;
    name.text[at++] = ':';
    name.text[at++] = ':';
    for (char c : function) name.text[at++] = c;
    return name;
}

inline constexpr std::size_t name_length(std::string_view module, std::string_view function) {
    return module.size() + 2 + function.size();
}

// The markers' optional arguments: a reason or text where the marker takes
// one, then the check's settings.
template <CheckSetting... Settings>
constexpr CheckDescriptor plain_marker(CheckDescriptor check, const Settings&... settings) {
    return with_settings(check, settings...);
}
template <CheckSetting... Settings>
constexpr CheckDescriptor ignored_marker(CheckDescriptor check, const Settings&... settings) {
    return with_settings(ignored(check), settings...);
}
template <CheckSetting... Settings>
constexpr CheckDescriptor ignored_marker(CheckDescriptor check, std::string_view reason,
                                         const Settings&... settings) {
    return with_settings(ignored(check, reason), settings...);
}
template <CheckSetting... Settings>
constexpr CheckDescriptor must_fail_marker(CheckDescriptor check, const Settings&... settings) {
    return with_settings(must_fail(check), settings...);
}
template <CheckSetting... Settings>
constexpr CheckDescriptor must_fail_marker(CheckDescriptor check, std::string_view text,
                                           const Settings&... settings) {
    return with_settings(must_fail(check, text), settings...);
}

// TALVO_CHECK_TYPES_WITH's settings, a parenthesised list, in a descriptor.
template <class... Settings>
constexpr CheckDescriptor type_settings(const Settings&... settings) {
    constexpr bool ALL_SETTINGS = (CheckSetting<Settings> && ...);
    static_assert(ALL_SETTINGS,
                  "TALVO_CHECK_TYPES_WITH takes only settings in its parentheses, then the types");
    if constexpr (ALL_SETTINGS) {
        return with_settings({}, settings...);
    } else {
        return {};
    }
}

}  // namespace talvo_runner::detail

// The module path that names the file's checks: "<path>::<function>".
#define TALVO_CHECK_MODULE(path) \
    [[maybe_unused]] static constexpr ::std::string_view talvo_check_module = path

// The markers share their pieces, each built on the ones before it: the
// span of a name, the registration of a descriptor, the check's definition.

// The span of `fn`'s name in a marker that opens with the text `marker`.
#define TALVO_DETAIL_SITE(marker, fn)                                                   \
    ::talvo_runner::site_of_name(::std::source_location::current(), sizeof(marker) - 1, \
                                 sizeof(#fn) - 1)

// Defines `talvo_check_name_##fn`, the full name of `fn` in the file's module.
#define TALVO_DETAIL_NAME(fn)                                                                   \
    static_assert(!talvo_check_module.empty(), "give the checks a module: TALVO_CHECK_MODULE"); \
    static constexpr auto talvo_check_name_##fn =                                               \
        ::talvo_runner::detail::join_name<::talvo_runner::detail::name_length(                  \
            talvo_check_module, #fn)>(talvo_check_module, #fn)

// Registers `descriptor`, which may use the full name `talvo_check_name_##fn`.
#define TALVO_DETAIL_REGISTER(fn, descriptor)                                                 \
    TALVO_DETAIL_NAME(fn);                                                                    \
    [[maybe_unused]] static const ::talvo_runner::Registration talvo_check_registration_##fn( \
        descriptor)

// Defines `fn` and registers it as "<module>::fn", its descriptor passed
// through `adjust` (the marker's extra arguments follow it).
#define TALVO_DETAIL_CHECK(marker, fn, adjust, ...)                                            \
    void fn();                                                                                 \
    TALVO_DETAIL_REGISTER(fn, adjust(::talvo_runner::describe(                                 \
                                  talvo_check_name_##fn.view(), ::talvo_runner::adapt<fn>,     \
                                  TALVO_DETAIL_SITE(marker, fn)) __VA_OPT__(, ) __VA_ARGS__)); \
    void fn()

// A check: a function taking no arguments, run as one test;
// TALVO_CHECK(name, settings...) with the settings of check_settings.hpp.
#define TALVO_CHECK(name, ...) \
    TALVO_DETAIL_CHECK("TALVO_CHECK(", name, ::talvo_runner::detail::plain_marker, __VA_ARGS__)

// A check skipped in normal runs: TALVO_CHECK_IGNORED(name) or
// TALVO_CHECK_IGNORED(name, "reason"), either with settings after it.
#define TALVO_CHECK_IGNORED(name, ...)                                                       \
    TALVO_DETAIL_CHECK("TALVO_CHECK_IGNORED(", name, ::talvo_runner::detail::ignored_marker, \
                       __VA_ARGS__)

// A check that passes only by ending in a failure: TALVO_CHECK_MUST_FAIL(name)
// or TALVO_CHECK_MUST_FAIL(name, "text the failure message contains"), either
// with settings after it.
#define TALVO_CHECK_MUST_FAIL(name, ...)                                                         \
    TALVO_DETAIL_CHECK("TALVO_CHECK_MUST_FAIL(", name, ::talvo_runner::detail::must_fail_marker, \
                       __VA_ARGS__)

// A benchmark: a function whose body gets the driver as `bencher`;
// TALVO_BENCH(fn, settings...) with the settings of check_settings.hpp.
#define TALVO_BENCH(fn, ...)                                                             \
    void fn(::talvo_runner::Bencher&);                                                   \
    TALVO_DETAIL_REGISTER(                                                               \
        fn, ::talvo_runner::with_settings(::talvo_runner::describe_bench(                \
                talvo_check_name_##fn.view(), fn, TALVO_DETAIL_SITE("TALVO_BENCH(", fn)) \
                                              __VA_OPT__(, ) __VA_ARGS__));              \
    void fn([[maybe_unused]] ::talvo_runner::Bencher& bencher)

// A check per row of `rows`, a fixed-size table with static storage; the
// body sees the row as `row`. TALVO_CHECK_EACH(name, rows, row) or
// TALVO_CHECK_EACH(name, rows, row, label), `label` a function of a row,
// either with settings after it; each row's check has them.
#define TALVO_CHECK_EACH(name, rows, row, ...)                                                \
    void name(const ::talvo_runner::detail::RowOf<decltype(rows)>& row);                      \
    TALVO_DETAIL_NAME(name);                                                                  \
    [[maybe_unused]] static const ::talvo_runner::detail::TableRegistered                     \
        talvo_check_registration_##name = ::talvo_runner::detail::register_each<rows, &name>( \
            talvo_check_name_##name.view(),                                                   \
            TALVO_DETAIL_SITE("TALVO_CHECK_EACH(", name) __VA_OPT__(, ) __VA_ARGS__);         \
    void name([[maybe_unused]] const ::talvo_runner::detail::RowOf<decltype(rows)>& row)

// A check per type of the list, each with the settings in `settings`, a
// descriptor; the marker's text is `marker`.
#define TALVO_DETAIL_TYPES(marker, name, T, settings, ...)                                     \
    template <class T>                                                                         \
    void name();                                                                               \
    static_assert(::talvo_runner::detail::count_type_list(#__VA_ARGS__) ==                     \
                      ::talvo_runner::detail::TYPE_COUNT<__VA_ARGS__>,                         \
                  marker " cannot cut its type list at the commas between the types");         \
    TALVO_DETAIL_NAME(name);                                                                   \
    [[maybe_unused]] static const ::talvo_runner::detail::TableRegistered                      \
        talvo_check_registration_##name = ::talvo_runner::detail::register_types<__VA_ARGS__>( \
            talvo_check_name_##name.view(), TALVO_DETAIL_SITE(marker "(", name), #__VA_ARGS__, \
            []<class TalvoType>() -> ::talvo_runner::CheckFn {                                 \
                return ::talvo_runner::adapt<name<TalvoType>>;                                 \
            },                                                                                 \
            settings);                                                                         \
    template <class T>                                                                         \
    void name()

// A check per type of the list; the body sees the type as `T`.
#define TALVO_CHECK_TYPES(name, T, ...) \
    TALVO_DETAIL_TYPES("TALVO_CHECK_TYPES", name, T, ::talvo_runner::CheckDescriptor{}, __VA_ARGS__)

// The same with settings, which cannot stand among the types: in
// parentheses before them, TALVO_CHECK_TYPES_WITH(name, T, (settings...),
// types...); each type's check has them.
#define TALVO_CHECK_TYPES_WITH(name, T, settings, ...)    \
    TALVO_DETAIL_TYPES("TALVO_CHECK_TYPES_WITH", name, T, \
                       ::talvo_runner::detail::type_settings settings, __VA_ARGS__)

// Lower level: declares and begins the definition of `fn`, recording the
// span of its name in `fn##_site`, and registers nothing.
#define TALVO_CHECK_FN(fn)                                                                    \
    void fn();                                                                                \
    constexpr ::talvo_runner::CheckSite fn##_site = TALVO_DETAIL_SITE("TALVO_CHECK_FN(", fn); \
    void fn()
