// A running record of a byte stream: how many bytes and a 64-bit hash of all of them, so that two
// sides of a transfer (the bridge's stream endpoint and a file the host wrote) can be compared
// without keeping the bytes.
//
// The hash takes the stream eight bytes at a time, each as a little-endian word: hash = (hash ^
// word) * PRIME, rotated; a last partial word is taken byte by byte as FNV-1a 64 does (hash =
// (hash ^ byte) * PRIME). A stream runs at tens of megabytes a second, and a byte-at-a-time hash
// cost more than the rest of the simulator's work on it.
//
// Usage:
//
//     sim::StreamDigest digest;
//     digest.Update(bytes);                 // any split of the same bytes gives the same value
//     EXPECT_EQ(digest.Value(), receiver.StreamSent().digest);
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace sim {

class StreamDigest {
  public:
    static constexpr uint64_t OFFSET_BASIS = 0xCBF29CE484222325ULL;
    static constexpr uint64_t PRIME = 0x100000001B3ULL;

    void Update(std::span<const uint8_t> bytes) {
        const uint8_t* at = bytes.data();
        size_t left = bytes.size();
        bytes_ += left;
        // First the word begun by an earlier call.
        while (pending_count_ != 0 && pending_count_ < 8 && left != 0) {
            pending_ |= static_cast<uint64_t>(*at++) << (8 * pending_count_++);
            --left;
        }
        if (pending_count_ == 8) {
            hash_ = Mix(hash_, pending_);
            pending_ = 0;
            pending_count_ = 0;
        }
        uint64_t hash = hash_;
        for (; left >= 8; at += 8, left -= 8) {
            uint64_t word;
            std::memcpy(&word, at, 8);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            hash = Mix(hash, word);
        }
        hash_ = hash;
        for (; left != 0; --left)
            pending_ |= static_cast<uint64_t>(*at++) << (8 * pending_count_++);
    }
    uint64_t Value() const {
        uint64_t hash = hash_;
        for (unsigned i = 0; i < pending_count_; ++i) {
            hash = (hash ^ ((pending_ >> (8 * i)) & 0xFF)) * PRIME;
        }
        return hash;
    }
    uint64_t Bytes() const { return bytes_; }

  private:
    static uint64_t Mix(uint64_t hash, uint64_t word) {
        return std::rotl((hash ^ word) * PRIME, 29);
    }

    uint64_t hash_ = OFFSET_BASIS;
    uint64_t pending_ = 0;        // the bytes of a word not yet whole, the first lowest
    unsigned pending_count_ = 0;  // how many
    uint64_t bytes_ = 0;
};

// What the stream endpoint sent: the bytes the host accepted, the whole 188-byte packets among
// them, and the digest of those bytes.
struct StreamTally {
    uint64_t bytes = 0;
    uint64_t ts_packets = 0;
    uint64_t digest = StreamDigest::OFFSET_BASIS;
};

}  // namespace sim
