// UTF-8 validation and repair for text that comes from outside the process:
// arguments, environment values and captured output.
#pragma once

#include <string>
#include <string_view>

namespace talvo_runner {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD, so that
// a truncated sequence costs one replacement and the byte that broke it is
// decoded afresh.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace talvo_runner
