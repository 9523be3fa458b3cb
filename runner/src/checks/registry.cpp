// The process's registry of checks: descriptors collected while static
// objects are initialised, then sorted once and fixed.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/registry_storage.hpp"
#include "process/end.hpp"
#include "talvo_base/output.hpp"
#include "talvo_runner/descriptor.hpp"

// Defined by a sanitizer runtime with a leak checker, when one is linked in.
extern "C" void __lsan_register_root_region(const void* start, std::size_t bytes)
    __attribute__((weak));
extern "C" void __lsan_ignore_object(const void* start) __attribute__((weak));

namespace talvo_runner {
namespace {

// Anonymous memory of its own; a refusal ends the process, as the heap's would.
void* map_or_end(std::size_t bytes) {
    void* mapped =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
        // What only a descriptor points at (a name made on the heap) is no leak.
        if (__lsan_register_root_region != nullptr) __lsan_register_root_region(mapped, bytes);
        return mapped;
    }
    (void)talvo_base::write_all(talvo_base::stderr_descriptor(),
                                "error: no memory for the registry of checks\n");
    process::end(process::FAILED_STATUS);
}

struct Mapping {
    void* start;
    std::size_t bytes;
};

// Descriptors in blocks that never move, each its own mapping.
class Blocks {
public:
    static constexpr std::size_t PER_BLOCK = 4096;

    void push_back(const CheckDescriptor& check) {
        if (size_ % PER_BLOCK == 0) {
            void* block = map_or_end(PER_BLOCK * sizeof(CheckDescriptor));
            mappings_.push_back({block, PER_BLOCK * sizeof(CheckDescriptor)});
        }
        auto* block = static_cast<CheckDescriptor*>(mappings_.back().start);
        new (block + size_ % PER_BLOCK) CheckDescriptor(check);
        ++size_;
    }

    std::size_t size() const { return size_; }

    const CheckDescriptor& operator[](std::size_t index) const {
        return static_cast<const CheckDescriptor*>(
            mappings_[index / PER_BLOCK].start)[index % PER_BLOCK];
    }

    const std::vector<Mapping>& mappings() const { return mappings_; }

private:
    std::vector<Mapping> mappings_;
    std::size_t size_ = 0;
};

struct Checks {
    std::mutex mutex;
    Blocks collected;
    std::span<const CheckDescriptor*> registry;  // sorted, in the mapping `order`
    Mapping order{nullptr, 0};
    std::optional<std::string> error;  // why the fixed registry cannot run
    bool fixed = false;
    bool left_out_of_forks = false;  // in the fork server, and so in its workers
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
    if (all.left_out_of_forks) {
        (void)talvo_base::write_all(talvo_base::stderr_descriptor(),
                                    "error: the registry of checks was asked for in an isolated "
                                    "check's process, which holds only its own check\n");
        process::end(process::FAILED_STATUS);
    }
    if (all.fixed) return all.registry;
    const std::size_t count = all.collected.size();
    if (count > 0) {
        all.order = {map_or_end(count * sizeof(const CheckDescriptor*)),
                     count * sizeof(const CheckDescriptor*)};
        all.registry = {static_cast<const CheckDescriptor**>(all.order.start), count};
        for (std::size_t i = 0; i < count; ++i) all.registry[i] = &all.collected[i];
    }
    // Stable, so that of two equal names the first registered is named first.
    std::ranges::stable_sort(all.registry, {}, &CheckDescriptor::name);
    const auto twice = std::ranges::adjacent_find(all.registry, {}, &CheckDescriptor::name);
    if (twice != all.registry.end())
        all.error = "two checks are named `" + std::string((*twice)->name) +
                    "`: " + where(**twice) + " and " + where(**(twice + 1));
    all.fixed = true;
    return all.registry;
}

std::optional<std::string> registry_error() {
    Checks& all = checks();
    const std::scoped_lock lock(all.mutex);
    return all.error;
}

void leave_registry_out_of_forks() {
    Checks& all = checks();
    const std::scoped_lock lock(all.mutex);
    // A text on the heap that only descriptors point at is still in use,
    // in a worker that has no registry to point at it.
    if (__lsan_ignore_object != nullptr) {
        for (const CheckDescriptor* check : all.registry) {
            for (std::string_view text : {check->name, check->site.source_path, check->table,
                                          check->ignore_message.value_or(std::string_view()),
                                          check->must_fail.expected_text})
                if (!text.empty()) __lsan_ignore_object(text.data());
        }
    }
    for (const Mapping& mapping : all.collected.mappings())
        (void)::madvise(mapping.start, mapping.bytes, MADV_DONTFORK);
    if (all.order.start != nullptr)
        (void)::madvise(all.order.start, all.order.bytes, MADV_DONTFORK);
    all.left_out_of_forks = true;
}

}  // namespace talvo_runner
