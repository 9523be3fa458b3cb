// The tiles nearest one tile by a timing quantity: the candidates ordered by
// its value from that tile (route displacement by magnitude), ties by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "output.hpp"
#include "quantity.hpp"
#include "records.hpp"
#include "tile_map.hpp"

namespace talvo_info {

struct Ranked {
    Tile tile;
    std::int32_t value;
};

// The first `top` of `candidates` (given in id order) by `kind` from `from`.
// A counting sort over the quantity's small range: linear in the candidates.
// The storage is left uninitialised until written: filling it first would
// cost as much again as the sort.
class Nearest {
public:
    explicit Nearest(std::size_t count)
        : tiles_(std::make_unique_for_overwrite<Ranked[]>(count)), count_(count) {}
    Ranked* data() { return tiles_.get(); }
    std::span<const Ranked> tiles() const { return {tiles_.get(), count_}; }

private:
    std::unique_ptr<Ranked[]> tiles_;
    std::size_t count_;
};
Nearest nearest(TableKind kind, Tile from, std::span<const Tile> candidates, std::size_t top);

void write_near(Output& out, TableKind kind, Tile from, std::span<const Ranked> ranked,
                RecordFormat format);

}  // namespace talvo_info
