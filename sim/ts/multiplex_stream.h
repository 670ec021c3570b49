// The transport stream a multiplex of the sky carries, as the demodulator delivers it.
//
// Content. A multiplex carries 1 to 6 services (the overlay may name up to 8; otherwise their
// names, the provider and how many there are follow from the seed and the transmitter's
// frequency). Each has a video stream (MPEG-1 video, a grey 176 x 144 picture a PES, 25 a second)
// and an audio stream (MPEG-1 layer II, one PES a 24 ms frame), PES packets with PTS, and a PCR on
// its video PID every 20 ms. Tables: PAT and each PMT every 100 ms, SDT (actual, with service and provider names) and
// NIT (actual, with the terrestrial delivery system descriptor of the transmitter's parameters)
// every 500 ms, TDT and TOT every second; none of them when the overlay says `tables = none`
// (Transmitter::tables), where the services are there but nothing announces them. Null packets
// fill the rest to the transmitter's DVB-T payload rate (PayloadBitRate), exactly.
//
// Time. Packet k is on the air k x 1504 / rate seconds after the stream started: the PCR says so
// in 27 MHz ticks (from PCR_START_TICKS), PTS follow the PCR 700 ms ahead, and TDT and TOT give
// STREAM_START_UTC plus that time.
//
// The stream is a pure function of (transmitter, seed, packet index): Rewind() and the same packets
// come again. Next() writes a prebuilt template and patches a few header bytes; it allocates
// nothing.
//
// Usage:
//
//     sim::MultiplexStream stream(transmitter, sky.Seed());
//     uint8_t packet[sim::TS_PACKET_SIZE];
//     stream.Next(packet);                        // packet 0, then 1, ...
//     uint64_t at = stream.PacketNs(1000);        // when packet 1000 is complete, after the start
//     for (const sim::ServiceInfo& s : sim::MultiplexServices(transmitter, seed)) ... s.name ...
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/sky/sky.h"

namespace sim {

constexpr size_t TS_PACKET_SIZE = 188;
constexpr uint8_t TS_SYNC_BYTE = 0x47;
constexpr uint16_t TS_NULL_PID = 0x1FFF;
constexpr uint16_t TS_PID_COUNT = 0x2000;

// The network every multiplex of the sky belongs to.
constexpr uint16_t ORIGINAL_NETWORK_ID = 0x3FF1;
constexpr uint16_t NETWORK_ID = 0x3FF1;
constexpr const char* NETWORK_NAME = "Vesk Terrestrial";
// The 27 MHz clock of packet 0, and UTC at packet 0 (2025-01-01 00:00:00, in Unix seconds).
constexpr uint64_t PCR_START_TICKS = 27'000'000ULL * 10;
constexpr int64_t STREAM_START_UTC = 1'735'689'600;
// How far ahead of the PCR presentation runs, in 90 kHz ticks.
constexpr uint64_t PTS_DELAY_TICKS = 63'000;

struct ServiceInfo {
    uint16_t service_id = 0;
    std::string name;
    std::string provider;
    uint16_t pmt_pid = 0;
    uint16_t video_pid = 0;  // also the PCR PID
    uint16_t audio_pid = 0;
};

// The transport_stream_id of a multiplex: its frequency in units of 100 kHz.
uint16_t TransportStreamId(const Transmitter& transmitter);
// The multiplex's services in PAT order.
std::vector<ServiceInfo> MultiplexServices(const Transmitter& transmitter, uint64_t seed);

class MultiplexStream {
  public:
    MultiplexStream(const Transmitter& transmitter, uint64_t seed);

    const Transmitter& Source() const { return transmitter_; }
    uint64_t Seed() const { return seed_; }
    const std::vector<ServiceInfo>& Services() const { return services_; }
    double BitRate() const { return rate_; }
    // When packet `index` is complete, in ns after the stream started.
    uint64_t PacketNs(uint64_t index) const;

    // The index of the packet Next() writes.
    uint64_t Position() const { return index_; }
    // The PID of that packet, without moving on.
    uint16_t NextPid();
    // Writes the next packet and moves on; with an empty span only moves on.
    void Next(std::span<uint8_t> packet);
    void Rewind();

  private:
    enum class LaneKind : uint8_t { Table, Time, Pes, Pcr };
    using Packet = std::array<uint8_t, TS_PACKET_SIZE>;

    // One PID's (or the PCR's) share of the stream: a cycle of packet templates, due at a fixed
    // period in packets (fixed point, 32 fractional bits).
    struct Lane {
        LaneKind kind = LaneKind::Table;
        uint16_t pid = 0;
        uint64_t period = 0;
        std::vector<Packet> templates;
        uint64_t pts_step = 0;  // Pes: 90 kHz ticks a PES
        size_t cc_lane = 0;     // Pcr: the lane whose continuity counter the PID has
        // Moving state.
        uint64_t due = 0;
        size_t next = 0;        // template to send next
        uint64_t units = 0;     // PES or table cycles completed
        uint8_t cc = 0;         // next continuity counter
    };

    void AddTable(uint16_t pid, std::span<const uint8_t> section, double interval_s);
    void AddTables();
    void AddService(const ServiceInfo& service, double video_packets_per_s);
    void AddPes(uint16_t pid, std::vector<uint8_t> pes, double interval_s, uint64_t pts_step);
    size_t Choose();
    void Patch(Lane& lane, uint8_t* packet);
    uint64_t Period(double interval_s, size_t packets) const;

    const Transmitter transmitter_;
    const uint64_t seed_;
    const double rate_;
    const double packets_per_s_;
    const double ns_per_packet_;
    const double ticks_per_packet_;  // 27 MHz
    std::vector<ServiceInfo> services_;
    std::vector<Lane> lanes_;
    Packet null_packet_{};
    uint64_t index_ = 0;
    size_t chosen_ = SIZE_MAX;  // the lane of packet index_ (SIZE_MAX: a null packet)
    bool decided_ = false;      // chosen_ is decided
};

}  // namespace sim
