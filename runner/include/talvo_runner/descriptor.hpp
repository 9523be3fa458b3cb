// Checks as the runner sees them: a descriptor per check, and the registry
// that hands them to talvo_runner::run.
//
// A descriptor names a check, says how to run it (a function that returns or
// raises a failure, or a benchmark's body) and where its function's name
// stands in the source. The markers of check.hpp build them; describe() and
// describe_bench() build one by hand, for a name that is not
// "<module>::<function>":
//
//   const talvo_runner::Registration weird_check{
//       talvo_runner::describe("math::weird \"name\"", talvo_runner::adapt<weird>, weird_site)};
//
// A registry can also be an explicit array of descriptors, sorted byte-wise
// by name, handed to talvo_runner::run without registration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "talvo_runner/bencher.hpp"

namespace talvo_runner {

// Success, or a failure with its message. A check may also fail by raising a
// failure (talvo_base::fail, an assertion, checked arithmetic).
using CheckResult = std::expected<void, std::string>;
using CheckFn = CheckResult (*)();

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
    CheckSite site;
    MustFail must_fail;
    bool expects_build_failure = false;
    bool build_only = false;
    CheckKind check_kind = CheckKind::Unit;
    CheckFn check_fn = nullptr;
    BenchFn bench_fn = nullptr;  // set for a benchmark, whose check_fn may be null
    // For a row of a table (TALVO_CHECK_EACH, TALVO_CHECK_TYPES), the name of
    // the marker's check that its own name extends; empty otherwise.
    std::string_view table;
    // What the check registered with (check_settings.hpp); zero or empty: the run's own.
    std::uint32_t timeout_seconds = 0;     // its hard time limit
    std::optional<std::uint32_t> retries;  // further attempts after a failure
    std::string_view group;                // checks of one group run at most group_limit at once
    std::uint32_t group_limit = 1;
    std::uint32_t threads = 1;  // of the run's threads it occupies while it runs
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
    d.site = site;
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
// outlive the run. Registering after registered_checks() was called ends the
// process with status 101 there: the runner may already be running checks,
// so nothing is left to hand the mistake to.
void register_check(const CheckDescriptor& check);

// Registers a descriptor when a static object is initialised.
class Registration {
public:
    explicit Registration(const CheckDescriptor& check) { register_check(check); }
};

// The registered checks, sorted byte-wise by name, as talvo_runner::run wants
// them. The first call fixes the registry: later calls return the same one.
// Two checks with one name are both kept, and registry_error() names them.
Registry registered_checks();

// Why the fixed registry cannot run: two checks with one name, with both
// source positions. Nothing before registered_checks() is first called, or
// when the registry is sound. talvo_runner::run writes it to standard error
// and ends the process with status 101 before anything else.
std::optional<std::string> registry_error();

// True when the registry is sorted byte-wise by name with no name twice.
bool is_sorted_registry(Registry registry);

}  // namespace talvo_runner
