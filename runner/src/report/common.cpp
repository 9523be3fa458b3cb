/*
 * Writes the text blocks of a run's report: headers, output and names of listed checks, summary,
 * listing counts and benchmark figures. The writers send their text straight to the stream they
 * are given and keep no state, so the order of calls is the order of the report. Captured output
 * passes through for_each_repaired_piece first; group_thousands and format_seconds only build
 * strings.
 */
#include "report/common.hpp"

#include <algorithm>
#include <vector>

#include "support/utf8.hpp"

namespace talvo_runner::report {

void for_each_repaired_piece(const talvo_base::CapturedOutput& output,
                             const std::function<void(std::string_view)>& piece) {
    // One repairer serves all pieces, so that a character cut by a piece boundary can be joined;
    // finish gives out whatever is still held at the end.
    Utf8Repair repair;
    std::string repaired;
    // A disk part that cannot be read is left out: the rest is still shown.
    (void)output.for_each_piece([&](std::string_view bytes) {
        repaired.clear();
        repair.feed(bytes, repaired);
        // The view points into repaired, which the next piece overwrites, so the callback must use
        // or copy it before returning.
        if (!repaired.empty()) piece(repaired);
    });
    repaired.clear();
    repair.finish(repaired);
    if (!repaired.empty()) piece(repaired);
}

void write_run_header(OutputStream& out, std::size_t count, std::optional<std::uint64_t> seed) {
    out << "\nrunning " << count << (count == 1 ? " test" : " tests");
    if (seed) out << " (shuffle seed: " << *seed << ')';
    out << '\n';
}

void write_round_header(OutputStream& out, const Round& round) {
    out << "\nround " << round.number << (round.until_fail ? " of at most " : " of ") << round.most;
    if (round.shuffle_seed) out << " (shuffle seed: " << *round.shuffle_seed << ')';
    out << '\n';
}

// Prints the title twice: over the captured output, in the order of entries, then over the sorted
// names. A check with failed attempts 1, 2 and 3 can have three output blocks but gets one name;
// attempt 0 prints no attempt number.
void write_section(OutputStream& out, std::string_view title,
                   std::span<const ListedResult> entries) {
    out << '\n' << title << ":\n";
    const bool any_output = std::ranges::any_of(
        entries, [](const ListedResult& entry) { return !entry.output.empty(); });
    if (any_output) {
        out << '\n';
        for (const ListedResult& entry : entries) {
            if (entry.output.empty()) continue;
            out << "---- " << entry.check->name;
            if (entry.attempt != 0) out << " attempt " << entry.attempt;
            out << " stdout ----\n";
            for_each_repaired_piece(entry.output, [&](std::string_view piece) { out << piece; });
            out << '\n';
        }
    }
    out << '\n' << title << ":\n";
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    // A flaky check is named once for its failed attempts.
    for (const ListedResult& entry : entries)
        if (entry.attempt <= 1) names.push_back(entry.check->name);
    std::ranges::sort(names);
    for (std::string_view name : names) out << "    " << name << '\n';
}

void write_summary(OutputStream& out, const RunTotals& totals, const Palette* palette) {
    if (totals.flaky != 0) {
        out << "\nflaky: " << totals.flaky << " passed on a later attempt";
        if (totals.flaky_fails) out << ", which fails the run";
        out << '\n';
    }
    out << "\ntest result: ";
    if (totals.all_passed()) {
        write_coloured(out, palette, Colour::Green, "ok");
    } else {
        write_coloured(out, palette, Colour::Red, "FAILED");
    }
    out << ". " << totals.passed << " passed; " << totals.failed << " failed; " << totals.ignored
        << " ignored; " << totals.measured << " measured; " << totals.filtered_out
        << " filtered out; finished in " << format_seconds(totals.elapsed, 2) << "s\n\n";
}

void write_long_running(OutputStream& out, const CheckDescriptor& check) {
    out << "test " << check.name << " has been running for over 60 seconds\n";
}

void write_listed_check(OutputStream& out, const CheckDescriptor& check, std::string_view kind) {
    out << check.name << ": " << kind << '\n';
}

namespace {
void write_count(OutputStream& out, std::size_t count, std::string_view word) {
    out << count << ' ' << word;
    if (count != 1) out << 's';
}
}  // namespace

void write_listing_counts(OutputStream& out, const ListingCounts& counts) {
    // An empty listing has nothing to be parted from, so it starts straight with "0 tests, 0
    // benchmarks".
    if (counts.tests + counts.benchmarks != 0) out << '\n';
    write_count(out, counts.tests, "test");
    out << ", ";
    write_count(out, counts.benchmarks, "benchmark");
    out << '\n';
}

std::string group_thousands(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: for 1234567 at i = 1 (6
        // left) and i = 4 (3 left), giving 1,234,567.
        if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string format_measurement(const Measurement& measurement) {
    return group_thousands(measurement.median) + " ns/iter (+/- " +
           group_thousands(measurement.deviation) + ")";
}

void write_bench_result(OutputStream& out, const Measurement& measurement) {
    // The median right-aligned in 11 columns, so that the lines of a run line up.
    constexpr std::size_t MEDIAN_WIDTH = 11;
    const std::string median = group_thousands(measurement.median);
    // The min keeps the unsigned subtraction from wrapping: 1,234,567 gets 2 spaces, a median
    // longer than 11 characters none.
    out << "bench: " << std::string(MEDIAN_WIDTH - std::min(median.size(), MEDIAN_WIDTH), ' ')
        << median << " ns/iter (+/- " << group_thousands(measurement.deviation) << ')';
}

// Needs decimals from 0 to 9, since a tenth division would bring unit to 0. A negative time counts
// as 0.
std::string format_seconds(std::chrono::nanoseconds elapsed, int decimals) {
    // Exact integer rounding, half to even, of nanoseconds to 10^-decimals s.
    unsigned long long unit = 1'000'000'000ULL;
    for (int i = 0; i < decimals; ++i) unit /= 10;
    const auto ns = static_cast<unsigned long long>(std::max<std::int64_t>(elapsed.count(), 0));
    unsigned long long quotient = ns / unit;
    const unsigned long long remainder = ns % unit;
    // With 2 decimals a unit is 10,000,000 ns. 1.235 s gives 123 and exactly half a unit, so the
    // odd 123 goes up and prints 1.24; 1.245 s gives the even 124 and stays at 1.24.
    if (remainder * 2 > unit || (remainder * 2 == unit && quotient % 2 == 1)) ++quotient;
    unsigned long long scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    std::string text = std::to_string(quotient / scale);
    if (decimals > 0) {
        std::string fraction = std::to_string(quotient % scale);
        text += '.';
        // Puts back the zeros that to_string drops: 1.05 s gives 105, whose fraction 5 becomes
        // "05".
        text.append(static_cast<std::size_t>(decimals) - fraction.size(), '0');
        text += fraction;
    }
    return text;
}

}  // namespace talvo_runner::report
