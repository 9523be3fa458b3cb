// The JSON-lines report: one object per event, each on its own line and
// handed to standard output in one write. No header, sections or colour.
#include "report/json.hpp"

#include <utility>
#include <vector>

#include "report/common.hpp"
#include "report/escape.hpp"

namespace talvo_runner::report {
namespace {

// One event: `{ "key": value, ... }` and a line end, keys in the order added.
class JsonLine {
public:
    // Only the value is escaped. Keys are copied as they are, so they must hold nothing that JSON
    // would need escaped.
    JsonLine& text(std::string_view key, std::string_view value) {
        // The joined string is a temporary, which is enough because `raw` copies it before
        // returning.
        return raw(key, '"' + json_escape(value) + '"');
    }
    JsonLine& number(std::string_view key, std::uint64_t value) {
        return raw(key, std::to_string(value));
    }
    JsonLine& flag(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
    JsonLine& seconds(std::string_view key, std::chrono::nanoseconds value) {
        return raw(key, format_json_seconds(value));
    }

    // A string of captured output, repaired and escaped as it is written.
    JsonLine& captured(std::string_view key, const talvo_base::CapturedOutput& output) {
        raw(key, "\"");
        parts_.push_back({std::exchange(fields_, {}), &output});
        fields_ += '"';
        return *this;
    }

    // An array of objects: `begin_list`, then each object's fields between
    // `begin_object` and `end_object`, then `end_list`.
    JsonLine& begin_list(std::string_view key) {
        raw(key, "");
        return opened("[");
    }
    JsonLine& begin_object() {
        if (!first_) fields_ += ", ";
        return opened("{ ");
    }
    JsonLine& end_object() { return closed(" }"); }
    JsonLine& end_list() { return closed("]"); }

    void write_to(OutputStream& out) const {
        out << "{ ";
        for (const Part& part : parts_) {
            out << part.before;
            for_each_repaired_piece(*part.output,
                                    [&](std::string_view piece) { out << json_escape(piece); });
        }
        out << fields_ << " }\n";
    }

private:
    JsonLine& raw(std::string_view key, std::string_view value) {
        if (!first_) fields_ += ", ";
        first_ = false;
        fields_ += '"';
        fields_ += key;
        fields_ += "\": ";
        fields_ += value;
        return *this;
    }

    JsonLine& opened(std::string_view bracket) {
        fields_ += bracket;
        first_ = true;
        return *this;
    }
    JsonLine& closed(std::string_view bracket) {
        fields_ += bracket;
        first_ = false;
        return *this;
    }

    // Fields before a captured output, and the output.
    struct Part {
        std::string before;
        const talvo_base::CapturedOutput* output;
    };
    std::vector<Part> parts_;
    std::string fields_;
    bool first_ = true;  // no field yet in the object being written
};

class JsonWriter final : public ReportWriter {
public:
    JsonWriter(OutputStream& out, const RunConfig& config) : out_(out), config_(config) {}

    // Three checks with seed 7 give `{ "type": "suite", "event": "started", "test_count": 3,
    // "shuffle_seed": 7 }`; without a seed the last key is absent.
    void run_start(std::size_t count, std::optional<std::uint64_t> seed) override {
        JsonLine line;
        line.text("type", "suite").text("event", "started").number("test_count", count);
        if (seed) line.number("shuffle_seed", *seed);
        line.write_to(out_);
    }

    void round_start(const Round& round) override {
        round_ = round.number;
        JsonLine line;
        line.text("type", "suite").text("event", "round").number("round", round.number);
        if (round.shuffle_seed) line.number("shuffle_seed", *round.shuffle_seed);
        line.write_to(out_);
    }

    void check_start(const CheckDescriptor& check) override {
        JsonLine line;
        line.text("type", "test").text("event", "started").text("name", check.name);
        with_round(line).write_to(out_);
    }

    void long_running(const CheckDescriptor& check) override {
        JsonLine line;
        line.text("type", "test").text("event", "timeout").text("name", check.name);
        with_round(line).write_to(out_);
    }

