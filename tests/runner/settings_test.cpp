// The settings' one reader: what an absent, a non-UTF-8 and a set value
// give for each declaration, the messages the kinds they share give under
// each setting's name, and the option that stands in for a setting.
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <limits.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/option_table.hpp"
#include "talvo_base/failure.hpp"

namespace talvo_runner {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// Settings over `variables` that note each name looked up in `looked_up`.
Settings over(Variables variables, std::vector<std::string>* looked_up = nullptr) {
    // The map moves into the lookup, so the Settings needs nothing more from it, but `looked_up`
    // is kept as a plain pointer and has to outlive the Settings.
    return Settings([variables = std::move(variables), looked_up](std::string_view name) {
        // Noted before the search, so names that are absent are logged too.
        if (looked_up != nullptr) looked_up->emplace_back(name);
        auto found = variables.find(name);
        // An absent name gives nullopt and an empty value gives an empty string. The two must stay
        // apart: an empty TEST_PREMATURE_EXIT_FILE is an error, not an unset path.
        return found == variables.end() ? std::nullopt : std::optional(found->second);
    });
}

// What `get` gives for the setting named `name`, as text whatever its type.
std::string read(std::string_view name, const Settings& settings) {
    // Generic in both arguments, as each declaration's `get` gives its own type and the caller
    // passes the `show` that fits it. The prefix keeps an error's message apart from a value.
    const auto shown = [](const auto& read, auto show) -> std::string {
        return read ? show(*read) : "error: " + read.error();
    };
    const auto count = [](const std::optional<std::size_t>& value) {
        return value ? std::to_string(*value) : std::string("unset");
    };
    // The brackets keep an empty path, shown as `[]`, from being mistaken for an unset one.
    const auto path = [](const std::optional<std::string>& value) {
        return value ? "[" + *value + "]" : std::string("unset");
    };
    const auto flag = [](bool value) { return std::string(value ? "yes" : "no"); };
    const auto number = [](std::size_t value) { return std::to_string(value); };
    const auto same = [](const std::string& value) { return value; };
    const auto rounds = [](const Repeat& value) {
        return std::to_string(value.rounds) + (value.until_fail ? " until a failure" : "");
    };
    // Compared one by one because the declarations differ in type, and so does what `get` returns.
    // A setting new to the rows below needs a branch here too.
    if (name == THREADS_SETTING.name) return shown(settings.get(THREADS_SETTING), count);
    if (name == TOTAL_SHARDS_SETTING.name) return shown(settings.get(TOTAL_SHARDS_SETTING), count);
    if (name == NOCAPTURE_SETTING.name) return shown(settings.get(NOCAPTURE_SETTING), flag);
    if (name == SHUFFLE_SETTING.name) return shown(settings.get(SHUFFLE_SETTING), flag);
    if (name == MIN_STACK_SETTING.name) return shown(settings.get(MIN_STACK_SETTING), number);
    if (name == REPEAT_SETTING.name) return shown(settings.get(REPEAT_SETTING), rounds);
    const auto status = [](const std::optional<int>& value) {
        return value ? std::to_string(*value) : std::string("unset");
    };
    if (name == RETRIES_SETTING.name) return shown(settings.get(RETRIES_SETTING), number);
    if (name == SKIP_STATUS_SETTING.name) return shown(settings.get(SKIP_STATUS_SETTING), status);
    if (name == TEST_FILTER_SETTING.name) return shown(settings.get(TEST_FILTER_SETTING), path);
    for (const auto* flag_setting : {&TEST_FAIL_FAST_SETTING, &FLAKY_FAILS_SETTING}) {
        if (name == flag_setting->name) return shown(settings.get(*flag_setting), flag);
    }
    if (name == TEMPORARY_DIRECTORY_SETTING.name)
        return shown(settings.get(TEMPORARY_DIRECTORY_SETTING), same);
    for (const auto* file :
         {&XML_OUTPUT_FILE_SETTING, &SHARD_STATUS_FILE_SETTING, &PREMATURE_EXIT_FILE_SETTING}) {
        if (name == file->name) return shown(settings.get(*file), path);
    }
    // ADD_FAILURE and not FAIL: FAIL returns without a value, which does not compile in a function
    // that returns a string.
    ADD_FAILURE() << "no reader for " << name;
    return {};
}

TEST(Settings, AbsentInvalidAndSetValuesOfEachKind) {
    const std::string bad = "1\xff";
    // The byte 0xff cannot occur in UTF-8. An error message shows the replacement character
    // U+FFFD, these three bytes, in its place, while a file path keeps the byte itself.
    const std::string replaced = "1\xef\xbf\xbd";
    // The same bad bytes give `no` for NOCAPTURE_SETTING, where they count as unset, and `yes` for
    // SHUFFLE_SETTING, where they count as set. A stack size of 1 is raised to PTHREAD_STACK_MIN,
    // not refused. For the skip status 255 is the last good number, and 101 is refused although it
    // lies in the range.
    const struct {
        std::string_view name;
        std::optional<std::string> value;  // none: the setting is absent
        std::string expected;
    } rows[] = {
        // Absent: the declaration's value for unset.
        {THREADS_SETTING.name, std::nullopt, "unset"},
        {MIN_STACK_SETTING.name, std::nullopt, "2097152"},
        {TEMPORARY_DIRECTORY_SETTING.name, std::nullopt, "/tmp"},
        {REPEAT_SETTING.name, std::nullopt, "1"},
        // A UTF-8 setting with other bytes is unset; any other is read as it is.
        {THREADS_SETTING.name, bad, "unset"},
        {NOCAPTURE_SETTING.name, bad, "no"},
        {SHUFFLE_SETTING.name, bad, "yes"},
        {TOTAL_SHARDS_SETTING.name, bad,
         "error: TEST_TOTAL_SHARDS is `" + replaced + "`, should be a positive integer."},
        {XML_OUTPUT_FILE_SETTING.name, bad, "[" + bad + "]"},
        // One kind, one message, each under its own setting's name.
        {THREADS_SETTING.name, "0",
         "error: TALVO_TEST_THREADS is `0`, should be a positive integer."},
        {TOTAL_SHARDS_SETTING.name, "0",
         "error: TEST_TOTAL_SHARDS is `0`, should be a positive integer."},
        {THREADS_SETTING.name, "+12", "12"},
        {PREMATURE_EXIT_FILE_SETTING.name, "",
         "error: TEST_PREMATURE_EXIT_FILE is empty, should be a file path."},
        {SHARD_STATUS_FILE_SETTING.name, "",
         "error: TEST_SHARD_STATUS_FILE is empty, should be a file path."},
        {NOCAPTURE_SETTING.name, "0", "no"},
        {NOCAPTURE_SETTING.name, "", "yes"},
        {REPEAT_SETTING.name, "until-fail:3", "3 until a failure"},
        {REPEAT_SETTING.name, "until-fail:0",
         "error: TALVO_TEST_REPEAT is `until-fail:0`, should be a positive integer or "
         "`until-fail:` and a positive integer."},
        // Values a setting falls back from without an error.
        {MIN_STACK_SETTING.name, "1", std::to_string(PTHREAD_STACK_MIN)},
        {MIN_STACK_SETTING.name, "2M", "2097152"},
        {TEMPORARY_DIRECTORY_SETTING.name, "", "/tmp"},
        // Retries, the skip status and the engines' test bridge.
        {RETRIES_SETTING.name, std::nullopt, "0"},
        {RETRIES_SETTING.name, "0", "0"},
        {RETRIES_SETTING.name, "2", "2"},
        {RETRIES_SETTING.name, "x", "error: TALVO_TEST_RETRIES is `x`, should be a number."},
        {FLAKY_FAILS_SETTING.name, std::nullopt, "no"},
        {FLAKY_FAILS_SETTING.name, "1", "yes"},
        {SKIP_STATUS_SETTING.name, std::nullopt, "unset"},
        {SKIP_STATUS_SETTING.name, "77", "77"},
        {SKIP_STATUS_SETTING.name, "255", "255"},
        {SKIP_STATUS_SETTING.name, "101",
         "error: TALVO_TEST_SKIP_STATUS is `101`, should be a number from 1 to 255 other than "
         "101."},
        {SKIP_STATUS_SETTING.name, "256",
         "error: TALVO_TEST_SKIP_STATUS is `256`, should be a number from 1 to 255 other than "
         "101."},
        {TEST_FILTER_SETTING.name, "", "unset"},
        {TEST_FILTER_SETTING.name, bad, "[" + bad + "]"},
        {TEST_FAIL_FAST_SETTING.name, "1", "yes"},
        {TEST_FAIL_FAST_SETTING.name, "0", "no"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + "=" + row.value.value_or("(absent)"));
        Variables variables;
        // Only a row with a value adds a variable, so nullopt tests an absent setting and "" one
        // that is set but empty.
        if (row.value) variables.emplace(row.name, *row.value);
        EXPECT_EQ(read(row.name, over(variables)), row.expected);
    }
}

TEST(Settings, ChecksTemporaryDirectoriesGoUnderTestTmpdirElseTmpdir) {
    // TEST_TMPDIR comes first, then TMPDIR, then `/tmp`, and an empty variable is passed over like
    // an absent one: with TEST_TMPDIR empty and TMPDIR `/t` the result is `/t`.
    const struct {
        Variables variables;
        std::string expected;
    } rows[] = {
        {{}, "/tmp"},
        {{{"TMPDIR", "/t"}}, "/t"},
        {{{"TMPDIR", "/t"}, {"TEST_TMPDIR", "/bazel"}}, "/bazel"},
        {{{"TMPDIR", "/t"}, {"TEST_TMPDIR", ""}}, "/t"},
        {{{"TMPDIR", ""}, {"TEST_TMPDIR", ""}}, "/tmp"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(over(row.variables).temp_root(), row.expected);
    }
}

TEST(Settings, TheShardIsBothCountsTogether) {
    // One variable alone leaves the shard unset, and its value is not even judged: `x` raises no
    // error. With both set, `+3` is taken as 3, so the index may be 0 to 2 and 3 is refused; the
    // message repeats the count as it was written, `+3`.
    const struct {
        Variables variables;
        std::string expected;
    } rows[] = {
        {{{"TEST_TOTAL_SHARDS", "x"}}, "unset"},
        {{{"TEST_SHARD_INDEX", "x"}}, "unset"},
        {{{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "2"}}, "2 of 3"},
        // The count is read first; the index is measured against it.
        {{{"TEST_TOTAL_SHARDS", "0"}, {"TEST_SHARD_INDEX", "x"}},
         "TEST_TOTAL_SHARDS is `0`, should be a positive integer."},
        {{{"TEST_TOTAL_SHARDS", "+3"}, {"TEST_SHARD_INDEX", "3"}},
         "TEST_SHARD_INDEX is `3`, should be a number below TEST_TOTAL_SHARDS (+3)."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        auto shard = over(row.variables).shard();
        // There are three outcomes: an error, no shard, or a shard. The error is tested first
        // because `*shard` may be read only when there is a value.
        const std::string got =
            !shard   ? shard.error()
            : *shard ? std::to_string((*shard)->index) + " of " + std::to_string((*shard)->total)
                     : "unset";
        EXPECT_EQ(got, row.expected);
    }
}

// A given option is the value, and its setting is not even looked up; else
// the setting's value, or its bad value's failure.
TEST(OptionElse, TheOptionWinsOverItsSetting) {
    // `many` is not a count, so any attempt to use it fails. The first call below can give 3 only
    // by leaving the setting alone.
    const Variables bad = {{"TALVO_TEST_THREADS", "many"}};
    std::vector<std::string> looked_up;
    const Settings settings = over(bad, &looked_up);
    EXPECT_EQ(option_else(std::optional<std::size_t>(3), settings, THREADS_SETTING), 3U);
    EXPECT_TRUE(looked_up.empty());

    // These calls use Settings of their own without a log, so they add nothing to `looked_up`,
    // which is checked again at the end.
    EXPECT_EQ(option_else(std::optional<std::size_t>(), over({{"TALVO_TEST_THREADS", "5"}}),
                          THREADS_SETTING),
              5U);
    // Option and setting disagree on purpose: the given `true` beats the setting's `0`, and
    // without an option the same `0` gives false.
    EXPECT_TRUE(option_else(std::optional<bool>(true), over({{"TALVO_TEST_NOCAPTURE", "0"}}),
                            NOCAPTURE_SETTING));
    EXPECT_FALSE(option_else(std::optional<bool>(), over({{"TALVO_TEST_NOCAPTURE", "0"}}),
                             NOCAPTURE_SETTING));
    try {
        (void)option_else(std::optional<std::size_t>(), settings, THREADS_SETTING);
        // Reached only when nothing was thrown; without it, a bad value let through would pass
        // unnoticed.
        ADD_FAILURE() << "no failure raised";
    } catch (const talvo_base::Failure& failure) {
        EXPECT_EQ(failure.message, "TALVO_TEST_THREADS is `many`, should be a positive integer.");
    }
    // One entry in all: the first call added none, and the failing one looked the name up just
    // once.
    EXPECT_EQ(looked_up, std::vector<std::string>{"TALVO_TEST_THREADS"});
}

// The option a declaration names is one the command line has.
TEST(OptionElse, EachStandInNamesAnOption) {
    for (std::string_view option : {THREADS_SETTING.option, NOCAPTURE_SETTING.option,
                                    SHUFFLE_SETTING.option, SHUFFLE_SEED_SETTING.option}) {
        SCOPED_TRACE(option);
        EXPECT_FALSE(option.empty());
        // A hidden entry does not count as a match, so a declaration has to name an option that is
        // not hidden.
        EXPECT_TRUE(std::ranges::any_of(option_table::OPTIONS, [&](const auto& entry) {
            return !entry.hidden && entry.name == option;
        }));
    }
}

}  // namespace
}  // namespace talvo_runner
