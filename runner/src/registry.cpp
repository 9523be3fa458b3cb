// The process's registry of checks: descriptors collected while static
// objects are initialised, then sorted once and fixed.
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "talvo_base/output.hpp"
#include "talvo_runner/descriptor.hpp"

namespace talvo_runner {
namespace {

struct Checks {
    std::mutex mutex;
    std::vector<CheckDescriptor> collected;
    std::vector<const CheckDescriptor*> registry;
    std::optional<std::string> error;  // why the fixed registry cannot run
    bool fixed = false;
};

// Never destroyed: checks may still be running while static destructors run.
Checks& checks() {
    static Checks* const instance = new Checks;
    return *instance;
}

std::string where(const CheckDescriptor& check) {
    return std::string(check.site.source_path) + ":" + std::to_string(check.site.start_line) + ":" +
           std::to_string(check.site.start_col);
}

}  // namespace

void register_check(const CheckDescriptor& check) {
    Checks& all = checks();
    const std::scoped_lock lock(all.mutex);
    if (all.fixed) {
        // The registry is in the runner's hands, which may be running checks
        // on other threads already: there is no caller left to tell.
        const std::string message =
            "error: check `" + std::string(check.name) + "` (" + where(check) +
            ") was registered after the registry was handed to the runner\n";
        (void)talvo_base::write_all(talvo_base::stderr_descriptor(), message);
        process::end(process::FAILED_STATUS);
    }
    all.collected.push_back(check);
}

Registry registered_checks() {
    Checks& all = checks();
    const std::scoped_lock lock(all.mutex);
    if (all.fixed) return all.registry;
    // Stable, so that of two equal names the first registered is named first.
    std::ranges::stable_sort(all.collected, {}, &CheckDescriptor::name);
    const auto twice = std::ranges::adjacent_find(all.collected, {}, &CheckDescriptor::name);
    if (twice != all.collected.end())
        all.error = "two checks are named `" + std::string(twice->name) + "`: " + where(*twice) +
                    " and " + where(*(twice + 1));
    all.registry.reserve(all.collected.size());
    for (const CheckDescriptor& check : all.collected) all.registry.push_back(&check);
    all.fixed = true;
    return all.registry;
}

std::optional<std::string> registry_error() {
    Checks& all = checks();
    const std::scoped_lock lock(all.mutex);
    return all.error;
}

}  // namespace talvo_runner
