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

// Below this share of the candidates, the few asked for are found without
// sorting the rest.
constexpr std::size_t FEW_DIVISOR = 16;

// The first `kept` candidates by key, for a `kept` much smaller than the
// candidates: the threshold key rises a level at a time (each level a pass
// over the keys that the compiler vectorises) until it admits `kept`, and
// then only the candidates at or below it are collected and sorted.
Nearest few_nearest(std::span<const Tile> candidates, const std::int32_t* values,
                    const std::int16_t* keys, std::uint32_t kept, std::int16_t low) {
    const std::size_t n = candidates.size();
    constexpr std::int16_t NONE = KEYS;
    // Each pass counts the keys at the threshold and finds the next key above
    // it, in 16-bit lanes (at most 1472 candidates, so the counts fit).
    std::int16_t threshold = low;
    std::uint32_t admitted = 0;
    while (true) {
        std::uint16_t level = 0;
        std::int16_t above = NONE;
        for (std::size_t i = 0; i < n; ++i) {
            level = static_cast<std::uint16_t>(level + (keys[i] == threshold ? 1 : 0));
            above = std::min(above, keys[i] > threshold ? keys[i] : NONE);
        }
        admitted += level;
        if (admitted >= kept) break;
        threshold = above;
    }
    // Collected a block at a time: most blocks hold no admitted key, and a
    // fixed-size test of a whole block is one vector comparison.
    constexpr std::size_t BLOCK = 16;
    const auto chosen = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    std::size_t count = 0;
    std::size_t at = 0;
    for (; at + BLOCK <= n; at += BLOCK) {
        int any = 0;
        for (std::size_t j = 0; j < BLOCK; ++j) any |= keys[at + j] <= threshold ? 1 : 0;
        if (any == 0) continue;
        for (std::size_t j = at; j < at + BLOCK; ++j) {
            if (keys[j] <= threshold) chosen[count++] = static_cast<std::uint32_t>(j);
        }
    }
    for (; at < n; ++at) {
        if (keys[at] <= threshold) chosen[count++] = static_cast<std::uint32_t>(at);
    }
    // Stable: the indices come in candidate order, so ties keep it.
    std::stable_sort(chosen.get(), chosen.get() + count,
                     [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    Nearest result(kept);
    for (std::uint32_t i = 0; i < kept; ++i) {
        result.data()[i] = {candidates[chosen[i]], values[chosen[i]]};
    }
    return result;
}

}  // namespace

Nearest nearest(TableKind kind, Tile from, std::span<const Tile> candidates, std::size_t top) {
    const std::size_t n = candidates.size();
    const auto columns = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    for (std::size_t i = 0; i < n; ++i) columns[i] = candidates[i].physical;
    const auto values = std::make_unique_for_overwrite<std::int32_t[]>(n);
    const std::array<std::uint32_t, 1> row{from.physical};
    fill_rows(kind, row, std::span(columns.get(), n), 0, 1, values.get());

    // Signed 16-bit keys, whose minimum and maximum SSE2 computes directly.
    const auto keys = std::make_unique_for_overwrite<std::int16_t[]>(n);
    std::int16_t low = KEYS - 1;
    std::int16_t high = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t value = values[i];
        keys[i] = static_cast<std::int16_t>(kind == TableKind::Displacement ? std::abs(value)
                                                                            : value + KEY_OFFSET);
        low = std::min(low, keys[i]);
        high = std::max(high, keys[i]);
    }
    const auto kept = static_cast<std::uint32_t>(std::min(top, n));
    if (std::size_t{kept} * FEW_DIVISOR <= n)
        return few_nearest(candidates, values.get(), keys.get(), kept, low);

    // A stable counting sort. Neighbouring tiles often share a value, and a
    // single count (or place) would then wait on its own last increment; so
    // the candidates go in WAYS contiguous parts, counted and placed side by
    // side, each with its own counts, the parts in order so that ties keep
    // the candidates' order.
    constexpr std::size_t WAYS = 4;
    const std::size_t part = (n + WAYS - 1) / WAYS;
    const auto part_of = [&](std::size_t way) {
        return std::pair{std::min(n, way * part), std::min(n, (way + 1) * part)};
    };
    std::array<std::array<std::uint32_t, KEYS>, WAYS> next{};
    std::size_t whole = n;  // steps in which every part has a candidate
    for (std::size_t way = 0; way < WAYS; ++way) {
        whole = std::min(whole, part_of(way).second - part_of(way).first);
    }
    for (std::size_t step = 0; step < whole; ++step) {
        for (std::size_t way = 0; way < WAYS; ++way)
            ++next[way][static_cast<std::size_t>(keys[way * part + step])];
    }
    for (std::size_t way = 0; way < WAYS; ++way) {
        const auto [first, last] = part_of(way);
        for (std::size_t at = first + whole; at < last; ++at)
            ++next[way][static_cast<std::size_t>(keys[at])];
    }
    std::uint32_t position = 0;
    for (auto key = static_cast<std::size_t>(low); key <= static_cast<std::size_t>(high); ++key) {
        for (std::size_t way = 0; way < WAYS; ++way) {
            const std::uint32_t count = next[way][key];
            next[way][key] = position;
            position += count;
        }
    }
    // Only the first `top` places are kept; past them a candidate is skipped.
    Nearest nearest_tiles(kept);
    Ranked* const ranked = nearest_tiles.data();
    const auto place = [&](std::size_t way, std::size_t at) {
        const std::uint32_t to = next[way][static_cast<std::size_t>(keys[at])]++;
        if (to < kept) ranked[to] = {candidates[at], values[at]};
    };
    for (std::size_t step = 0; step < whole; ++step) {
        for (std::size_t way = 0; way < WAYS; ++way) place(way, way * part + step);
    }
    for (std::size_t way = 0; way < WAYS; ++way) {
        const auto [first, last] = part_of(way);
        for (std::size_t at = first + whole; at < last; ++at) place(way, at);
    }
    return nearest_tiles;
}

void write_near(Output& out, TableKind kind, Tile from, std::span<const Ranked> ranked,
                RecordFormat format) {
    const Quantity& quantity = quantity_of(kind);
    if (format == RecordFormat::Json) {
        nlohmann::ordered_json tiles = nlohmann::ordered_json::array();
        for (const Ranked& entry : ranked) {
            const TileFields fields = fields_of(entry.tile.physical);
            tiles.push_back({{"logical", entry.tile.logical},
                             {"physical", entry.tile.physical},
                             {"row", fields.row},
                             {"column_group", fields.column_group},
                             {"side", fields.side},
                             {"lane", fields.lane},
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
                   {{"rank", 4},
                    {"logical", 4},
                    {"physical", 4},
                    {"row", 2},
                    {"column_group", 2},
                    {"side", 1},
                    {"lane", 1},
                    {quantity.key}});
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        const TileFields fields = fields_of(ranked[i].tile.physical);
        rows.row({std::to_string(i + 1), std::to_string(ranked[i].tile.logical),
                  std::to_string(ranked[i].tile.physical), std::to_string(fields.row),
                  std::to_string(fields.column_group), std::to_string(fields.side),
                  std::to_string(fields.lane), std::to_string(ranked[i].value)});
    }
}

}  // namespace talvo_info
