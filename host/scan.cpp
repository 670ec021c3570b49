// The rasters of a blind scan and what a scan's result gives a channel file.
#include "host/scan.h"

#include <cstdlib>

namespace vesk::host {

namespace {

// One band of a raster: channel `first` is centred on `first_hz`, each next one `step_hz` above.
struct Raster {
    int first;
    int last;
    uint32_t first_hz;
    uint32_t step_hz;  // also the channel's bandwidth
};

// VHF band III (7 MHz) and UHF bands IV and V (8 MHz).
constexpr Raster kVhf{5, 12, 177'500'000, 7'000'000};
constexpr Raster kUhf{21, 69, 474'000'000, 8'000'000};
// A frequency this close to a channel's centre is that channel (an offset of a sixth of a MHz or
// two is still the channel).
constexpr uint32_t kChannelReachHz = 500'000;

void AddRaster(const Raster& raster, std::vector<Tuning>* tunings) {
    for (int channel = raster.first; channel <= raster.last; ++channel) {
        Tuning tuning;
        tuning.system = SYS_DVBT;
        tuning.frequency_hz =
            raster.first_hz + static_cast<uint32_t>(channel - raster.first) * raster.step_hz;
        tuning.bandwidth_hz = raster.step_hz;
        tunings->push_back(tuning);
    }
}

std::optional<int> RasterChannel(const Raster& raster, uint32_t frequency_hz) {
    const int64_t offset = int64_t{frequency_hz} - raster.first_hz;
    const int64_t step = raster.step_hz;
    // The nearest channel, rounding half away from the raster's start.
    const int64_t index = (offset + (offset >= 0 ? step / 2 : -step / 2)) / step;
    const int channel = raster.first + static_cast<int>(index);
    if (channel < raster.first || channel > raster.last) return std::nullopt;
    if (std::llabs(offset - index * step) > int64_t{kChannelReachHz}) return std::nullopt;
    return channel;
}

}  // namespace

std::vector<Tuning> BandFrequencies(Band band) {
    std::vector<Tuning> tunings;
    if (band != Band::Uhf) AddRaster(kVhf, &tunings);
    if (band != Band::Vhf) AddRaster(kUhf, &tunings);
    return tunings;
}

std::optional<int> ChannelNumber(uint32_t frequency_hz) {
    if (auto channel = RasterChannel(kVhf, frequency_hz)) return channel;
    return RasterChannel(kUhf, frequency_hz);
}

const char* ScanOutcomeName(ScanOutcome outcome) {
    switch (outcome) {
        case ScanOutcome::NoSignal:
            return "no signal";
        case ScanOutcome::SignalNoLock:
            return "signal, no lock";
        case ScanOutcome::LockedNoPat:
            return "locked, no PAT";
        case ScanOutcome::Locked:
            return "locked";
    }
    return "?";
}

std::vector<Channel> ChannelsOf(const ScanResult& result) {
    std::vector<Channel> channels;
    for (const ScannedMultiplex& multiplex : result.multiplexes) {
        for (const ServiceEntry& service : multiplex.info.services) {
            Channel channel;
            channel.name = WritableChannelName(service.name, service.service_id);
            channel.provider = service.provider;
            channel.service_id = service.service_id;
            channel.tuning = multiplex.tuning;
            channel.video_pids = service.video_pids;
            channel.audio_pids = service.audio_pids;
            channels.push_back(std::move(channel));
        }
    }
    return channels;
}

}  // namespace vesk::host
