// The service information of one multiplex, read from its transport stream with libdvbpsi: the
// PAT, each PMT it names, the SDT (actual) and the NIT (actual). A scan feeds it what the output pin
// delivers while the hardware PID filter passes only the PIDs it asks for.
//
// Usage:
//
//     PsiCollector psi;
//     MapPids(graph, psi.WantedPids());          // 0, 16, 17 at first
//     psi.Feed(frame_bytes);                     // as often as frames come; any split
//     if (psi.WantedPids() != mapped) ...        // after the PAT: the PMTs too
//     if (psi.Complete()) { const MultiplexInfo& info = psi.Info(); ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/tuning.h"

namespace vesk::host {

constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kNitPid = 0x0010;
constexpr uint16_t kSdtPid = 0x0011;
// The programs of a PAT that the collector keeps: a real multiplex carries a few dozen, a stream
// may claim tens of thousands.
constexpr size_t kMaxPrograms = 1024;

// One service as the PAT, its PMT and the SDT describe it.
struct ServiceEntry {
    uint16_t service_id = 0;
    uint16_t pmt_pid = 0;
    std::string name;          // SDT service descriptor; "" until the SDT names it
    std::string provider;      // SDT service descriptor
    uint8_t service_type = 0;  // SDT service descriptor (1: digital television, 2: radio, ...)
    bool scrambled = false;    // SDT free_CA_mode, or a CA descriptor in the PMT
    uint16_t pcr_pid = 0x1FFF;
    std::vector<uint16_t> video_pids;  // PMT streams of a video stream type, in PMT order
    std::vector<uint16_t> audio_pids;  // PMT streams of an audio stream type, in PMT order
    bool pmt_seen = false;
    bool sdt_seen = false;
};

// What the stream says of itself.
struct MultiplexInfo {
    std::optional<uint16_t> transport_stream_id;  // PAT
    std::optional<uint16_t> original_network_id;  // SDT actual
    std::optional<uint16_t> network_id;           // NIT actual
    std::string network_name;                     // NIT network name descriptor
    std::vector<ServiceEntry> services;           // in PAT order (program 0 left out)
    size_t programs_dropped = 0;  // programs of the PAT beyond kMaxPrograms, not kept
    // The NIT actual's terrestrial delivery system descriptor for this transport stream, if it
    // carries one: the multiplex's parameters as the broadcaster states them.
    std::optional<Tuning> delivery;
    bool pat_seen = false;
    bool sdt_seen = false;
    bool nit_seen = false;
};

// The PMT PIDs for the next run of a reader whose PID filter has room for `room` of them beside
// PAT, NIT and SDT: by rising PID, those of services whose PMT is still to be read, leaving out
// the PIDs `tried` (sorted) and PAT, NIT and SDT themselves (mapped throughout).
std::vector<uint16_t> NextPmtBatch(const MultiplexInfo& info, const std::vector<uint16_t>& tried,
                                   size_t room);

class PsiCollector {
  public:
    PsiCollector();
    ~PsiCollector();
    PsiCollector(const PsiCollector&) = delete;
    PsiCollector& operator=(const PsiCollector&) = delete;

    // Whole or partial transport packets, as frames cut the stream; a packet split across two
    // calls is joined. Bytes that are not in sync are skipped until the next sync byte.
    void Feed(std::span<const uint8_t> bytes);

    // The PIDs to pass: PAT, NIT and SDT, and every PMT the PAT names (by rising PID, no repeats).
    std::vector<uint16_t> WantedPids() const;
    // The PAT, every PMT it names, the SDT actual and the NIT actual have each been read whole.
    bool Complete() const;
    const MultiplexInfo& Info() const;

  private:
    struct Decoders;  // libdvbpsi's handles; no libdvbpsi type leaves psi.cpp
    std::unique_ptr<Decoders> decoders_;
};

}  // namespace vesk::host
