/*
 * Asks the terminfo entry of the terminal on standard output for its colour sequences, and wraps
 * words in them when painting. A colour the terminal lacks stays unset, and paint then writes the
 * bare word.
 */
#include "terminal.hpp"

#include <unistd.h>

// term.h defines many lower-case macros; keep it last and in this file alone.
#include <curses.h>
#include <term.h>

namespace talvo_runner {

std::optional<Palette> Palette::from_terminal() {
    int status = 0;
    // Passing `status` makes setupterm return an error; with a null pointer it would print a
    // message and exit the process.
    if (setupterm(nullptr, STDOUT_FILENO, &status) != OK) return std::nullopt;
    Palette palette;
    char* setaf = tigetstr(const_cast<char*>("setaf"));
    char* sgr0 = tigetstr(const_cast<char*>("sgr0"));
    const int count = tigetnum(const_cast<char*>("colors"));
    // tigetstr has two failure values: null for an absent capability, -1 for a name that is no
    // string capability.
    const bool usable = setaf != nullptr && setaf != reinterpret_cast<char*>(-1) &&
                        sgr0 != nullptr && sgr0 != reinterpret_cast<char*>(-1);
    if (usable) {
        palette.reset_ = sgr0;
        for (int number = 1; number <= 3; ++number) {
            if (number >= count) continue;
            if (char* code = tiparm(setaf, number)) palette.colours_[number] = code;
        }
    }
    del_curterm(cur_term);
    return palette;
}

void Palette::paint(OutputStream& out, Colour colour, std::string_view word) const {
    const auto& code = colours_[static_cast<int>(colour)];
    if (!code) {
        out << word;
        return;
    }
    out << *code << word << reset_;
}

}  // namespace talvo_runner
