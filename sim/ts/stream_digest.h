// A running record of a byte stream: how many bytes and an FNV-1a 64 hash of all of them, so that
// two sides of a transfer (the bridge's stream endpoint and a file the host wrote) can be compared
// without keeping the bytes.
//
// Usage:
//
//     sim::StreamDigest digest;
//     digest.Update(bytes);                 // any split of the same bytes gives the same value
//     EXPECT_EQ(digest.Value(), receiver.StreamSent().digest);
#pragma once

#include <cstdint>
#include <span>

namespace sim {

class StreamDigest {
  public:
    static constexpr uint64_t OFFSET_BASIS = 0xCBF29CE484222325ULL;
    static constexpr uint64_t PRIME = 0x100000001B3ULL;

    void Update(std::span<const uint8_t> bytes) {
        uint64_t hash = hash_;
        for (uint8_t byte : bytes) hash = (hash ^ byte) * PRIME;
        hash_ = hash;
        bytes_ += bytes.size();
    }
    uint64_t Value() const { return hash_; }
    uint64_t Bytes() const { return bytes_; }

  private:
    uint64_t hash_ = OFFSET_BASIS;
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
