// Checks as the runner sees them, and the public way to write them.
//
// A check is a function that takes no arguments and fails by raising a
// failure (an assertion, checked arithmetic, talvo_base::fail). A marker
// defines it and registers its descriptor, named "<module>::<function>", with
// the span of the function name in the source:
//
//   TALVO_CHECK_MODULE("math");            // once per file, before its checks
//
//   TALVO_CHECK(adds_up) { TALVO_ASSERT_EQ(1 + 1, 2); }                // "math::adds_up"
//   TALVO_CHECK_IGNORED(slow_sum, "takes minutes") { ... }             // --ignored runs it
//   TALVO_CHECK_MUST_FAIL(overflows, "attempt to add") { ... }         // passes by failing
//   TALVO_BENCH(sums) { bencher.iter([] { return sum(1000); }); }     // --bench measures it
//
//   int main(int argc, char** argv) {
//       return talvo_runner::run(talvo_runner::registered_checks(), argc, argv);
//   }
//
// Write a marker with the function name right after its opening parenthesis:
// the recorded span counts from where the marker starts. The markers register
// through static objects, so put checks in the executable's own sources or an
// object library: a static library's unreferenced objects are not linked.
//
// The lower-level form registers a descriptor built by hand, for a name that
// is not "<module>::<function>" (one function under several names, a name that
// is not an identifier):
//
//   TALVO_CHECK_FN(weird) {}               // defines weird() and weird_site
//   const talvo_runner::Registration weird_check{
//       talvo_runner::describe("math::weird \"name\"", talvo_runner::adapt<weird>, weird_site)};
//
// A benchmark's body receives its driver as `bencher` and calls
// bencher.iter(body) once, with what is to be timed. A normal run calls the
// body once, as a check; --bench repeats it in timed batches and reports the
// median time per iteration. talvo_runner::describe_bench builds a
// benchmark's descriptor by hand.
//
// A registry can also be an explicit array of descriptors, sorted byte-wise
// by name, handed to talvo_runner::run without registration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace talvo_runner {

// Success, or a failure with its message. A check may also fail by raising a
// failure (talvo_base::fail, an assertion, checked arithmetic).
using CheckResult = std::expected<void, std::string>;
using CheckFn = CheckResult (*)();

namespace detail {

// Calls `body` so that the compiler cannot drop the call or its result.
template <class F>
inline void call_kept(F& body) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        body();
    } else {
        auto&& result = body();
        asm volatile("" : : "g"(&result) : "memory");
    }
}

}  // namespace detail

// A benchmark's driver. Once: iter() calls the body once. Measured: iter()
// warms the body up, then times batches of calls with a steady clock for
// about a second, keeping the nanoseconds per iteration of each batch.
class Bencher {
public:
    enum class Mode { Once, Measured };

    explicit Bencher(Mode mode) : mode_(mode) {}

    // Runs `body`; call it once per benchmark. A failure raised by the body
    // ends the benchmark as failed.
    template <class F>
    void iter(F&& body) {
        if (mode_ == Mode::Once) {
            detail::call_kept(body);
            return;
        }
        start_measuring();
        while (const std::optional<std::uint64_t> batch = next_batch()) {
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t i = 0; i < *batch; ++i) detail::call_kept(body);
            record_batch(std::chrono::steady_clock::now() - start);
        }
    }

    // Nanoseconds per iteration of each timed batch, warm-up left out.
    const std::vector<double>& samples() const { return samples_; }

private:
    void start_measuring();
    // The size of the next batch; nothing once measuring is over.
    std::optional<std::uint64_t> next_batch();
    void record_batch(std::chrono::steady_clock::duration elapsed);

    Mode mode_;
    bool warming_up_ = true;
    std::uint64_t batch_ = 1;
    std::chrono::steady_clock::duration spent_{};  // in the current phase
    std::uint64_t warm_up_iterations_ = 0;
    std::vector<double> samples_;
};

using BenchFn = void (*)(Bencher&);

enum class CheckKind { Unit, Integration, DocExample, Unknown };

