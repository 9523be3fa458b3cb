#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <array>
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

constexpr std::array<std::string_view, 5> COMMANDS{"tile", "time", "table", "map", "memory"};

// A value the parser took but the command refuses; `command` names the help to see.
struct BadInput {
    std::string message;
    std::string command;
};

constexpr const char* NUMBERS_NOTE =
    "Numbers (tile ids, addresses, word counts) are decimal, or hexadecimal after 0x.";

// The value of --format, one of `names`; the first is the default.
template <typename Format, std::size_t N>
Format format_named(const std::string& text, const std::array<std::string_view, N>& names,
                    const std::array<Format, N>& formats, const std::string& command) {
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) return formats[i];
    }
    std::string choices;
    for (std::size_t i = 0; i < N; ++i) {
        choices += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(names[i]);
    }
    throw BadInput{"format " + in_quotes(text) + " is not known to " + command + ": use " + choices,
                   command};
}

RecordFormat record_format(const std::string& text, const std::string& command) {
    return format_named(text, std::array<std::string_view, 2>{"text", "json"},
                        std::array{RecordFormat::Text, RecordFormat::Json}, command);
}

IdKind id_kind(bool physical) {
    return physical ? IdKind::Physical : IdKind::Logical;
}

Tile tile_named(const TileMap& map, const std::string& text, IdKind kind,
                const std::string& command) {
    auto tile = map.find(text, kind);
    if (!tile) throw BadInput{tile.error(), command};
    return *tile;
}

std::uint32_t u32_named(const std::string& text, std::string_view what,
                        const std::string& command) {
    auto value = parse_u32(text, what);
    if (!value) throw BadInput{value.error(), command};
    return *value;
}

// Arguments that no option or positional took: the first names the fault.
void refuse_extras(const CLI::App& command, const std::string& name) {
    const std::vector<std::string> extras = command.remaining();
    if (extras.empty()) return;
    const std::string& first = extras.front();
    throw BadInput{
        (first.size() > 1 && first[0] == '-' ? "unknown option " : "unexpected argument ") +
            in_quotes(first),
        name};
}

// The command that `argv` names, when it names one.
std::string command_in(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        for (const std::string_view command : COMMANDS) {
            if (arg == command) return std::string(command);
        }
    }
    return "";
}

