// The command line and the environment settings together, as the runner
// reads them before a run: parse_options, then the thread-count setting.
//
// Input: one byte whose bits say which settings are set, then NUL-separated
// fields: first the values of the set settings in SETTINGS order, then the
// arguments. Arguments that are not valid UTF-8 never reach the parser (the
// entry rejects them first), so such inputs are skipped.
//
// A bad setting raises talvo_base::Failure by design; anything else (a crash,
// a hang, a sanitizer report, a broken invariant) is a finding.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/options.hpp"
#include "config/settings.hpp"
#include "support/utf8.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_base/output.hpp"

namespace {

using namespace talvo_runner;

constexpr std::array<std::string_view, 8> SETTINGS = {
    THREADS_SETTING.name,          NOCAPTURE_SETTING.name,    EXPERIMENTAL_SETTING.name,
    SHUFFLE_SETTING.name,          SHUFFLE_SEED_SETTING.name, TIME_UNIT_SETTING.name,
    TIME_INTEGRATION_SETTING.name, TIME_DOCTEST_SETTING.name,
};

void require(bool condition) {
    if (!condition) std::abort();
}

bool holds(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

void check_options(const RunOptions& options, const std::vector<std::string>& args) {
    require(!options.thread_count || *options.thread_count > 0);
    for (const std::string& filter : options.filters) require(holds(args, filter));
    if (options.time) {
        for (const TimeThreshold& threshold :
             {options.time->unit, options.time->integration, options.time->doc_example}) {
            require(threshold.warn <= threshold.critical);
            require(threshold.warn.count() >= 0);
        }
    }
    if (options.shuffle_seed) require(options.shuffle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Failure reports land here instead of on standard error.
    static const bool quiet = [] {
        static talvo_base::CaptureBuffer buffer;
        talvo_base::set_thread_capture(&buffer);
        return true;
    }();
    (void)quiet;

    const unsigned mask = data[0];
    std::vector<std::string> fields;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    while (true) {
        const std::size_t cut = rest.find('\0');
        fields.emplace_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }

    std::array<std::optional<std::string>, SETTINGS.size()> values;
    std::size_t next = 0;
    for (std::size_t i = 0; i < SETTINGS.size() && next < fields.size(); ++i) {
        if ((mask >> i & 1u) != 0) values[i] = fields[next++];
    }
    std::vector<std::string> args{"fuzz"};
    for (; next < fields.size(); ++next) {
        if (!is_valid_utf8(fields[next])) return 0;
        args.push_back(fields[next]);
    }
    const Environment environment = [&](std::string_view name) -> std::optional<std::string> {
        for (std::size_t i = 0; i < SETTINGS.size(); ++i) {
            if (SETTINGS[i] == name) return values[i];
        }
        return std::nullopt;
    };

    const Settings settings(environment);
    try {
        auto parsed = parse_options(args, settings);
        if (!parsed) {
            require(!parsed.error().empty() && is_valid_utf8(parsed.error()));
        } else if (auto* help = std::get_if<HelpRequest>(&*parsed)) {
            require(help->text.starts_with("Usage: fuzz [OPTIONS] [FILTERS...]\n"));
        } else {
            const RunOptions& options = std::get<RunOptions>(*parsed);
            check_options(options, args);
            if (auto count = settings.get(THREADS_SETTING); !count) {
                require(!count.error().empty() && is_valid_utf8(count.error()));
            } else {
                require(!*count || **count > 0);
            }
        }
    } catch (const talvo_base::Failure& failure) {
        require(!failure.message.empty() && is_valid_utf8(failure.message));
    }
    (void)talvo_base::thread_capture()->take();
    return 0;
}
