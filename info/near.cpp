#include "near.hpp"

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "rows.hpp"
#include "table.hpp"

namespace talvo_info {

namespace {

// Every value of every quantity lies within -128..130 (the library's timing
// arithmetic is 16-bit and states its ranges), so a key fits in 512 buckets.
constexpr std::int32_t KEY_OFFSET = 256;
constexpr std::size_t KEYS = 512;

}  // namespace

std::vector<Ranked> nearest(TableKind kind, Tile from, std::span<const Tile> candidates,
                            std::size_t top) {
    const std::size_t n = candidates.size();
    std::vector<std::uint32_t> columns(n);
    for (std::size_t i = 0; i < n; ++i) columns[i] = candidates[i].physical;
    std::vector<std::int32_t> values(n);
    const std::array<std::uint32_t, 1> row{from.physical};
    fill_rows(kind, row, columns, 0, 1, values.data());

    // A stable counting sort: candidates come in id order, so ties stay in it.
    std::vector<std::uint16_t> keys(n);
    std::array<std::uint32_t, KEYS + 1> start{};
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t value = values[i];
        const std::int32_t key =
            kind == TableKind::Displacement ? std::abs(value) : value + KEY_OFFSET;
        keys[i] = static_cast<std::uint16_t>(key);
        ++start[keys[i] + 1];
    }
    for (std::size_t key = 1; key <= KEYS; ++key) start[key] += start[key - 1];
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[start[keys[i]]++] = static_cast<std::uint32_t>(i);

    std::vector<Ranked> ranked;
    ranked.reserve(std::min(top, n));
    for (std::size_t i = 0; i < std::min(top, n); ++i) {
        ranked.push_back({candidates[order[i]], values[order[i]]});
    }
    return ranked;
}

void write_near(Output& out, TableKind kind, Tile from, std::span<const Ranked> ranked,
                RecordFormat format) {
    const Quantity& quantity = quantity_of(kind);
    if (format == RecordFormat::Json) {
        nlohmann::ordered_json tiles = nlohmann::ordered_json::array();
        for (const Ranked& entry : ranked) {
            tiles.push_back({{"logical", entry.tile.logical},
                             {"physical", entry.tile.physical},
                             {std::string(quantity.key), entry.value}});
        }
        const nlohmann::ordered_json record{
            {"from", {{"logical", from.logical}, {"physical", from.physical}}},
            {"by", quantity.name},
            {"description",
             std::string(quantity.title) + " from the tile to each candidate: " +
                 std::string(quantity.description) + ". Candidates come lowest first" +
                 (kind == TableKind::Displacement ? " by magnitude" : "") + ", ties by id."},
            {"tiles", tiles}};
        out.write(record.dump(2));
        out.write("\n");
        return;
    }
    RowWriter rows(out, format == RecordFormat::Csv,
                   {{"rank", 4}, {"logical", 4}, {"physical", 4}, {quantity.key}});
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        rows.row({std::to_string(i + 1), std::to_string(ranked[i].tile.logical),
                  std::to_string(ranked[i].tile.physical), std::to_string(ranked[i].value)});
    }
}

}  // namespace talvo_info