void report(std::ostream& errors, const std::string& message, const std::string& command) {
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
    app.require_subcommand(1);
    // Left-over arguments are refused by refuse_extras, with messages naming them.
    app.allow_extras();
    app.footer(std::string(NUMBERS_NOTE) +
               " Tile ids are logical (0 to 1471) unless --physical says physical. "
               "Run 'talvo_info COMMAND --help' for a command's options.");

    std::string format;
    bool physical = false;
    const auto add_physical = [&](CLI::App* command, const char* what) {
        command->add_flag("--physical", physical, what);
    };
    const auto add_format = [&](CLI::App* command, const char* choices) {
        command->add_option("--format", format, std::string("output form: ") + choices)
            ->type_name("FORMAT")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    };

    std::vector<std::string> ids;
    CLI::App* tile = app.add_subcommand(
        "tile",
        "a tile's ids and fields: physical id, row, column group, half, side, lane and partner");
    tile->add_option("ID", ids, "logical tile ids (physical with --physical)")
        ->required()
        ->type_name("");
    add_physical(tile, "the ids are physical tile ids");
    add_format(tile, "text (default) or json");
    tile->footer(NUMBERS_NOTE);

    std::string source;
    std::string destination;
    CLI::App* time = app.add_subcommand(
        "time", "timing between two tiles: route displacement, time to mux, paired time to mux");
    time->add_option("SOURCE", source, "the source tile's logical id")->required()->type_name("");
    time->add_option("DESTINATION", destination, "the destination tile's logical id")
        ->required()
        ->type_name("");
    add_physical(time, "the ids are physical tile ids");
    add_format(time, "text (default) or json");
    time->footer(NUMBERS_NOTE);

    std::string kind;
    CLI::App* table = app.add_subcommand(
        "table",
        "a whole 1472 x 1472 timing table, rows sources and columns destinations, by logical id");
    table
        ->add_option("KIND", kind,
                     "time (time to mux), paired (paired time to mux) or "
                     "displacement (route displacement)")
        ->required()
        ->type_name("");
    add_physical(table, "order and label rows and columns by physical id");
    add_format(table,
               "csv (default; a header row and a first column of ids), json "
               "({\"rows\": [[...], ...]}) or npy (a little-endian int32 array for numpy)");
    table->footer("Row and column i are the tile whose id is i, logical or physical.");

    std::string from;
    std::string of;
    CLI::App* map_command = app.add_subcommand(
        "map", "the tile grid as the hardware lays it out, labelled with logical ids; a heat map");
    map_command->footer(
        "Rows run down, column groups across; each group holds its four tiles, side 0 and "
        "side 1 across, lane 0 above lane 1. " +
        std::string(NUMBERS_NOTE));
    add_format(map_command,
               "text (default), json (grid[row][column_group][side][lane]) or svg (a picture)");
    CLI::Option* from_option = map_command
                                   ->add_option("--from", from,
                                                "colour (svg) or fill (text) each tile by its "
                                                "time from this tile, with a legend of the scale")
                                   ->type_name("TILE")
                                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    map_command->add_option("--of", of, "with --from: time (time to mux, the default) or paired")
        ->type_name("KIND")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->needs(from_option);
    add_physical(map_command, "the --from tile is a physical id");

    std::string address;
    std::string words;
    CLI::App* memory = app.add_subcommand(
        "memory", "the memory elements that a span of 32-bit words touches, in address order");
    memory->add_option("ADDRESS", address, "the span's first byte address, a 32-bit number")
        ->required()
        ->type_name("");
    memory->add_option("WORDS", words, "the span's length in 4-byte words, a 32-bit number")
        ->required()
        ->type_name("");
    add_format(memory, "text (default) or json");
    memory->footer(std::string(NUMBERS_NOTE) +
                   " A span that would run past 0xffffffff ends there.");

    std::string command = command_in(argc, argv);
    try {
        if (argc > 1 && argv[1][0] != '-' && command != argv[1]) {
            throw BadInput{"unknown command " + in_quotes(argv[1]) +
                               ": the commands are tile, time, table, map and memory",
                           ""};
        }
        try {
            app.parse(argc, argv);
        } catch (const CLI::CallForHelp&) {
            std::string help = app.help();
            if (!help.empty() && help.back() != '\n') help += '\n';
            out.write(help);
            out.flush();
            return EXIT_OK;
        } catch (const CLI::RequiredError& error) {
            if (app.get_subcommands().empty()) {
                if (argc > 1) throw BadInput{"unknown option " + in_quotes(argv[1]), ""};
                throw BadInput{
                    "no command given: the commands are tile, time, table, map and "
                    "memory",
                    ""};
            }
            throw BadInput{error.what(), command};
        } catch (const CLI::ParseError& error) {
            throw BadInput{error.what(), command};
        }

        for (const CLI::App* parsed : app.get_subcommands()) refuse_extras(*parsed, command);

        const TileMap map;
        const IdKind kind_of_ids = id_kind(physical);
        if (tile->parsed()) {
            const RecordFormat form = record_format(format.empty() ? "text" : format, command);
            std::vector<Tile> tiles;
            for (const std::string& id : ids)
                tiles.push_back(tile_named(map, id, kind_of_ids, command));
            write_tiles(out, map, tiles, form);
        } else if (time->parsed()) {
            const RecordFormat form = record_format(format.empty() ? "text" : format, command);
            const Tile from_tile = tile_named(map, source, kind_of_ids, command);
            const Tile to_tile = tile_named(map, destination, kind_of_ids, command);
            write_time(out, from_tile, to_tile, form);
        } else if (table->parsed()) {
            const auto table_kind = table_kind_named(kind);
            if (!table_kind) {
                throw BadInput{"table " + in_quotes(kind) +
                                   " is not known: use time, paired or "
                                   "displacement",
                               command};
            }
            const TableFormat form = format_named(
                format.empty() ? "csv" : format,
                std::array<std::string_view, 3>{"csv", "json", "npy"},
                std::array{TableFormat::Csv, TableFormat::Json, TableFormat::Npy}, command);
            write_table(out, *table_kind, kind_of_ids, table_ids(map, kind_of_ids), form);
        } else if (map_command->parsed()) {
            const MapFormat form =
                format_named(format.empty() ? "text" : format,
                             std::array<std::string_view, 3>{"text", "json", "svg"},
                             std::array{MapFormat::Text, MapFormat::Json, MapFormat::Svg}, command);
            std::optional<Heat> heat;
            if (!from.empty() || from_option->count() > 0) {
                const auto heat_kind = of.empty() ? TableKind::Time : table_kind_named(of);
                if (!heat_kind || *heat_kind == TableKind::Displacement) {
                    throw BadInput{"--of " + in_quotes(of) + " is not known: use time or paired",
                                   command};
                }
                heat = heat_from(map, tile_named(map, from, kind_of_ids, command), *heat_kind);
            }
            write_map(out, map, heat, form);
        } else if (memory->parsed()) {
            const RecordFormat form = record_format(format.empty() ? "text" : format, command);
            const std::uint32_t first = u32_named(address, "address", command);
            const std::uint32_t count = u32_named(words, "word count", command);
            write_memory(out, first, count, form);
        }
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
