// The benchmarks' baselines compute exactly what the library computes, so the
// ratios bench/run.sh reports compare the same work. Bits 11-31 of an id are
// ignored by both (Timing.IgnoresBitsElevenToThirtyOne), so 2048 x 2048 pairs
// cover every input, the 1472 x 1472 Quelt pairs among them.
#include "topology_baseline.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "talvo_target/topology.hpp"

namespace talvo_target::topology {
namespace {

namespace baseline = talvo_bench::baseline;

TEST(Baseline, MapAgreesOnEverySixteenBitId) {
    for (std::uint32_t wide = 0; wide <= 0xFFFF; ++wide) {
        const auto logical = static_cast<std::uint16_t>(wide);
        ASSERT_EQ(baseline::logical_to_physical(logical), quelt_logical_to_physical(logical))
            << "logical " << logical;
    }
}

TEST(Baseline, TimingAgreesOnEveryPair) {
    for (std::uint32_t source = 0; source < 2048; ++source) {
        for (std::uint32_t destination = 0; destination < 2048; ++destination) {
            ASSERT_EQ(baseline::time_to_mux(source, destination), time_to_mux(source, destination))
                << source << " -> " << destination;
            ASSERT_EQ(baseline::paired_time_to_mux(source, destination),
                      paired_time_to_mux(source, destination))
                << source << " -> " << destination;
        }
    }
}

TEST(Baseline, TimingIgnoresBitsElevenToThirtyOne) {
    for (std::uint32_t high : {0x800u, 0xFFFF'F800u, 0x5555'5000u}) {
        SCOPED_TRACE(testing::Message() << "high bits " << std::hex << high);
        for (std::uint32_t source = 0; source < 2048; source += 7) {
            for (std::uint32_t destination = 0; destination < 2048; destination += 3) {
                ASSERT_EQ(baseline::time_to_mux(source | high, destination | high),
                          time_to_mux(source, destination));
                ASSERT_EQ(baseline::paired_time_to_mux(source | high, destination | high),
                          paired_time_to_mux(source, destination));
            }
        }
    }
}

}  // namespace
}  // namespace talvo_target::topology
