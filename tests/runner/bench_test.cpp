// Benchmark figures: the summary of timed batches, their text in each
// report format, and the driver's two modes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/bench.hpp"
#include "report/common.hpp"
#include "report/writer.hpp"

namespace talvo_runner {
namespace {

TEST(BenchFigures, GroupThousands) {
    const struct {
        std::uint64_t value;
        std::string_view text;
    } rows[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {12345, "12,345"},
        {999999, "999,999"},
        {1000000, "1,000,000"},
        {18446744073709551615ULL, "18,446,744,073,709,551,615"},
    };
    for (const auto& row : rows) EXPECT_EQ(report::group_thousands(row.value), row.text);
}

TEST(BenchFigures, MedianAndDeviationOfBatches) {
    const struct {
        std::vector<double> samples;
        std::uint64_t median;
        std::uint64_t deviation;
    } rows[] = {
        {{}, 0, 0},                           // iter never called
        {{42.4}, 42, 0},                      // rounded to whole nanoseconds
        {{10, 30, 20}, 20, 10},               // order does not matter
        {{10, 20, 30, 40}, 25, 10},           // even count: between the middle two
        {{100, 101, 99, 100, 5000}, 100, 1},  // one outlier moves neither figure
        {{0.2, 0.3, 0.4}, 0, 0},              // faster than a nanosecond
        {{1500.5, 1500.5}, 1501, 0},
    };
    for (const auto& row : rows) {
        const Measurement measured = summarize(row.samples);
        EXPECT_EQ(measured.median, row.median) << testing::PrintToString(row.samples);
        EXPECT_EQ(measured.deviation, row.deviation) << testing::PrintToString(row.samples);
    }
}

// What one writer wrote, read back from a temporary file.
std::string written(Format format, const CheckDescriptor& check, const CheckOutcome& outcome) {
    std::FILE* file = std::tmpfile();
    OutputStream out(fileno(file));
    const RunConfig config;
    auto writer = make_writer(format, out, config);
    writer->result(check, outcome);
    EXPECT_TRUE(out.flush());
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

TEST(BenchFigures, MeasuredLineInEachFormat) {
    CheckDescriptor check;
    check.name = "m::sums";
    CheckOutcome outcome;
    outcome.result = ResultClass::Measured;
    outcome.measurement = {1234567, 8910};
    // One thread writes the line's start when the check starts; several threads with the result.
    EXPECT_EQ(written(Format::Pretty, check, outcome), "bench:   1,234,567 ns/iter (+/- 8,910)\n");
    EXPECT_EQ(written(Format::Terse, check, outcome),
              "test m::sums ... bench:   1,234,567 ns/iter (+/- 8,910)\n");
    EXPECT_EQ(written(Format::Json, check, outcome),
              R"({ "type": "bench", "name": "m::sums", "median": 1234567, "deviation": 8910 })"
              "\n");
    // A median wider than the column is not cut.
    outcome.measurement = {123456789012, 0};
    EXPECT_EQ(written(Format::Terse, check, outcome),
              "test m::sums ... bench: 123,456,789,012 ns/iter (+/- 0)\n");
    EXPECT_EQ(report::format_measurement({5, 0}), "5 ns/iter (+/- 0)");
}

TEST(Bencher, OnceCallsTheBodyOnce) {
    Bencher bencher(Bencher::Mode::Once);
    int calls = 0;
    bencher.iter([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(bencher.samples().empty());
}

TEST(Bencher, MeasuredTimesBatchesOfTheBody) {
    Bencher bencher(Bencher::Mode::Measured);
    std::uint64_t calls = 0;
    bencher.iter([&] { return ++calls; });
    // Warm-up and at least one timed batch, within the batch cap.
    EXPECT_GE(bencher.samples().size(), 1u);
    EXPECT_LE(bencher.samples().size(), 1000u);
    EXPECT_GT(calls, bencher.samples().size());
    for (double sample : bencher.samples()) EXPECT_GE(sample, 0.0);
}

}  // namespace
}  // namespace talvo_runner