// Whether a check passes only by ending in a failure, and what that failure must say.
struct MustFail {
    enum class Kind { No, Yes, YesWithText };
    Kind kind = Kind::No;
    std::string_view expected_text;  // Kind::YesWithText only
};

// Where a check's function name stands in its source file: 1-based lines and
// columns, the end column one past the name's last character.
struct CheckSite {
    std::string_view source_path;
    std::size_t start_line = 0;
    std::size_t start_col = 0;
    std::size_t end_line = 0;
    std::size_t end_col = 0;
};

struct CheckDescriptor {
    std::string_view name;
    bool ignore = false;
    std::optional<std::string_view> ignore_message;
    std::string_view source_path;
    std::size_t start_line = 0;
    std::size_t start_col = 0;
    std::size_t end_line = 0;
    std::size_t end_col = 0;
    MustFail must_fail;
    bool expects_build_failure = false;
    bool build_only = false;
    CheckKind check_kind = CheckKind::Unit;
    CheckFn check_fn = nullptr;
    BenchFn bench_fn = nullptr;  // set for a benchmark, whose check_fn may be null
};

// Sorted byte-wise by name; the runner relies on that for exact-name lookups.
using Registry = std::span<const CheckDescriptor* const>;

// Adapts a check that fails only by raising: returning means success.
template <void (*Check)()>
CheckResult adapt() {
    Check();
    return {};
}

// A unit check's descriptor, with its name's source span.
constexpr CheckDescriptor describe(std::string_view name, CheckFn fn, const CheckSite& site) {
    CheckDescriptor d;
    d.name = name;
    d.source_path = site.source_path;
    d.start_line = site.start_line;
    d.start_col = site.start_col;
    d.end_line = site.end_line;
    d.end_col = site.end_col;
    d.check_fn = fn;
    return d;
}

// A benchmark's descriptor, with its name's source span.
constexpr CheckDescriptor describe_bench(std::string_view name, BenchFn fn, const CheckSite& site) {
    CheckDescriptor d = describe(name, nullptr, site);
    d.bench_fn = fn;
    return d;
}

// The span of a name of `length` characters that stands `offset` columns
// after `where`, on the same line.
constexpr CheckSite site_of_name(const std::source_location& where, std::size_t offset,
                                 std::size_t length) {
    const std::size_t column = where.column() + offset;
    return {where.file_name(), where.line(), column, where.line(), column + length};
}

// Marks a descriptor ignored, with an optional reason.
constexpr CheckDescriptor ignored(CheckDescriptor check,
                                  std::optional<std::string_view> reason = std::nullopt) {
    check.ignore = true;
    check.ignore_message = reason;
    return check;
}

// Marks a descriptor must-fail, with an optional text its failure message must contain.
constexpr CheckDescriptor must_fail(CheckDescriptor check,
                                    std::optional<std::string_view> expected_text = std::nullopt) {
    check.must_fail = expected_text ? MustFail{MustFail::Kind::YesWithText, *expected_text}
                                    : MustFail{MustFail::Kind::Yes, {}};
    return check;
}

// Adds a descriptor to the process's registry. The descriptor's texts must
// outlive the run. Registering after registered_checks() was called, or a
// name that is already registered, ends the process with status 101 there.
void register_check(const CheckDescriptor& check);

// Registers a descriptor when a static object is initialised.
class Registration {
public:
    explicit Registration(const CheckDescriptor& check) { register_check(check); }
};

// The registered checks, sorted byte-wise by name, as talvo_runner::run wants
// them. The first call fixes the registry: later calls return the same one.
// Two checks with one name end the process with status 101, naming both.
Registry registered_checks();

// True when the registry is sorted byte-wise by name with no name twice.
bool is_sorted_registry(Registry registry);

namespace detail {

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

// The markers' optional arguments.
constexpr CheckDescriptor plain_marker(CheckDescriptor check) {
    return check;
}
constexpr CheckDescriptor ignored_marker(CheckDescriptor check) {
    return ignored(check);
}
constexpr CheckDescriptor ignored_marker(CheckDescriptor check, std::string_view reason) {
    return ignored(check, reason);
}
constexpr CheckDescriptor must_fail_marker(CheckDescriptor check) {
    return must_fail(check);
}
constexpr CheckDescriptor must_fail_marker(CheckDescriptor check, std::string_view text) {
    return must_fail(check, text);
}

}  // namespace detail
}  // namespace talvo_runner

