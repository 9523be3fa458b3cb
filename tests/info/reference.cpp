// The library's tables computed straight from its public functions, for the
// end-to-end tests to hold talvo_info's output against: raw little-endian
// int32 values, row after row.
//
//   info_reference time|paired|displacement logical|physical > table.bin
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "talvo_target/topology.hpp"

// Builds one square table over the Quelt tiles in memory and writes it to standard output in a
// single call. The order argument decides which tile each row and column stands for, while the
// timing functions are given physical ids in both orders. A wrong argument count exits with 2 and
// a short write with 1.
int main(int argc, char** argv) {
    using namespace talvo_target::topology;
    if (argc != 3) {
        std::fputs("usage: info_reference time|paired|displacement logical|physical\n", stderr);
        return 2;
    }
    const std::string_view kind = argv[1];
    const bool logical = std::string_view(argv[2]) == "logical";
    const Topology quelt = Topology::quelt();
    std::vector<std::uint32_t> ids;
    for (std::uint16_t i = 0; i < quelt.tile_count(); ++i) {
        // Position i stands for logical tile i or physical tile i; in logical order position 5
        // therefore holds 130.
        ids.push_back(logical ? quelt.physical(i).value() : i);
    }
    std::vector<unsigned char> bytes;
    for (const std::uint32_t source : ids) {
        for (const std::uint32_t destination : ids) {
            const std::int32_t value = kind == "time"     ? time_to_mux(source, destination)
                                       : kind == "paired" ? paired_time_to_mux(source, destination)
                                                          : route_displacement(source, destination);
            // Going through unsigned and shifting fixes the byte order whatever the host's is: -2
            // becomes 0xFFFFFFFE and is stored as FE FF FF FF.
            const auto bits = static_cast<std::uint32_t>(value);
            for (int shift = 0; shift < 32; shift += 8) {
                bytes.push_back(static_cast<unsigned char>(bits >> shift));
            }
        }
    }
    // A full table is 1472 * 1472 * 4 = 8667136 bytes.
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
}
