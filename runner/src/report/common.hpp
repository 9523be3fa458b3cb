// Report pieces shared by the writers. Used by the pretty and terse writers
// unless noted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "report/writer.hpp"

namespace talvo_runner::report {

// Hands `output` to `piece` as valid UTF-8, in pieces, each ill-formed
// sequence replaced by U+FFFD as replace_invalid_utf8 does for the whole.
// Used by every writer that shows captured output.
void for_each_repaired_piece(const talvo_base::CapturedOutput& output,
                             const std::function<void(std::string_view)>& piece);

// "\nrunning 3 tests (shuffle seed: 7)\n"
void write_run_header(OutputStream& out, std::size_t count, std::optional<std::uint64_t> seed);
// "round 2 of 5" ("of at most 5" until a failure), with the round's shuffle seed.
void write_round_header(OutputStream& out, const Round& round);

// The section of one result list: the captured blocks, then the sorted names.
void write_section(OutputStream& out, std::string_view title,
                   std::span<const ListedResult> entries);

// "\ntest result: ok. 3 passed; ...; finished in 0.31s\n\n"
void write_summary(OutputStream& out, const RunTotals& totals, const Palette* palette);

// "test NAME has been running for over 60 seconds\n"
void write_long_running(OutputStream& out, const CheckDescriptor& check);

// Listing lines of the pretty writer (the terse writer lists checks the same way).
void write_listed_check(OutputStream& out, const CheckDescriptor& check, std::string_view kind);
void write_listing_counts(OutputStream& out, const ListingCounts& counts);

// A benchmark's figures: "1,234 ns/iter (+/- 56)".
std::string format_measurement(const Measurement& measurement);
// A measured benchmark's result after "test NAME ... ", without a line end:
// "bench:       1,234 ns/iter (+/- 56)".
void write_bench_result(OutputStream& out, const Measurement& measurement);

// Decimal with a comma between groups of three digits: "1,234,567".
std::string group_thousands(std::uint64_t value);

// Seconds with `decimals` decimals, rounded half to even: "0.062".
std::string format_seconds(std::chrono::nanoseconds elapsed, int decimals);

}  // namespace talvo_runner::report
