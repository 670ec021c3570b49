// `vesk scan`: tune every frequency of a region file (or of a band's raster) through the filter as
// a graph does, read the signal, and for each multiplex that locks read its services from the
// stream. The same multiplex found twice is kept once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/channel_file.h"
#include "host/commands.h"
#include "host/psi.h"
#include "host/tuning.h"

namespace vesk::host {

enum class Band : uint8_t { Vhf, Uhf, All };

// The blind scan's frequencies: VHF band III on the 7 MHz raster (channels 5 to 12, 177.5 to
// 226.5 MHz), UHF bands IV and V on the 8 MHz raster (channels 21 to 69, 474 to 858 MHz); each
// with its bandwidth, by rising frequency.
std::vector<Tuning> BandFrequencies(Band band);
// The raster's channel number of a frequency within 500 kHz of a channel's centre.
std::optional<int> ChannelNumber(uint32_t frequency_hz);

enum class ScanOutcome : uint8_t {
    NoSignal,      // no signal present
    SignalNoLock,  // a signal, but the demodulator did not lock
    LockedNoPat,   // locked, but the stream carried no PAT in time
    Locked,        // locked, with the services the stream lists
};

// "no signal", "signal, no lock", "locked, no PAT", "locked".
const char* ScanOutcomeName(ScanOutcome outcome);

// One tuned frequency, as the scan's line for it says.
struct ScanPoint {
    Tuning requested;            // as the region file or the raster gives it
    std::optional<int> channel;  // ChannelNumber(requested.frequency_hz)
    // What the receiver tuned: the requested frequency, unless the receiver's region rules put
    // the tuner elsewhere (the scan redirect parks it near a multiplex just found).
    uint32_t tuned_hz = 0;
    ScanOutcome outcome = ScanOutcome::NoSignal;
    long strength = 0;  // KSPROPERTY_BDA_SIGNAL_STRENGTH
    long quality = 0;   // KSPROPERTY_BDA_SIGNAL_QUALITY, 0..100
    std::optional<Tuning> detected;  // what the receiver detected, when it locked
    size_t services = 0;             // services found here (0 also for a repeat)
    // Index into ScanResult::multiplexes of the multiplex found here, if any; a repeat of one
    // found earlier points at that one.
    std::optional<size_t> multiplex;
    bool repeat = false;   // the multiplex was found before (same network and transport stream)
    uint64_t stream_ns = 0;  // the scan's stream time when this frequency was done
};

// One multiplex found, once.
struct ScannedMultiplex {
    Tuning tuning;  // the frequency it locked on, with the detected parameters
    std::optional<int> channel;
    MultiplexInfo info;
};

struct ScanResult {
    std::vector<ScanPoint> points;  // in the order tuned
    std::vector<ScannedMultiplex> multiplexes;
    uint64_t stream_ns = 0;   // the whole scan on the machine's clock: what it takes on the air
    bool interrupted = false;  // a stop request ended it early
};

// Every service of every multiplex found, as a channel file keeps them.
std::vector<Channel> ChannelsOf(const ScanResult& result);

// The band as a picture: strength and quality of every tuned frequency across the band, the
// locked multiplexes marked with their channel number and service count. A whole SVG document.
std::string BandPlotSvg(const ScanResult& result);

}  // namespace vesk::host
