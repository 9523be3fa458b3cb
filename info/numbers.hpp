// The numbers of talvo_info's command line: decimal, or hexadecimal after 0x
// or 0X, with no sign, space or suffix. Tile ids, addresses and word counts
// all read this way, so one rule serves every command.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace talvo_info {

// The value of `text`, or none when it is not such a number. Values past 64
// bits come back as the largest 64-bit value, so range checks refuse them too.
std::optional<std::uint64_t> parse_number(std::string_view text);

// A finite decimal number, optionally negative and fractional, as 0.468,
// -3 or 1e-3; none for anything else (no hexadecimal, inf or nan).
std::optional<double> parse_real(std::string_view text);

// `text` in single quotes, control characters shown as \xNN, so that a
// message naming it stays on one line.
std::string in_quotes(std::string_view text);

// `what` and then `text` in quotes, as a message begins: "address '0x1g'".
std::string named(std::string_view what, std::string_view text);

// A number named `what` in messages; on refusal, "WHAT 'TEXT' is not a number ...".
std::expected<std::uint64_t, std::string> parse_named(std::string_view text, std::string_view what);

// A 32-bit number such as an address or a word count; on refusal, a message
// that names `what` and `text`: "address '0x100000000' is not a 32-bit number ...".
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text, std::string_view what);

}  // namespace talvo_info
