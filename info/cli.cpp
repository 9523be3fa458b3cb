/*
 * Turns a command line into one query on the tile grid or the memory layout and writes the answer
 * to standard output or a file. run() builds the parser from the COMMANDS table, notes the
 * command's name, parses, refuses the command's left-over arguments and passes the filled
 * CommandLine to execute(), which calls the table entry's run function with a Context. Option
 * values stay text until that function checks them. A failed check throws BadInput, which run()
 * catches and reports with the help to consult. Failed writes arrive as WriteError and have their
 * own exit code, except for a closed pipe.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "map.hpp"
#include "near.hpp"
#include "numbers.hpp"
#include "quantity.hpp"
#include "records.hpp"
#include "selection.hpp"
#include "table.hpp"
#include "tile_map.hpp"
#include "values.hpp"

#ifndef TALVO_INFO_VERSION
// A build that defines this must give a string literal: describe() joins it to "talvo_info " by
// literal concatenation, which a variable would break.
#define TALVO_INFO_VERSION "unknown"
#endif

namespace talvo_info {

namespace {

// A value the parser took but the command refuses; `command` names the help to see.
struct BadInput {
    std::string message;
    // Empty when the fault belongs to no command; report() then points to the tool's own help.
    std::string command;
};

constexpr const char* NUMBERS_NOTE =
    "Numbers (tile ids, addresses, word counts) are decimal, or hexadecimal after 0x.";
constexpr const char* MEANING_NOTE =
    "Timing values are signed and have no named unit; negative values are ordinary. Rows of a "
    "table are sources, columns destinations.";
// How a command's help refers to the quantities, which the tool's help defines.
constexpr const char* QUANTITIES_REFERENCE = "The quantities are defined in 'talvo_info --help'.";
constexpr std::size_t HELP_WIDTH = 100;

// The quantities as the library defines them, one list item each: the one
// place where the help says what they are.
std::string quantities_text() {
    // The "\n  - " before each entry is the shape that wrapped() looks for, so a long description
    // continues under its first word. Changing the bullet here means changing the test there.
    std::string text = std::string("Quantities. ") + MEANING_NOTE;
    for (const Quantity& quantity : QUANTITIES) {
        text += "\n  - " + std::string(quantity.title) + " (" + std::string(quantity.name) + ", " +
                std::string(quantity.key) + "): " + std::string(quantity.description) + ".";
    }
    return text;
}

// Breaks each line of `text` longer than `width` at spaces. A continued line
// starts under the text it continues: an option's or a command's description,
// a list item's words, or the line's own indent.
std::string wrapped(std::string_view text, std::size_t width) {
    std::string result;
    while (!text.empty()) {
        // Without a newline find() gives npos, which min() turns into the length; the last line is
        // then taken whole and the remove_prefix below empties the text, which ends the loop.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string line(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
        if (line.starts_with("  - ")) {
            indent = 4;
        } else if (indent == 2) {
            // A row of a list of options or commands: a name, a gap of two or more
            // spaces, and the description.
            const std::size_t gap = line.find("  ", 2);
            // With "  tile    a tile's ids", the gap starts at index 6 and the description at 10,
            // so continued lines are indented by 10. A line without such a gap keeps its own
            // indent of 2.
            if (gap != std::string::npos) {
                indent = std::min(line.find_first_not_of(' ', gap), line.size());
            }
        }
        while (line.size() > width) {
            // A space at index `width` itself counts, because cutting there leaves exactly `width`
            // characters. For "  tile    a tile's ids and fields" at width 20 the cut is at 18,
            // giving "  tile    a tile's"; the rest, indented by 10, is cut again before "fields".
            std::size_t cut = line.rfind(' ', width);
            // A cut inside the indent would emit a blank line and rebuild the same line, so the
            // loop would never end. The next space beyond the width is taken instead, and that one
            // line runs over.
            if (cut == std::string::npos || cut <= indent) cut = line.find(' ', width);
            if (cut == std::string::npos) break;  // one word longer than the width
            const std::size_t next = line.find_first_not_of(' ', cut);
            // Drops the spaces just before the cut, so a broken line has no trailing blanks.
            result += std::string_view(line).substr(0, line.find_last_not_of(' ', cut) + 1);
            result += '\n';
            if (next == std::string::npos) {
                line.clear();
                break;
            }
            line = std::string(indent, ' ') + line.substr(next);
        }
        result += line;
        // Each line gets a newline, even a last one that had none; run() trims surplus blank lines
        // at the end of the help.
        result += '\n';
    }
    return result;
}

// What the command line asks for, as the parser fills it; values stay text
// until the command checks them.
struct CommandLine {
    // Set by run() from the first argument, not by the parser, so that errors raised during
    // parsing can already name the command.
    std::string command;
    std::vector<std::string> ids;
    std::string source;
    std::string destination;
    std::string kind;
    std::string address;
    std::string words;
    std::string tile;
    // The optional fields tell an option that was not given from one given with some value. The
    // handlers rely on this to choose defaults and to refuse options that would have no effect.
    std::optional<std::string> format;  // none: the command's default
    std::optional<std::string> output;
    std::optional<std::string> from;
    std::optional<std::string> of;
    std::optional<std::string> by;
    std::optional<std::string> top;
    std::optional<std::string> among;
    std::optional<std::string> rows;
    std::optional<std::string> cols;
    std::optional<std::string> values;
    std::optional<std::string> highlight;
    std::optional<std::string> scale;
    std::optional<std::string> label;
    std::optional<std::string> title;
    // One field serves every command that declares --physical. Sharing fields between commands
    // works because the parser asks for exactly one subcommand.
    bool physical = false;
    bool summary = false;
};

// Where a command writes, and whether that is a terminal.
struct Context {
    // Both members are references: the map and the output must outlive the Context, which
    // execute() ensures by keeping them in scope during the command.
    const TileMap& map;
    Output& out;
};

// One command: its name and help, the options it declares, the formats it
// writes (the first is the default) and what it does. The parser, the help
// and the dispatch all read this table.
struct Command {
    std::string_view name;
    std::string_view summary;
    std::string_view footer;
    // Readers stop at the first empty entry or at the array's end, so a command with five formats,
    // such as table, needs no terminator. No format may follow an empty entry.
    std::array<std::string_view, 5> formats;  // "" past the last
    bool shows_timing;                        // its help refers to the quantities
    // Called for all commands on each start, before it is known which one was asked for, so it may
    // only register options.
    void (*declare)(CLI::App&, CommandLine&);
    // Called by execute() after parsing. It reports bad values by throwing BadInput rather than by
    // a return value.
    void (*run)(const CommandLine&, Context&);
};

// --- helpers the commands share ------------------------------------------

// An option whose value is kept only when given; given twice, the last counts.
CLI::Option* add_optional(CLI::App& command, const std::string& name,
                          std::optional<std::string>& value, const std::string& description,
                          const std::string& type) {
    // The callback keeps a reference to `value`, so the CommandLine must stay in place until
    // parsing ends. TakeLast replaces CLI11's default of rejecting a repeated single-valued
    // option: "--top 5 --top 8" leaves 8.
    return command
        .add_option_function<std::string>(
            name, [&value](const std::string& given) { value = given; }, description)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->type_name(type);
}

// `auto&` lets one helper bind a single string or a vector; a vector, as for tile's TILES, takes
// one argument or more. The empty type name keeps CLI11's type label out of the help.
void add_positional(CLI::App& command, const char* name, auto& value, const std::string& help) {
    command.add_option(name, value, help)->required()->type_name("");
}

void add_physical(CLI::App& command, CommandLine& line, const char* what) {
    command.add_flag("--physical", line.physical, what);
}

// Decides how ids in the user's text are read, and in table also the order and the labels. It does
// not set the labels of a map, which have --label.
IdKind id_kind(const CommandLine& line) {
    return line.physical ? IdKind::Physical : IdKind::Logical;
}

// Turns a selection that cannot be read into BadInput, so callers hold a usable list and need no
// error branch of their own.
std::vector<Tile> selected(const TileMap& map, const CommandLine& line, const std::string& text) {
    auto tiles = select_tiles(map, text, id_kind(line));
    if (!tiles) throw BadInput{tiles.error(), line.command};
    return *tiles;
}

Tile tile_named(const TileMap& map, const CommandLine& line, const std::string& text) {
    auto tile = map.find(text, id_kind(line));
    if (!tile) throw BadInput{tile.error(), line.command};
    return *tile;
}

std::uint32_t u32_named(const CommandLine& line, const std::string& text, std::string_view what) {
    auto value = parse_u32(text, what);
    if (!value) throw BadInput{value.error(), line.command};
    return *value;
}

// A timing quantity, or with `position` also the grid distance.
TableKind kind_named(const CommandLine& line, const std::string& text, std::string_view what,
                     bool position = false) {
    // The name is looked up among all kinds first and then filtered by its `timing` flag. A known
    // kind that is no timing quantity is thus refused with the same message as an unknown word,
    // unless the caller passes `position`, as near's --by does.
    const auto kind = table_kind_named(text);
    if (!kind || (!position && !quantity_of(*kind).timing)) {
        throw BadInput{
            std::string(what) + " " + in_quotes(text) + " is not known: use time, " +
                (position ? "paired, displacement or position" : "paired or displacement"),
            line.command};
    }
    return *kind;
}

// Declared ahead because of a cycle: the format helpers look up the table, and the table points to
// the run functions that call those helpers.
const Command& command_named(std::string_view name);

// The index of --format among the command's formats; without one, 0.
std::size_t format_index(const CommandLine& line) {
    const Command& command = command_named(line.command);
    if (!line.format) return 0;
    std::string choices;
    std::size_t count = 0;
    // `count` ends as the number of formats only if none matched, which is the one case where the
    // message below needs it.
    for (std::size_t i = 0; i < command.formats.size() && !command.formats[i].empty(); ++i) {
        if (*line.format == command.formats[i]) return i;
        ++count;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // The count places the final "or": with three formats the separators are "", ", " and " or
        // ", giving "text, csv or json"; with two they give "text or json".
        choices += std::string(i == 0           ? ""
                               : i + 1 == count ? " or "
                                                : ", ") +
                   std::string(command.formats[i]);
    }
    throw BadInput{"format " + in_quotes(*line.format) + " is not known to " + line.command +
                       ": use " + choices,
                   line.command};
}

std::string_view format_of(const CommandLine& line) {
    // The result comes from the table, not from the user's text, so it views string literals that
    // stay valid for the whole run.
    return command_named(line.command).formats[format_index(line)];
}

RecordFormat record_format(const CommandLine& line) {
    const std::string_view name = format_of(line);
    // Text is the fallback, which is right only while the commands calling this list no formats
    // but text, csv and json. A new name in the table without a case here would silently come out
    // as text.
    return name == "json"  ? RecordFormat::Json
           : name == "csv" ? RecordFormat::Csv
                           : RecordFormat::Text;
}

// Refuses `option` when it would change nothing, saying why.
void refuse_ignored(const CommandLine& line, bool given, std::string_view option,
                    std::string_view why) {
    if (given) {
        throw BadInput{std::string(option) + " would be ignored: " + std::string(why),
                       line.command};
    }
}

// A signed 32-bit number: an optional minus and then a number as everywhere.
std::optional<std::int32_t> parse_signed(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::optional<std::uint64_t> magnitude = parse_number(text);
    if (!magnitude) return std::nullopt;
    // The negative side reaches one further: 2147483648 is accepted after a minus and refused
    // without one.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 31 : std::uint64_t{std::numeric_limits<std::int32_t>::max()};
    if (*magnitude > limit) return std::nullopt;
    // The magnitude is widened to a signed 64-bit value before negation, so "-2147483648" is
    // negated without overflow and then fits the 32-bit result.
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*magnitude)
                                              : static_cast<std::int64_t>(*magnitude));
}

// --- the commands ----------------------------------------------------------

void declare_tile(CLI::App& command, CommandLine& line) {
    add_positional(command, "TILES", line.ids,
                   std::string("the tiles, each a selection: ") + SELECTION_FORMS);
    add_physical(command, line, "the ids and ranges are physical tile ids");
}

void run_tile(const CommandLine& line, Context& context) {
    const RecordFormat form = record_format(line);
    std::vector<Tile> tiles;
    // Indexed by physical id whichever kind of id the user typed. A tile named by two overlapping
    // selections is listed once, at its first appearance, and the order of the arguments is
    // otherwise kept.
    std::vector<bool> seen(context.map.tile_count());
    for (const std::string& text : line.ids) {
        for (const Tile tile : selected(context.map, line, text)) {
            if (seen[tile.physical]) continue;
            seen[tile.physical] = true;
            tiles.push_back(tile);
        }
    }
    write_tiles(context.out, context.map, tiles, form);
}

void declare_time(CLI::App& command, CommandLine& line) {
    add_positional(command, "SOURCES", line.source, "the source tiles, a selection");
    add_positional(command, "DESTINATIONS", line.destination, "the destination tiles, a selection");
    add_physical(command, line, "the ids and ranges are physical tile ids");
    command.add_flag("--summary", line.summary,
                     "instead of a row per pair, each quantity's min, max and mean over the pairs");
}

void run_time(const CommandLine& line, Context& context) {
    // The format is settled and both selections are resolved before anything is written, so a bad
    // argument leaves no partial output.
    const RecordFormat form = record_format(line);
    const std::vector<Tile> sources = selected(context.map, line, line.source);
    const std::vector<Tile> destinations = selected(context.map, line, line.destination);
    if (line.summary) return write_time_summary(context.out, sources, destinations, form);
    write_times(context.out, sources, destinations, form);
}

void declare_table(CLI::App& command, CommandLine& line) {
    add_positional(command, "KIND", line.kind, KIND_CHOICES);
    add_optional(command, "--rows", line.rows, "only these sources, a selection (default all)",
                 "SEL");
    add_optional(command, "--cols", line.cols, "only these destinations, a selection (default all)",
                 "SEL");
    add_physical(command, line, "order and label rows and columns by physical id");
}

void refuse_binary_on_terminal(const CommandLine& line, const Context& context) {
    // With -o, `context.out` is the file, so only standard output is tested. Text formats don't
    // come through here.
    if (!line.output && context.out.is_terminal()) {
        throw BadInput{std::string(format_of(line)) +
                           " is binary and standard output is a terminal: write it to a file "
                           "with -o FILE or a redirect (> FILE)",
                       line.command};
    }
}

void run_table(const CommandLine& line, Context& context) {
    const TableKind kind = kind_named(line, line.kind, "table");
    const std::string_view name = format_of(line);
    // Csv is the fallback, which holds because the table entry lists only csv besides the four
    // names tested. A sixth format needs a case here and a larger `formats` array.
    const TableFormat form = name == "json"   ? TableFormat::Json
                             : name == "npy"  ? TableFormat::Npy
                             : name == "text" ? TableFormat::Text
                             : name == "npz"  ? TableFormat::Npz
                                              : TableFormat::Csv;
    const IdKind order = id_kind(line);
    // A given selection keeps its own order, while the default is every tile in order of the
    // chosen kind of id. --physical therefore affects both how --rows and --cols are read and how
    // an unrestricted table is sorted.
    const std::vector<Tile> rows =
        line.rows ? selected(context.map, line, *line.rows) : all_tiles(context.map, order);
    const std::vector<Tile> columns =
        line.cols ? selected(context.map, line, *line.cols) : all_tiles(context.map, order);
    if (form == TableFormat::Npy || form == TableFormat::Npz) {
        refuse_binary_on_terminal(line, context);
    }
    // `order` is passed even when both selections are given, because the labels also depend on the
    // kind of id.
    write_table(context.out, kind, order, rows, columns, form);
}

void declare_near(CLI::App& command, CommandLine& line) {
    add_positional(command, "TILE", line.tile, "the tile to measure from, one id");
    add_optional(command, "--by", line.by,
                 std::string("the quantity to order by: ") + NEAR_CHOICES +
                     "; displacement by magnitude (default time)",
                 "KIND");
    add_optional(command, "--top", line.top, "how many tiles to list, or all (default 10)", "N");
    add_optional(command, "--among", line.among,
                 "the candidates, a selection (default all but TILE itself)", "SEL");
    add_physical(command, line, "TILE and the selection's ids are physical tile ids");
}

void run_near(const CommandLine& line, Context& context) {
    const RecordFormat form = record_format(line);
    const Tile from = tile_named(context.map, line, line.tile);
    const TableKind kind = line.by ? kind_named(line, *line.by, "--by", true) : TableKind::Time;
    std::size_t top = 10;
    if (line.top && *line.top == "all") {
        // The tile count stands for no limit, since a list without repeats cannot be longer than
        // that.
        top = context.map.tile_count();
    } else if (line.top) {
        const auto value = parse_number(*line.top);
        // Zero is refused along with text that is no number, so `top` is at least 1 when given as
        // a number.
        if (!value || *value == 0) {
            throw BadInput{
                "--top " + in_quotes(*line.top) + " is not a count: give 1 or more, or all",
                line.command};
        }
        // The minimum is taken in 64 bits before narrowing, so a huge count cannot wrap to a small
        // one where size_t is 32 bits: "--top 5000" becomes 1472 on a map of 1472 tiles.
        top = static_cast<std::size_t>(std::min<std::uint64_t>(*value, context.map.tile_count()));
    }
    std::vector<Tile> candidates;
    if (line.among) {
        // The start tile is not removed here: if the selection names it, it is a candidate like
        // the others. Only the default list below leaves it out.
        candidates = selected(context.map, line, *line.among);
        // Ties go by id, so the candidates go in id order.
        std::ranges::sort(candidates, {}, [&](Tile tile) { return label_of(tile, id_kind(line)); });
    } else {
        for (const Tile tile : all_tiles(context.map, id_kind(line))) {
            if (tile.physical != from.physical) candidates.push_back(tile);
        }
    }
    // The temporary made by nearest() lives until write_near() returns, so whatever tiles() hands
    // out from it can be used throughout the call. Splitting the expression would need a named
    // variable for that temporary.
    write_near(context.out, kind, from, nearest(kind, from, candidates, top).tiles(), form);
}

void declare_map(CLI::App& command, CommandLine& line) {
    CLI::Option* from = add_optional(command, "--from", line.from,
                                     "colour (svg) or fill (text) each tile by its value from "
                                     "this tile, with a legend of the scale",
                                     "TILE");
    // needs() makes the parser refuse --of without --from, so run_map() reads `of` only in its
    // --from branch and has no check of its own.
    add_optional(command, "--of", line.of,
                 std::string("with --from, the quantity: ") + KIND_CHOICES + " (default time)",
                 "KIND")
        ->needs(from);
    add_optional(command, "--values", line.values,
                 "colour each tile by the user's own value: a CSV of tile,value lines (an "
                 "optional header first) or an npy of 1472 numbers indexed by tile id; values "
                 "may be fractional, as 0.468",
                 "FILE");
    add_optional(command, "--highlight", line.highlight, "outline these tiles, a selection", "SEL");
    add_optional(command, "--scale", line.scale,
                 "fixed bins from MIN to MAX, so that maps compare (svg and json); whole "
                 "numbers or fractions",
                 "MIN:MAX");
    add_optional(command, "--label", line.label,
                 "the ids the tiles show: logical (default) or physical", "IDS");
    add_optional(command, "--title", line.title, "the map's title", "TEXT");
    add_physical(command, line, "the ids of --from, --values and --highlight are physical");
}

std::optional<ScaleBounds> scale_named(const CommandLine& line) {
    if (!line.scale) return std::nullopt;
    const std::string& text = *line.scale;
    // The search starts at index 1, so a leading colon is not taken as the separator and ":5" is
    // refused. In "-100:250" the colon is found at index 4, giving -100 and 250.
    const std::size_t colon = text.find(':', text.empty() ? 0 : 1);
    // Integers as everywhere (hexadecimal too), or decimal fractions.
    const auto bound = [](std::string_view part) -> std::optional<double> {
        // Integers are tried first because this path takes hexadecimal as well. A part that fails
        // here, such as "0.5" or an integer outside 32 bits, goes on to parse_real().
        if (const auto whole = parse_signed(part)) return static_cast<double>(*whole);
        return parse_real(part);
    };
    // Each substring is a temporary that lives until bound() has returned; that is enough, because
    // the result is a number and no view of the text.
    const auto low = colon == std::string::npos ? std::nullopt : bound(text.substr(0, colon));
    const auto high = colon == std::string::npos ? std::nullopt : bound(text.substr(colon + 1));
    // Equal bounds pass: "5:5" is accepted, "6:5" is not.
    if (!low || !high || *low > *high) {
        throw BadInput{"--scale " + in_quotes(text) +
                           " is not a scale: give MIN:MAX, two numbers with MIN <= MAX",
                       line.command};
    }
    return ScaleBounds{*low, *high};
}

void run_map(const CommandLine& line, Context& context) {
    const std::string_view name = format_of(line);
    const MapFormat form = name == "json"  ? MapFormat::Json
                           : name == "svg" ? MapFormat::Svg
                                           : MapFormat::Text;
    // These checks come before --values is read or a tile looked up, so a contradictory command
    // line is refused first. Their order decides which message appears when several apply.
    refuse_ignored(line, line.from && line.values, "--from",
                   "--values gives the values of this map; use one of them");
    refuse_ignored(line, line.physical && !line.from && !line.values && !line.highlight,
                   "--physical", "it applies to the ids of --from, --values and --highlight");
    refuse_ignored(line, line.scale && !line.from && !line.values, "--scale",
                   "it sets the bins of a map with --from or --values");
    // Text is map's default format, so "map --from 5 --scale 0:100" is refused here until --format
    // svg or json is added.
    refuse_ignored(line, line.scale.has_value() && form == MapFormat::Text, "--scale",
                   "the text map shows the values themselves; use --format svg or json");
    MapView view;
    view.title = line.title;
    if (line.label) {
        if (*line.label != "logical" && *line.label != "physical") {
            throw BadInput{"--label " + in_quotes(*line.label) +
                               " is not known: use logical or "
                               "physical",
                           line.command};
        }
        // Independent of --physical: that flag says how ids on the command line are read, while
        // this sets which ids the map shows.
        view.labels = *line.label == "physical" ? IdKind::Physical : IdKind::Logical;
    }
    const auto scale = scale_named(line);
    // At most one branch has work to do, since --from together with --values was refused above.
    // With neither, `view.heat` is left as MapView initialises it and the scale is known to be
    // absent.
    if (line.from) {
        const TableKind kind = line.of ? kind_named(line, *line.of, "--of") : TableKind::Time;
        view.heat = heat_from(context.map, tile_named(context.map, line, *line.from), kind, scale);
    } else if (line.values) {
        auto values = read_values(context.map, *line.values, id_kind(line));
        if (!values) throw BadInput{values.error(), line.command};
        // The values are moved out, so `values` must not be read after this call.
        view.heat = heat_of_values("values from " + *line.values, std::move(*values), scale);
    }
    if (line.highlight) {
        // Sized to the whole map and indexed by physical id, because selected() yields tiles and
        // not the ids typed. A tile selected twice is simply marked twice.
        view.highlighted.assign(context.map.tile_count(), false);
        for (const Tile tile : selected(context.map, line, *line.highlight)) {
            view.highlighted[tile.physical] = true;
        }
    }
    write_map(context.out, context.map, view, form);
}

void declare_memory(CLI::App& command, CommandLine& line) {
    add_positional(command, "ADDRESS", line.address,
                   "the span's first byte address, a 32-bit number");
    add_positional(command, "WORDS", line.words,
                   "the span's length in 4-byte words, a 32-bit number");
}

void run_memory(const CommandLine& line, Context& context) {
    const RecordFormat form = record_format(line);
    // Both numbers are checked before writing; if both are bad, the address is the one reported.
    const std::uint32_t address = u32_named(line, line.address, "address");
    const std::uint32_t words = u32_named(line, line.words, "word count");
    write_memory(context.out, address, words, form);
}

void declare_summary(CLI::App&, CommandLine&) {}

void run_summary(const CommandLine& line, Context& context) {
    write_summary(context.out, context.map, record_format(line));
}

// The order here is the order of the subcommands in the help and of the names in command_list().
// The size is written out: raise it with each new entry, since too many entries do not compile and
// too few leave a blank one with null function pointers. The declare and run functions must be
// defined or declared above.
constexpr std::array<Command, 7> COMMANDS{{
    {"tile",
     "a tile's ids and fields: physical id, row, column group, half, side, lane and partner",
     "",
     {"text", "csv", "json"},
     false,
     declare_tile,
     run_tile},
    {"time",
     "route displacement, time to mux and paired time to mux from each source to each "
     "destination, one row per pair, or their summary",
     "The columns route_displacement, time_to_mux and paired_time_to_mux are the route "
     "displacement, time to mux and paired time to mux. With --summary there is a row for each "
     "quantity's min and max over the pairs, with the number of pairs that reach it and the "
     "first of them (sources outer), and one for its mean over all pairs; json lists every "
     "pair that reaches a min or a max.",
     {"text", "csv", "json"},
     true,
     declare_time,
     run_time},
    {"table",
     "a timing table, rows sources and columns destinations: all 1472 x 1472, or the rows and "
     "columns selected",
     "Rows and columns come in id order, or in the order of their selections; labels are the "
     "ids, logical or physical. csv (the default) has a header row and a first column of ids; "
     "json is {\"table\", \"description\", \"ids\", \"sources\", \"destinations\", \"rows\": "
     "[[...], ...]}; npy is a little-endian int32 array for numpy; npz holds that array as "
     "table with the ids of its rows and columns as rows and cols, and ids, the kind of id "
     "(numpy.load gives them by name); text has the csv's cells in columns. npy and npz are "
     "refused on a terminal.",
     {"csv", "json", "npy", "text", "npz"},
     true,
     declare_table,
     run_table},
    {"near",
     "the tiles nearest one tile: candidates ordered by a quantity from it, lowest first, ties "
     "by id",
     "Route displacement orders by magnitude. Lowest first means the smallest value, which is "
     "often negative for the timing; --by position orders by place on the grid. Each row "
     "gives the tile's row, column group, side and lane.",
     {"text", "csv", "json"},
     true,
     declare_near,
     run_near},
    {"map",
     "the tile grid as the hardware lays it out; a heat map of timing from a tile or of the "
     "user's own values",
     "Rows run down, column groups across; each group holds its four tiles, side 0 and side 1 "
     "across, lane 0 above lane 1.",
     {"text", "json", "svg"},
     true,
     declare_map,
     run_map},
    {"memory",
     "the memory elements that a span of 32-bit words touches, in address order",
     "Byte ranges name their first and last bytes, both included, for the span as for the "
     "elements. A span that would reach 0xffffffff stops short of it.",
     {"text", "csv", "json"},
     false,
     declare_memory,
     run_memory},
    {"summary",
     "the whole target at a glance: tile count and grid, halves, id ranges, the memory layout "
     "and the timing quantities",
     "",
     {"text", "json", ""},
     false,
     declare_summary,
     run_summary},
}};

// Compares whole names, without abbreviations. The reference points into the constant table, so
// callers may keep it for as long as they like.
const Command& command_named(std::string_view name) {
    const auto* found =
        std::ranges::find_if(COMMANDS, [&](const Command& c) { return c.name == name; });
    return found != COMMANDS.end() ? *found : COMMANDS.front();
}

std::string command_list() {
    std::string list;
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
        list += std::string(i == 0                     ? ""
                            : i + 1 == COMMANDS.size() ? " and "
                                                       : ", ") +
                std::string(COMMANDS[i].name);
    }
    return list;
}

std::string format_help(const Command& command) {
    std::string text = "output form: ";
    // Marks the first entry as the default, matching format_index(), which returns 0 without
    // --format. For map this reads "output form: text (default), json, svg".
    for (std::size_t i = 0; i < command.formats.size() && !command.formats[i].empty(); ++i) {
        text += std::string(i == 0 ? "" : ", ") + std::string(command.formats[i]) +
                (i == 0 ? " (default)" : "");
    }
    return text;
}

// Arguments that no option or positional took: the first names the fault.
void refuse_extras(const CLI::App& command, const std::string& name) {
    // Needed because describe() lets the parser keep arguments it does not know. In "time 1 2 3"
    // the 3 is left over and is called an unexpected argument.
    const std::vector<std::string> extras = command.remaining();
    if (extras.empty()) return;
    const std::string& first = extras.front();
    throw BadInput{
        (first.size() > 1 && first[0] == '-' ? "unknown option " : "unexpected argument ") +
            in_quotes(first),
        name};
}

// The parser of the whole command line, filling `line`, from the table.
void describe(CLI::App& app, CommandLine& line) {
    app.require_subcommand(1);
    // Left-over arguments are refused by refuse_extras, with messages naming them.
    app.allow_extras();
    app.set_version_flag("--version", "talvo_info " TALVO_INFO_VERSION);
    // The tile range in this text is a literal and is not computed from the map. Line breaks are
    // added later by wrapped(), so only the breaks between paragraphs are given here.
    app.footer(std::string(NUMBERS_NOTE) +
               " Tile ids are logical (0 to 1471) unless --physical says physical.\n\n"
               "Selections. Wherever tiles are taken, a selection names them: " +
               SELECTION_FORMS + ".\n\n" + quantities_text() +
               "\n\nRun 'talvo_info COMMAND --help' for a command's options.");
    for (const Command& entry : COMMANDS) {
        CLI::App* command = app.add_subcommand(std::string(entry.name), std::string(entry.summary));
        // The command's own options are declared before the shared --format and --output, so they
        // come first in its help.
        entry.declare(*command, line);
        add_optional(*command, "--format", line.format, format_help(entry), "FORMAT");
        add_optional(*command, "-o,--output", line.output,
                     "write to FILE (through a temporary beside it, renamed when complete) "
                     "instead of standard output",
                     "FILE");
        std::string footer(entry.footer);
        // The space is added only when the table gives a footer, so that an empty one does not
        // start the text with a blank.
        if (entry.shows_timing)
            footer += std::string(footer.empty() ? "" : " ") + QUANTITIES_REFERENCE;
        footer += std::string(footer.empty() ? "" : " ") + NUMBERS_NOTE;
        command->footer(footer);
    }
}

void report(std::ostream& errors, const std::string& message, const std::string& command) {
    errors << "error: " << message << '\n'
           << "Run 'talvo_info" << (command.empty() ? "" : " " + command)
           << " --help' for more information.\n";
}

// Runs the command, to -o's file or to `out`.
void execute(const CommandLine& line, Output& out) {
    const TileMap map;
    const Command& command = command_named(line.command);
    // Called only for its exception; the index is dropped. A misspelt format is thus refused
    // before the output file is opened, and the command works out its format again later.
    format_index(line);  // a bad --format is refused before anything else
    if (!line.output) {
        Context context{map, out};
        command.run(line, context);
        out.flush();
        return;
    }
    std::string error;
    // Opened before the command runs. An output that cannot be opened counts as bad input, unlike
    // a write that fails later.
    const std::unique_ptr<OutputFile> file = OutputFile::open(*line.output, error);
    if (!file) throw BadInput{error, line.command};
    Context context{map, file->output()};
    command.run(line, context);
    // Reached only when the command returned normally. An exception from run skips it, so an
    // incomplete result is never committed under the requested name.
    file->commit();
}

}  // namespace

int run(int argc, const char* const* argv, Output& out, std::ostream& errors) {
    CLI::App app{
        "Queries, tables and drawings of the Talvo target's Quelt topology of 1472 tiles and "
        "of its memory elements.",
        "talvo_info"};
    // Declared outside the try block because the handlers at the end still read it, and kept in
    // place because the parser's callbacks refer to its fields.
    CommandLine line;
    describe(app, line);
    // Only the first argument is looked at. Knowing the command before the parse lets an error
    // such as a missing positional point to that command's help.
    const std::string first = argc > 1 ? argv[1] : "";
    if (std::ranges::any_of(COMMANDS, [&](const Command& c) { return c.name == first; })) {
        line.command = first;
    }
    try {
        // Checked before the parse so that a mistyped command gets a message listing the valid
        // ones instead of the parser's own. Words starting with "-" are left to the parser, which
        // has to see --help and --version.
        if (!first.empty() && first[0] != '-' && line.command.empty()) {
            throw BadInput{
                "unknown command " + in_quotes(first) + ": the commands are " + command_list(), ""};
        }
        try {
            // CLI11 reports help and version requests as exceptions derived from ParseError, as it
            // does a missing argument. Their handlers must stay above the general one, which would
            // otherwise catch them as errors. A BadInput thrown from any of these handlers leaves
            // the inner try and reaches the outer one.
            app.parse(argc, argv);
        } catch (const CLI::CallForHelp&) {
            // For "time --help", app.help() returns the help of the subcommand that was parsed, so
            // this one call serves both the tool and its commands.
            std::string help = wrapped(app.help(), HELP_WIDTH);
            while (help.ends_with("\n\n")) help.pop_back();
            out.write(help);
            out.flush();
            return EXIT_OK;
        } catch (const CLI::CallForVersion& version) {
            out.write(std::string(version.what()) + "\n");
            out.flush();
            return EXIT_OK;
        } catch (const CLI::RequiredError& error) {
            // The same exception covers a missing positional and a missing command; a parsed
            // subcommand tells them apart. Without one, a non-empty first argument must start with
            // "-", as other unknown words were refused above.
            if (!app.get_subcommands().empty()) throw BadInput{error.what(), line.command};
            // Nothing but options before any command.
            if (!first.empty()) throw BadInput{"unknown option " + in_quotes(first), ""};
            throw BadInput{"no command given: the commands are " + command_list(), ""};
        } catch (const CLI::ParseError& error) {
            throw BadInput{error.what(), line.command};
        }
        // Done before execute(), so a surplus argument is refused before any file is opened or
        // output written.
        for (const CLI::App* parsed : app.get_subcommands()) refuse_extras(*parsed, line.command);
        execute(line, out);
        return EXIT_OK;
    } catch (const BadInput& bad) {
        report(errors, bad.message, bad.command);
        return EXIT_BAD_INPUT;
    } catch (const WriteError& error) {
        // A reader that stopped reading wants no more: end quietly, as cat does.
        if (error.error() == EPIPE) return EXIT_OK;
        // Names the destination by whether -o was given.
        errors << "error: cannot write "
               << (line.output ? in_quotes(*line.output) : "to standard output") << ": "
               << error.what() << '\n';
        return EXIT_WRITE_FAILED;
    }
}

}  // namespace talvo_info
