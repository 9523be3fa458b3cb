// Colour for report words, from the terminal description named by TERM.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/io.hpp"

namespace talvo_runner {

enum class Colour { Red = 1, Green = 2, Yellow = 3 };

// The escape sequences of one terminal description. A colour the terminal
// cannot show has no sequence, and its words stay plain.
class Palette {
public:
    // Looks up the description of $TERM; none when there is no description.
    static std::optional<Palette> from_terminal();

    // Writes `word` in `colour`.
    void paint(OutputStream& out, Colour colour, std::string_view word) const;

private:
    std::optional<std::string> colours_[4];
    std::string reset_;
};

// Writes `word`, coloured when a palette is given.
inline void write_coloured(OutputStream& out, const Palette* palette, Colour colour,
                           std::string_view word) {
    if (palette != nullptr) {
        palette->paint(out, colour, word);
    } else {
        out << word;
    }
}

}  // namespace talvo_runner
