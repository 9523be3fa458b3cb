/*
 * Turns the arguments of a command-line tool into one query, table or drawing of the tile topology
 * or its memory elements, and the outcome into an exit code. The command is read from the first
 * argument, and CLI11 then fills a single CommandLine through bindings set up beforehand. Values
 * travel as text until execute converts them to tiles, numbers and formats, and it starts writing
 * only after those conversions have succeeded. Bad input travels as a BadInput exception from
 * wherever it is noticed up to run, which prints the message and picks the exit code.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "map.hpp"
#include "numbers.hpp"
#include "records.hpp"
#include "table.hpp"
#include "tile_map.hpp"

namespace talvo_info {

namespace {

// These names must agree with the subcommands added in describe, the branches of execute and the
// wording of LIST. A first word that is absent here is refused before the parser sees it.
constexpr std::array<std::string_view, 5> COMMANDS{"tile", "time", "table", "map", "memory"};
constexpr const char* LIST = "tile, time, table, map and memory";

// A value the parser took but the command refuses; `command` names the help to see.
struct BadInput {
    // Holds the text without the "error: " prefix, which report adds.
    std::string message;
    // Empty when the fault belongs to no command; the hint then points at the program's own help.
    std::string command;
};

constexpr const char* NUMBERS_NOTE =
    "Numbers (tile ids, addresses, word counts) are decimal, or hexadecimal after 0x.";

// What the command line asks for, as the parser fills it; values stay text
// until the command checks them.
struct CommandLine {
    // Set by run from the first argument rather than by the parser; empty when that argument names
    // no command.
    std::string command;  // tile, time, table, map or memory
    // One or more ids for the tile command, in the order given and with repeats kept.
    std::vector<std::string> ids;
    std::string source;
    std::string destination;
    std::string kind;
    std::string address;
    std::string words;
    std::optional<std::string> format;  // none: the command's default
    std::optional<std::string> from;
    std::optional<std::string> of;
    bool physical = false;
};

// The value of --format among `names`; without one, the first.
template <typename Format, std::size_t N>
Format format_named(const CommandLine& line, const std::array<std::string_view, N>& names,
                    const std::array<Format, N>& formats) {
    // `names` and `formats` are matched by position, so both arrays need the same order, and
    // reordering them changes the command's default.
    if (!line.format) return formats[0];
    for (std::size_t i = 0; i < N; ++i) {
        if (*line.format == names[i]) return formats[i];
    }
    // The list of choices is built from the same names that were compared, so it cannot drift from
    // them. Two names give "text or json", three give "csv, json or npy".
    std::string choices;
    for (std::size_t i = 0; i < N; ++i) {
        choices += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(names[i]);
    }
    throw BadInput{"format " + in_quotes(*line.format) + " is not known to " + line.command +
                       ": use " + choices,
                   line.command};
}

RecordFormat record_format(const CommandLine& line) {
    return format_named(line, std::array<std::string_view, 2>{"text", "json"},
                        std::array{RecordFormat::Text, RecordFormat::Json});
}

Tile tile_named(const TileMap& map, const CommandLine& line, const std::string& text) {
    // The one --physical flag decides how the text is read, so a command with two tiles takes both
    // as physical or both as logical.
    auto tile = map.find(text, line.physical ? IdKind::Physical : IdKind::Logical);
    if (!tile) throw BadInput{tile.error(), line.command};
    return *tile;
}

// Converts a failed parse into BadInput that carries the current command, as tile_named does for a
// failed lookup.
std::uint32_t u32_named(const CommandLine& line, const std::string& text, std::string_view what) {
    auto value = parse_u32(text, what);
    if (!value) throw BadInput{value.error(), line.command};
    return *value;
}

// Arguments that no option or positional took: the first names the fault.
void refuse_extras(const CLI::App& command, const std::string& name) {
    // CLI11 keeps unmatched arguments in the subcommand that was reading them, so run has to call
    // this for the parsed subcommand after parsing and before any output.
    const std::vector<std::string> extras = command.remaining();
    if (extras.empty()) return;
    const std::string& first = extras.front();
    // A lone "-" has size 1 and so counts as an unexpected argument, while "-x" and "--x" are
    // reported as unknown options.
    throw BadInput{
        (first.size() > 1 && first[0] == '-' ? "unknown option " : "unexpected argument ") +
            in_quotes(first),
        name};
}

// An option whose value is kept only when given; given twice, the last counts.
template <typename Value>
CLI::Option* add_optional(CLI::App* command, const std::string& name, std::optional<Value>& value,
                          const std::string& description) {
    // The callback runs only if the option was given, which leaves the optional empty otherwise.
    // It holds a reference to `value`, so the CommandLine must stay alive until parsing ends.
    return command
        ->add_option_function<Value>(
            name, [&value](const Value& given) { value = given; }, description)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The parser of the whole command line, filling `line`.
void describe(CLI::App& app, CommandLine& line) {
    // Exactly one command per run. This is what lets several subcommands bind the same CommandLine
    // fields, such as `format` and `physical`, without overwriting one another.
    app.require_subcommand(1);
    // Left-over arguments are refused by refuse_extras, with messages naming them.
    app.allow_extras();
    app.footer(std::string(NUMBERS_NOTE) +
               " Tile ids are logical (0 to 1471) unless --physical says physical. "
               "Run 'talvo_info COMMAND --help' for a command's options.");
    const auto add_physical = [&](CLI::App* command, const char* what) {
        command->add_flag("--physical", line.physical, what);
    };
    const auto add_format = [&](CLI::App* command, const char* choices) {
        add_optional(command, "--format", line.format, std::string("output form: ") + choices)
            ->type_name("FORMAT");
    };
    // A name without leading dashes makes CLI11 treat the option as positional. The `auto&` lets
    // one helper bind a single string or a vector, which takes any number of values but, being
    // required, at least one.
    const auto add_positional = [](CLI::App* command, const char* name, auto& value,
                                   const char* description) {
        command->add_option(name, value, description)->required()->type_name("");
    };

    // CLI11 subcommands copy the parent's allow_extras setting when they are created, so that call
    // has to stay ahead of this and the later add_subcommand calls.
    CLI::App* tile = app.add_subcommand(
        "tile",
        "a tile's ids and fields: physical id, row, column group, half, side, lane and partner");
    add_positional(tile, "ID", line.ids, "logical tile ids (physical with --physical)");
    add_physical(tile, "the ids are physical tile ids");
    add_format(tile, "text (default) or json");
    tile->footer(NUMBERS_NOTE);

    CLI::App* time = app.add_subcommand(
        "time", "timing between two tiles: route displacement, time to mux, paired time to mux");
    add_positional(time, "SOURCE", line.source, "the source tile's logical id");
    add_positional(time, "DESTINATION", line.destination, "the destination tile's logical id");
    add_physical(time, "the ids are physical tile ids");
    add_format(time, "text (default) or json");
    time->footer(NUMBERS_NOTE);

    CLI::App* table = app.add_subcommand(
        "table",
        "a whole 1472 x 1472 timing table, rows sources and columns destinations, by logical id");
    add_positional(table, "KIND", line.kind,
                   "time (time to mux), paired (paired time to mux) or displacement (route "
                   "displacement)");
    add_physical(table, "order and label rows and columns by physical id");
    add_format(table,
               "csv (default; a header row and a first column of ids), json "
               "({\"rows\": [[...], ...]}) or npy (a little-endian int32 array for numpy)");
    table->footer("Row and column i are the tile whose id is i, logical or physical.");

    CLI::App* map = app.add_subcommand(
        "map", "the tile grid as the hardware lays it out, labelled with logical ids; a heat map");
    add_format(map,
               "text (default), json (grid[row][column_group][side][lane]) or svg (a picture)");
    // The option is kept in a variable because --of refers to it below.
    CLI::Option* from = add_optional(map, "--from", line.from,
                                     "colour (svg) or fill (text) each tile by its time from "
                                     "this tile, with a legend of the scale")
                            ->type_name("TILE");
    // Giving --of without --from is a parse error, so execute can ignore `of` when `from` is
    // empty.
    add_optional(map, "--of", line.of, "with --from: time (time to mux, the default) or paired")
        ->type_name("KIND")
        ->needs(from);
    add_physical(map, "the --from tile is a physical id");
    map->footer(
        "Rows run down, column groups across; each group holds its four tiles, side 0 and "
        "side 1 across, lane 0 above lane 1. " +
        std::string(NUMBERS_NOTE));

    CLI::App* memory = app.add_subcommand(
        "memory", "the memory elements that a span of 32-bit words touches, in address order");
    add_positional(memory, "ADDRESS", line.address,
                   "the span's first byte address, a 32-bit number");
    add_positional(memory, "WORDS", line.words,
                   "the span's length in 4-byte words, a 32-bit number");
    add_format(memory, "text (default) or json");
    memory->footer(std::string(NUMBERS_NOTE) +
                   " A span that would run past 0xffffffff ends there.");
}

// Checks the values of `line` and writes what it asks for.
void execute(const CommandLine& line, Output& out) {
    const TileMap map;
    if (line.command == "tile") {
        const RecordFormat form = record_format(line);
        std::vector<Tile> tiles;
        tiles.reserve(line.ids.size());
        // All ids are resolved before anything is written, so one bad id among several yields an
        // error and no partial listing.
        for (const std::string& id : line.ids) tiles.push_back(tile_named(map, line, id));
        write_tiles(out, map, tiles, form);
    } else if (line.command == "time") {
        const RecordFormat form = record_format(line);
        const Tile source = tile_named(map, line, line.source);
        const Tile destination = tile_named(map, line, line.destination);
        write_time(out, source, destination, form);
    } else if (line.command == "table") {
        const auto kind = table_kind_named(line.kind);
        if (!kind) {
            throw BadInput{
                "table " + in_quotes(line.kind) + " is not known: use time, paired or displacement",
                line.command};
        }
        const TableFormat form =
            format_named(line, std::array<std::string_view, 3>{"csv", "json", "npy"},
                         std::array{TableFormat::Csv, TableFormat::Json, TableFormat::Npy});
        // The flag means something else here: the table takes no tile ids, so it selects the order
        // and labels of rows and columns.
        const IdKind order = line.physical ? IdKind::Physical : IdKind::Logical;
        write_table(out, *kind, order, table_ids(map, order), form);
    } else if (line.command == "map") {
        const MapFormat form =
            format_named(line, std::array<std::string_view, 3>{"text", "json", "svg"},
                         std::array{MapFormat::Text, MapFormat::Json, MapFormat::Svg});
        // Stays empty without --from, and the map is then drawn without times.
        std::optional<Heat> heat;
        if (line.from) {
            const auto kind = line.of ? table_kind_named(*line.of) : TableKind::Time;
            // Displacement is a valid table kind but not a heat scale, so it is refused here.
            // Without --of the kind is Time and the test fails, which means `line.of` holds a
            // value whenever the message reads it.
            if (!kind || *kind == TableKind::Displacement) {
                throw BadInput{"--of " + in_quotes(*line.of) + " is not known: use time or paired",
                               line.command};
            }
            heat = heat_from(map, tile_named(map, line, *line.from), *kind);
        }
        write_map(out, map, heat, form);
    } else if (line.command == "memory") {
        const RecordFormat form = record_format(line);
        const std::uint32_t address = u32_named(line, line.address, "address");
        const std::uint32_t words = u32_named(line, line.words, "word count");
        write_memory(out, address, words, form);
    }
}

void report(std::ostream& errors, const std::string& message, const std::string& command) {
    // With the command "tile" the second line reads "Run 'talvo_info tile --help' for more
    // information."; with an empty one, "Run 'talvo_info --help' for more information."
    errors << "error: " << message << '\n'
           << "Run 'talvo_info" << (command.empty() ? "" : " " + command)
           << " --help' for more information.\n";
}

}  // namespace

int run(int argc, const char* const* argv, Output& out, std::ostream& errors) {
    CLI::App app{
        "Queries, tables and drawings of the Talvo target's Quelt topology of 1472 tiles and "
        "of its memory elements.",
        "talvo_info"};
    CommandLine line;
    describe(app, line);
    const std::string first = argc > 1 ? argv[1] : "";
    // Only an exact match sets the command, so messages and help hints name a command only when it
    // came first.
    if (std::find(COMMANDS.begin(), COMMANDS.end(), first) != COMMANDS.end()) line.command = first;
    try {
        // Must come before parsing: since extras are allowed, the parser would set an unknown word
        // aside and complain of a missing command instead. Arguments starting with a dash go
        // through, so that --help works without a command.
        if (!first.empty() && first[0] != '-' && line.command.empty()) {
            throw BadInput{"unknown command " + in_quotes(first) + ": the commands are " + LIST,
                           ""};
        }
        // The inner block translates CLI11's exceptions. CallForHelp and RequiredError both derive
        // from ParseError, so their handlers must stand before the general one. What these
        // handlers throw goes to the outer handlers, including a WriteError while printing help.
        try {
            app.parse(argc, argv);
        } catch (const CLI::CallForHelp&) {
            // Once a subcommand has been parsed, CLI11 returns that subcommand's help here, so
            // "tile --help" describes tile.
            std::string help = app.help();
            if (!help.empty() && help.back() != '\n') help += '\n';
            out.write(help);
            out.flush();
            return EXIT_OK;
        } catch (const CLI::RequiredError& error) {
            // CLI11 raises the same exception for a missing positional and for a missing command.
            // A parsed subcommand means the former, as in "time 5" without a destination, and
            // CLI11's own message is kept.
            if (!app.get_subcommands().empty()) throw BadInput{error.what(), line.command};
            // Nothing but options before any command.
            if (!first.empty()) throw BadInput{"unknown option " + in_quotes(first), ""};
            throw BadInput{"no command given: the commands are " + std::string(LIST), ""};
        } catch (const CLI::ParseError& error) {
            throw BadInput{error.what(), line.command};
        }
        for (const CLI::App* parsed : app.get_subcommands()) refuse_extras(*parsed, line.command);
        execute(line, out);
        // Flushing inside the try block, before success is returned, lets a WriteError raised here
        // still end in EXIT_WRITE_FAILED.
        out.flush();
        return EXIT_OK;
    } catch (const BadInput& bad) {
        report(errors, bad.message, bad.command);
        return EXIT_BAD_INPUT;
    } catch (const WriteError& error) {
        errors << "error: cannot write to standard output: " << error.what() << '\n';
        return EXIT_WRITE_FAILED;
    }
}

}  // namespace talvo_info
