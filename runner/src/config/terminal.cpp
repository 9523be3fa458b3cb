/*
 * Reads colour sequences from the terminfo database and puts them around words. from_terminal
 * loads the library on first use, fills a Palette for the terminal on standard output and releases
 * the terminal entry; paint needs only the Palette. Without the library or a terminal description
 * there is no Palette, and a colour without a code is painted as the plain word.
 */
#include "config/terminal.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>

#include "talvo_base/output.hpp"

namespace talvo_runner {
namespace {

// The terminfo library is loaded only by a run that colours its output:
// linked, it would cost every start-up its loading and relocation.
struct Terminfo {
    int (*setupterm)(const char*, int, int*);
    char* (*tigetstr)(const char*);
    int (*tigetnum)(const char*);
    char* (*tiparm)(const char*, ...);
    void* (*set_curterm)(void*);
    int (*del_curterm)(void*);
};

template <class Function>
bool bind(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// Stays loaded for the rest of the process once found.
const Terminfo* load_terminfo() {
    // A function-local static makes the search run once, even when threads race to the first call,
    // and remembers a failed search as well.
    static const std::optional<Terminfo> loaded = []() -> std::optional<Terminfo> {
        // Where the functions live: their own library where ncurses splits it off.
        for (const char* soname : {"libtinfo.so.6", "libncursesw.so.6", "libncurses.so.6"}) {
            void* library = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
            if (library == nullptr) continue;
            Terminfo functions{};
            if (bind(library, "setupterm", functions.setupterm) &&
                bind(library, "tigetstr", functions.tigetstr) &&
                bind(library, "tigetnum", functions.tigetnum) &&
                bind(library, "tiparm", functions.tiparm) &&
                bind(library, "set_curterm", functions.set_curterm) &&
                bind(library, "del_curterm", functions.del_curterm))
                return functions;
            ::dlclose(library);
        }
        return std::nullopt;
    }();
    return loaded ? &*loaded : nullptr;
}

constexpr int TERMINFO_OK = 0;

}  // namespace

std::optional<Palette> Palette::from_terminal() {
    const Terminfo* terminfo = load_terminfo();
    if (terminfo == nullptr) return std::nullopt;
    int status = 0;
    // The null name means the one in TERM. Passing &status matters: with a null pointer there,
    // setupterm prints an error and exits the process.
    if (terminfo->setupterm(nullptr, talvo_base::stdout_descriptor(), &status) != TERMINFO_OK)
        return std::nullopt;
    Palette palette;
    char* setaf = terminfo->tigetstr("setaf");
    char* sgr0 = terminfo->tigetstr("sgr0");
    const int count = terminfo->tigetnum("colors");
    // Absent: null; not a string capability: (char*)-1.
    const auto present = [](const char* value) {
        return value != nullptr && reinterpret_cast<std::intptr_t>(value) != -1;
    };
    const bool usable = present(setaf) && present(sgr0);
    if (usable) {
        palette.reset_ = sgr0;
        for (int number = 1; number <= 3; ++number) {
            // A terminal with 2 colours numbers them 0 and 1, so 2 and 3 are skipped. A missing
            // `colors` capability gives a negative count, which skips them all.
            if (number >= count) continue;
            if (char* code = terminfo->tiparm(setaf, number)) palette.colours_[number] = code;
        }
    }
    // set_curterm detaches the current entry and returns it for del_curterm to free. This also
    // runs when the capabilities were unusable.
    terminfo->del_curterm(terminfo->set_curterm(nullptr));
    return palette;
}

void Palette::paint(OutputStream& out, Colour colour, std::string_view word) const {
    // The enumerator's value is the index here and the colour number from_terminal passes to
    // setaf, so renumbering Colour changes what is shown.
    const auto& code = colours_[static_cast<int>(colour)];
    if (!code) {
        out << word;
        return;
    }
    out << *code << word << reset_;
}

}  // namespace talvo_runner
