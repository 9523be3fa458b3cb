/*
 * Turns a selection written as text into a list of tiles. Commas separate items, whose tiles are
 * joined; dots separate the terms of an item, which must all hold. select_tiles does the
 * splitting, term_members turns a term into a bitset with one bit per tile, and bounds_of reads
 * the numbers for it. The bits stand for logical or physical ids according to the IdKind of the
 * call, so sets are comparable only within one call. The first problem met ends the work and comes
 * back as a message.
 */
#include "selection.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>

#include "numbers.hpp"
#include "talvo_target/topology.hpp"

namespace talvo_info {

namespace {

namespace topology = talvo_target::topology;
using Members = std::bitset<topology::QUELT_TILE_COUNT>;  // indexed by the selection's id kind

// The pointer to member lets one loop test whichever field was named. `last` is the largest value
// allowed, itself included.
struct FieldFilter {
    std::string_view name;
    std::string_view plural;  // for the message of a value past the field
    std::uint16_t TileFields::*member;
    std::uint32_t last;
};

// `column_group` is the name the outputs give the field; `group` is short for it.
constexpr std::array<FieldFilter, 6> FILTERS{{
    {"row", "rows", &TileFields::row, topology::layout::QUELT_ROWS - 1u},
    {"group", "column groups", &TileFields::column_group, topology::layout::COLUMN_GROUP.max},
    {"column_group", "column groups", &TileFields::column_group,
     topology::layout::COLUMN_GROUP.max},
    {"half", "halves", &TileFields::half, topology::layout::HALF.max},
    {"side", "sides", &TileFields::side, topology::layout::SIDE.max},
    {"lane", "lanes", &TileFields::lane, topology::layout::LANE.max},
}};

// `message` about `item`, naming the item unless the message quotes it already.
std::string about(std::string_view item, const std::string& message) {
    if (message.find(in_quotes(item)) != std::string::npos) return message;
    return "selection item " + in_quotes(item) + ": " + message;
}

// Gives the bit that stands for a tile in a Members set.
std::uint16_t index_of(Tile tile, IdKind kind) {
    return kind == IdKind::Logical ? tile.logical : tile.physical;
}

// Both ends are included; a single number N is held as N to N.
struct Bounds {
    std::uint64_t first;
    std::uint64_t last;
};

// "N" or "N-M" as numbers; `what` names them in messages.
std::expected<Bounds, std::string> bounds_of(std::string_view text, std::string_view item,
                                             std::string_view what) {
    // The split is at the first dash: "3-7" gives "3" and "7", while "5" has none and serves as
    // both ends. For "3-" the upper part is empty and goes to parse_named as it is.
    const std::size_t dash = text.find('-');
    const std::string_view low = text.substr(0, dash);
    const std::string_view high = dash == std::string_view::npos ? low : text.substr(dash + 1);
    const auto first = parse_named(low, what);
    if (!first) return std::unexpected(about(item, first.error()));
    const auto last = parse_named(high, what);
    if (!last) return std::unexpected(about(item, last.error()));
    if (*last < *first) {
        return std::unexpected("selection item " + in_quotes(item) +
                               " runs backwards: write the lower end first");
    }
    return Bounds{*first, *last};
}

// The members of one term of an item: all, an id, a range or a field filter.
std::expected<Members, std::string> term_members(const TileMap& map, std::string_view term,
                                                 std::string_view item, IdKind kind) {
    Members members;
    if (term == "all") return members.set();
    if (const std::size_t colon = term.find(':'); colon != std::string_view::npos) {
        const std::string_view name = term.substr(0, colon);
        const FieldFilter* filter = nullptr;
        for (const FieldFilter& f : FILTERS) {
            if (f.name == name) filter = &f;
        }
        if (filter == nullptr) {
            return std::unexpected(
                "selection item " + in_quotes(item) + ": " + in_quotes(name) +
                " is not a field: use row, group (or column_group), half, side or lane");
        }
        const auto bounds = bounds_of(term.substr(colon + 1), item, filter->name);
        if (!bounds) return std::unexpected(bounds.error());
        // Checking the upper end is enough, because bounds_of has already refused a range that
        // runs backwards.
        if (bounds->last > filter->last) {
            return std::unexpected("selection item " + in_quotes(item) + ": " +
                                   std::string(filter->plural) + " run from 0 to " +
                                   std::to_string(filter->last));
        }
        // The walk is over physical ids because the fields are decoded from them; each match is
        // then stored under the id kind of the selection. With logical ids, "row:0-1" therefore
        // sets the logical ids of the tiles in those two rows.
        for (std::uint16_t physical = 0; physical < map.tile_count(); ++physical) {
            const std::uint32_t value = fields_of(physical).*(filter->member);
            if (value >= bounds->first && value <= bounds->last) {
                members.set(index_of(map.by_physical(physical), kind));
            }
        }
        return members;
    }
    const char* what = kind == IdKind::Logical ? "logical tile id" : "physical tile id";
    const auto bounds = bounds_of(term, item, what);
    if (!bounds) return std::unexpected(bounds.error());
    // Must come before the bits are set, since std::bitset::set throws for a position past its
    // size.
    if (bounds->last >= map.tile_count()) {
        // The map's own message names the id past it.
        const std::size_t dash = term.find('-');
        // Picks the end to complain about. With 1472 tiles, "1470-1500" names 1500 and "2000-3000"
        // names 2000. The lookup is then made for its error message, so it has to be an id that
        // the map does not have.
        const std::string_view past =
            dash == std::string_view::npos || bounds->first >= map.tile_count()
                ? term.substr(0, dash)
                : term.substr(dash + 1);
        return std::unexpected(about(item, map.find(past, kind).error()));
    }
    for (std::uint64_t id = bounds->first; id <= bounds->last; ++id) members.set(id);
    return members;
}

}  // namespace

// Items keep the order in which they are written, and tiles within an item come in ascending id:
// "5-7,6,1" gives 5, 6, 7, 1, with the repeated 6 dropped.
std::expected<std::vector<Tile>, std::string> select_tiles(const TileMap& map,
                                                           std::string_view text, IdKind kind) {
    std::vector<Tile> tiles;
    Members seen;
    std::size_t start = 0;
    // Going on while start equals the size is what catches an empty text and a trailing comma: for
    // "1," the second round sees an empty item. After the last item start is one past the size,
    // which ends the loop. The term loop below works the same way with dots.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = text.substr(start, comma - start);
        start = comma + 1;
        if (item.empty()) {
            return std::unexpected("selection " + in_quotes(text) + " has an empty item");
        }
        Members members;
        // Starts from all tiles because each term can only take some away.
        members.set();
        std::size_t term_start = 0;
        while (term_start <= item.size()) {
            const std::size_t dot = std::min(item.find('.', term_start), item.size());
            const std::string_view term = item.substr(term_start, dot - term_start);
            term_start = dot + 1;
            if (term.empty()) {
                return std::unexpected("selection item " + in_quotes(item) + " has an empty term");
            }
            const auto found = term_members(map, term, item, kind);
            if (!found) return std::unexpected(found.error());
            members &= *found;
        }
        for (std::uint16_t id = 0; id < map.tile_count(); ++id) {
            // `seen` spans the items, so a tile stays at the place where it was first selected.
            if (!members.test(id) || seen.test(id)) continue;
            seen.set(id);
            tiles.push_back(kind == IdKind::Logical ? map.by_logical(id) : map.by_physical(id));
        }
    }
    // Terms can exclude each other, as in "row:0.row:1". That is an error only when no item yields
    // a tile; "row:0.row:1,5" still gives tile 5.
    if (tiles.empty()) return std::unexpected("selection " + in_quotes(text) + " holds no tile");
    return tiles;
}

}  // namespace talvo_info
