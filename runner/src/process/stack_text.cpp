// The text of stacks taken by process/stacks.cpp, in normal context: the
// checks of a worker's dump, the mapping of its addresses into this
// process, and the symbolised form of failure reports' backtraces.
#include <link.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "process/stacks.hpp"
#include "talvo_base/failure.hpp"

namespace talvo_runner::process {
namespace {

std::string_view heading(StacksMoment moment) {
    return moment == StacksMoment::Stop ? "when the run was asked to stop"
                                        : "when the time limit passed";
}

// The innermost frames that belong to the signal's delivery, when the
// stack does not say where the thread was interrupted: the runner's
// handler, a sanitizer runtime's delivery, the unwinder, the trampoline,
// and frames no symbol names.
bool delivery_frame(std::string_view function) {
    return function.empty() || function.starts_with("talvo_runner::process::") ||
           function.starts_with("__tsan") || function.starts_with("__sanitizer") ||
           function.starts_with("_Unwind") || function == "__restore_rt";
}

struct Module {
    std::string path;
    std::uintptr_t base;
};

// This process's modules, as the dynamic linker names them (the program: "").
std::vector<Module> own_modules() {
    std::vector<Module> modules;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            static_cast<std::vector<Module>*>(data)->push_back(
                {info->dlpi_name != nullptr ? info->dlpi_name : "", info->dlpi_addr});
            return 0;
        },
        &modules);
    return modules;
}

// The dump's checks: every count and size within its field, every module
// index one of its modules.
bool well_formed(const StackDump& dump) {
    if (dump.magic != DUMP_MAGIC || dump.version != DUMP_VERSION ||
        (dump.moment != static_cast<std::uint8_t>(StacksMoment::TimeLimit) &&
         dump.moment != static_cast<std::uint8_t>(StacksMoment::Stop)) ||
        dump.threads > DUMP_THREADS || dump.modules > DUMP_MODULES)
        return false;
    for (std::size_t m = 0; m < dump.modules; ++m)
        if (dump.module[m].path_size >= DUMP_PATH) return false;
    for (std::size_t t = 0; t < dump.threads; ++t) {
        const DumpedThread& thread = dump.thread[t];
        if (thread.answered > 1 || thread.exact > 1 || thread.name_size > DUMP_NAME ||
            thread.frames > DUMP_FRAMES)
            return false;
        for (std::size_t f = 0; f < thread.frames; ++f)
            if (thread.modules[f] != NO_MODULE && thread.modules[f] >= dump.modules) return false;
    }
    return true;
}

}  // namespace

std::string describe_stacks(const StackDump& dump, StacksMoment moment, bool from_worker) {
    // Each of the worker's modules at its load address here, if loaded here.
    std::vector<std::optional<std::uintptr_t>> here(dump.modules);
    if (from_worker) {
        const std::vector<Module> modules = own_modules();
        for (std::size_t m = 0; m < dump.modules; ++m) {
            const std::string_view path(dump.module[m].path, dump.module[m].path_size);
            const auto found = std::ranges::find(modules, path, &Module::path);
            if (found != modules.end()) here[m] = found->base;
        }
    }
    const talvo_base::BacktraceStyle style =
        talvo_base::backtrace_style() == talvo_base::BacktraceStyle::Full
            ? talvo_base::BacktraceStyle::Full
            : talvo_base::BacktraceStyle::Short;
    std::string text;
    for (std::size_t t = 0; t < dump.threads; ++t) {
        const DumpedThread& thread = dump.thread[t];
        if (thread.answered == 0) {
            text += "\nthread ";
            text += std::to_string(thread.tid);
            text += " could not be reached\n";
            continue;
        }
        text += "\nthread '";
        text.append(thread.name, thread.name_size);
        text += "' (";
        text += std::to_string(thread.tid);
        text += ") ";
        text += heading(moment);
        text += ":\n";
        std::vector<std::uintptr_t> pcs(thread.pcs, thread.pcs + thread.frames);
        if (from_worker) {
            for (std::size_t f = 0; f < pcs.size(); ++f) {
                const std::uint8_t m = thread.modules[f];
                pcs[f] = m != NO_MODULE && here[m] ? pcs[f] - dump.module[m].base + *here[m]
                                                   : 0;  // in nothing loaded here: unknown
            }
        }
        talvo_base::append_backtrace_of(text, pcs, style,
                                        thread.exact != 0 ? nullptr : delivery_frame);
    }
    if (dump.not_listed != 0) {
        text += '\n';
        text += std::to_string(dump.not_listed);
        text += " more threads not shown\n";
    }
    return text;
}

std::string worker_stacks(std::string_view bytes, StacksMoment asked) {
    std::string none = "\nno thread of the worker could be reached ";
    none += heading(asked);
    none += '\n';
    StackDump dump{};
    if (bytes.size() < sizeof dump) return none;
    std::memcpy(&dump, bytes.data(), sizeof dump);
    if (dump.magic == 0) return none;
    if (!well_formed(dump)) return "\nthe worker's stacks are not a record this runner writes\n";
    return describe_stacks(dump, static_cast<StacksMoment>(dump.moment), /*from_worker=*/true);
}

}  // namespace talvo_runner::process
