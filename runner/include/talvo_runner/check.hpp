// Checks as the runner sees them: one static, immutable descriptor per check,
// and the registry, an array of descriptors sorted byte-wise by name.
//
//   TALVO_CHECK_FN(adds_up) { TALVO_ASSERT_EQ(1 + 1, 2); }
//   constexpr auto adds_up_check =
//       talvo_runner::describe("math::adds_up", talvo_runner::adapt<adds_up>, adds_up_site);
//   constexpr const talvo_runner::CheckDescriptor* registry[] = {&adds_up_check};
//   int main(int argc, char** argv) { return talvo_runner::run(registry, argc, argv); }
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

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

// The span of a name of `length` characters that stands `offset` columns
// after `where`.
constexpr CheckSite site_of_name(const std::source_location& where, std::size_t offset,
                                 std::size_t length) {
    const std::size_t column = where.column() + offset;
    return {where.file_name(), where.line(), column, where.line(), column + length};
}

// True when the registry is sorted byte-wise by name with no name twice.
bool is_sorted_registry(Registry registry);

}  // namespace talvo_runner

// Declares and begins the definition of check function `fn`, recording the
// span of its name in `fn##_site`. Write it at the start of a line.
#define TALVO_CHECK_FN(fn)                                                                  \
    void fn();                                                                              \
    constexpr ::talvo_runner::CheckSite fn##_site = ::talvo_runner::site_of_name(           \
        ::std::source_location::current(), sizeof("TALVO_CHECK_FN(") - 1, sizeof(#fn) - 1); \
    void fn()
