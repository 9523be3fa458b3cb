/*
 * Permutes a list of checks so that the same seed, applied to the same names in the same starting
 * order, gives the same result. shuffle_checks hashes the names once, then makes a Fisher-Yates
 * pass whose draws form a chain of SipHash values. Bytes are packed and unpacked by shifts, so the
 * outcome does not depend on the machine's byte order. clock_seed takes a seed from the wall
 * clock.
 */
#include "config/shuffle.hpp"

#include <bit>
#include <chrono>
#include <utility>
#include <vector>

#include "talvo_base/failure.hpp"

namespace talvo_runner {
namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void absorb(std::uint64_t word, int rounds) {
        v3 ^= word;
        for (int i = 0; i < rounds; ++i) round();
        v0 ^= word;
    }
};

std::uint64_t load_le(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t word = 0;
    // Widened before the shift, since a byte promotes to int and a shift by 32 or more would be
    // undefined there.
    for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
    return word;
}

void append_le(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t hash_bytes(const std::vector<std::uint8_t>& bytes) {
    return siphash(bytes, 1, 3);
}

}  // namespace

std::uint64_t siphash(std::span<const std::uint8_t> bytes, int compression_rounds,
                      int finalization_rounds, std::uint64_t k0, std::uint64_t k1) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(&bytes[i], 8), compression_rounds);
    // For 13 bytes, `whole` is 8 and five remain. The tail is at most 7 bytes, which leaves the
    // top byte free for the low 8 bits of the length.
    const std::uint64_t last =
        load_le(bytes.data() + whole, bytes.size() - whole) | (std::uint64_t{bytes.size()} << 56);
    s.absorb(last, compression_rounds);
    s.v2 ^= 0xff;
    for (int i = 0; i < finalization_rounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t names_hash(std::span<const CheckDescriptor* const> checks) {
    std::vector<std::uint8_t> bytes;
    append_le(bytes, checks.size());
    for (const CheckDescriptor* check : checks) {
        append_le(bytes, 2);
        bytes.insert(bytes.end(), check->name.begin(), check->name.end());
        // This byte cannot occur in UTF-8 text, so it marks where a name ends: `ab`, `c` hashes
        // different input from `a`, `bc`. Changing any byte fed in here changes the order a known
        // seed gives.
        bytes.push_back(0xff);
        append_le(bytes, 0);
    }
    return hash_bytes(bytes);
}

void shuffle_checks(std::span<const CheckDescriptor*> checks, std::uint64_t seed) {
    // Taken before the first swap, because the hash depends on the order of the names.
    const std::uint64_t names = names_hash(checks);
    std::uint64_t state = seed;
    const std::size_t n = checks.size();
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < n; ++i) {
        bytes.clear();
        append_le(bytes, state);
        append_le(bytes, names);
        state = hash_bytes(bytes);
        // With n = 5 and i = 3 the remainder is 0 or 1, so j is 3 or 4. The divisor is at least 1
        // inside the loop.
        const std::size_t j = i + static_cast<std::size_t>(state % (n - i));
        if (j != i) std::swap(checks[i], checks[j]);
    }
}

std::uint64_t clock_seed() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
    if (nanoseconds.count() < 0)
        talvo_base::fail("Failed to get system time: the clock is set before 1970-01-01");
    return static_cast<std::uint64_t>(nanoseconds.count());
}

}  // namespace talvo_runner