// The module path that names the file's checks: "<path>::<function>".
#define TALVO_CHECK_MODULE(path) \
    [[maybe_unused]] static constexpr ::std::string_view talvo_check_module = path

// Defines `fn` and registers it as "<module>::fn", its descriptor passed
// through `adjust` (the marker's extra arguments follow it).
#define TALVO_DETAIL_CHECK(marker, fn, adjust, ...)                                             \
    void fn();                                                                                  \
    static_assert(!talvo_check_module.empty(), "give the checks a module: TALVO_CHECK_MODULE"); \
    static constexpr auto talvo_check_name_##fn =                                               \
        ::talvo_runner::detail::join_name<::talvo_runner::detail::name_length(                  \
            talvo_check_module, #fn)>(talvo_check_module, #fn);                                 \
    [[maybe_unused]] static const ::talvo_runner::Registration talvo_check_registration_##fn{   \
        adjust(::talvo_runner::describe(                                                        \
            talvo_check_name_##fn.view(), ::talvo_runner::adapt<fn>,                            \
            ::talvo_runner::site_of_name(::std::source_location::current(), sizeof(marker) - 1, \
                                         sizeof(#fn) - 1)) __VA_OPT__(, ) __VA_ARGS__)};        \
    void fn()

// A check: a function taking no arguments, run as one test.
#define TALVO_CHECK(name) \
    TALVO_DETAIL_CHECK("TALVO_CHECK(", name, ::talvo_runner::detail::plain_marker)

// A check skipped in normal runs: TALVO_CHECK_IGNORED(name) or
// TALVO_CHECK_IGNORED(name, "reason").
#define TALVO_CHECK_IGNORED(name, ...)                                                       \
    TALVO_DETAIL_CHECK("TALVO_CHECK_IGNORED(", name, ::talvo_runner::detail::ignored_marker, \
                       __VA_ARGS__)

// A check that passes only by ending in a failure: TALVO_CHECK_MUST_FAIL(name)
// or TALVO_CHECK_MUST_FAIL(name, "text the failure message contains").
#define TALVO_CHECK_MUST_FAIL(name, ...)                                                         \
    TALVO_DETAIL_CHECK("TALVO_CHECK_MUST_FAIL(", name, ::talvo_runner::detail::must_fail_marker, \
                       __VA_ARGS__)

// A benchmark: a function whose body gets the driver as `bencher`.
#define TALVO_BENCH(fn)                                                                         \
    void fn(::talvo_runner::Bencher&);                                                          \
    static_assert(!talvo_check_module.empty(), "give the checks a module: TALVO_CHECK_MODULE"); \
    static constexpr auto talvo_check_name_##fn =                                               \
        ::talvo_runner::detail::join_name<::talvo_runner::detail::name_length(                  \
            talvo_check_module, #fn)>(talvo_check_module, #fn);                                 \
    [[maybe_unused]] static const ::talvo_runner::Registration talvo_check_registration_##fn{   \
        ::talvo_runner::describe_bench(                                                         \
            talvo_check_name_##fn.view(), fn,                                                   \
            ::talvo_runner::site_of_name(::std::source_location::current(),                     \
                                         sizeof("TALVO_BENCH(") - 1, sizeof(#fn) - 1))};        \
    void fn([[maybe_unused]] ::talvo_runner::Bencher& bencher)

// Lower level: declares and begins the definition of `fn`, recording the
// span of its name in `fn##_site`, and registers nothing.
#define TALVO_CHECK_FN(fn)                                                                  \
    void fn();                                                                              \
    constexpr ::talvo_runner::CheckSite fn##_site = ::talvo_runner::site_of_name(           \
        ::std::source_location::current(), sizeof("TALVO_CHECK_FN(") - 1, sizeof(#fn) - 1); \
    void fn()