    void result(const CheckDescriptor& check, const CheckOutcome& outcome) override {
        if (outcome.result == ResultClass::Measured) {
            JsonLine line;
            line.text("type", "bench")
                .text("name", check.name)
                .number("median", outcome.measurement.median)
                .number("deviation", outcome.measurement.deviation);
            with_round(line).write_to(out_);
            return;
        }
        JsonLine line;
        line.text("type", "test").text("name", check.name).text("event", event_word(outcome));
        if (outcome.elapsed) line.seconds("exec_time", *outcome.elapsed);
        // The output as the check left it: the runner's note comes as "message".
        if (!outcome.output.empty() && (config_.show_output || outcome.result != ResultClass::Ok))
            line.captured("stdout", outcome.output);
        if (outcome.result == ResultClass::FailedWithNote) line.text("message", outcome.note);
        if (outcome.skip_reason) line.text("message", *outcome.skip_reason);
        if (outcome.result == ResultClass::TimedOut) line.text("reason", "time limit exceeded");
        if (outcome.attempts() > 1) {
            line.number("attempts", outcome.attempts());
            line.flag("flaky", outcome.flaky());
            // The failed attempts before the reported one, oldest first,
            // each as a failed event shows its failure.
            line.begin_list("earlier_attempts");
            for (std::size_t n = 0; n < outcome.failed_attempts.size(); ++n) {
                const FailedAttempt& attempt = outcome.failed_attempts[n];
                line.begin_object().number("attempt", n + 1).text("message", attempt.message);
                if (!attempt.output.empty()) line.captured("stdout", attempt.output);
                line.end_object();
            }
            line.end_list();
        }
        with_round(line).write_to(out_);
    }

    void run_end(const RunTotals& totals) override {
        JsonLine line;
        line.text("type", "suite")
            .text("event", totals.all_passed() ? "ok" : "failed")
            .number("passed", totals.passed)
            .number("failed", totals.failed);
        // Of the passed; only in a run that had any.
        if (totals.flaky != 0) line.number("flaky", totals.flaky);
        line.number("ignored", totals.ignored)
            .number("measured", totals.measured)
            .number("filtered_out", totals.filtered_out)
            .seconds("exec_time", totals.elapsed)
            .write_to(out_);
    }

    void listing_start() override {
        JsonLine().text("type", "suite").text("event", "discovery").write_to(out_);
    }

    void listed_check(const CheckDescriptor& check, std::string_view kind) override {
        JsonLine line;
        line.text("type", kind)
            .text("event", "discovered")
            .text("name", check.name)
            .flag("ignore", check.ignore)
            .text("ignore_message", check.ignore_message.value_or(""))
            .text("source_path", check.site.source_path)
            .number("start_line", check.site.start_line)
            .number("start_col", check.site.start_col)
            .number("end_line", check.site.end_line)
            .number("end_col", check.site.end_col);
        // A table's row names the check it belongs to, for tools that group rows.
        if (!check.table.empty()) line.text("base", check.table);
        // The settings it registered with, each only when given.
        if (check.timeout_seconds != 0) line.number("timeout", check.timeout_seconds);
        if (check.retries) line.number("retries", *check.retries);
        if (!check.group.empty())
            line.text("group", check.group).number("group_limit", check.group_limit);
        if (check.threads != 1) line.number("threads", check.threads);
        line.write_to(out_);
    }

    // Ignored checks are not added to "total", which is only tests plus benchmarks.
    void listing_end(const ListingCounts& counts) override {
        JsonLine()
            .text("type", "suite")
            .text("event", "completed")
            .number("tests", counts.tests)
            .number("benchmarks", counts.benchmarks)
            .number("total", counts.tests + counts.benchmarks)
            .number("ignored", counts.ignored)
            .write_to(out_);
    }

private:
    // In a repeated run every event of a check says its round, last.
    JsonLine& with_round(JsonLine& line) const {
        if (round_ != 0) line.number("round", round_);
        return line;
    }

    static std::string_view event_word(const CheckOutcome& outcome) {
        // With no default case, a compiler can warn when a new result class is not handled; the
        // return after the switch covers the failing ones.
        switch (outcome.result) {
            case ResultClass::Ok:
                return "ok";
            case ResultClass::Ignored:
                return "ignored";
            case ResultClass::Failed:
            case ResultClass::FailedWithNote:
            case ResultClass::TimedOut:
            case ResultClass::Measured:  // written as a bench event instead
                break;
        }
        return "failed";
    }

    OutputStream& out_;
    const RunConfig& config_;
    std::size_t round_ = 0;  // 0: the run is not repeated
};

}  // namespace

std::unique_ptr<ReportWriter> make_json_writer(OutputStream& out, const RunConfig& config) {
    return std::make_unique<JsonWriter>(out, config);
}

}  // namespace talvo_runner::report
