/*
 * Builds a Sky from a region file and an optional overlay, then answers questions about it: which
 * transmitter lies near a frequency, and how to sum it all up in one line. Load() reads the region
 * first, because the overlay changes transmitters that have already been read, and hands out a Sky
 * only when both reads have succeeded. Find() depends on the rising frequency order that
 * ReadRegionFile leaves. The ToString() functions turn the enum values into the text shown to
 * people.
 */
#include "sim/sky/sky.h"

#include <algorithm>
#include <cstdio>

#include "sim/sky/sky_files.h"

namespace sim {

LoadedSky Sky::Load(const std::filesystem::path& region_path,
                    const std::filesystem::path& overlay_path) {
    LoadedSky loaded;
    RegionFile region = ReadRegionFile(region_path);
    if (!region.error.empty()) {
        loaded.error = std::move(region.error);
        return loaded;
    }
    Sky sky;
    sky.region_ = region_path.filename().string();
    if (!overlay_path.empty()) {
        // The overlay changes the region's transmitters in place, so it must run before they are
        // moved into the sky. On failure they may be half changed, and returning here drops them
        // along with `region`.
        OverlayFile overlay = ApplyOverlayFile(overlay_path, region.transmitters);
        if (!overlay.error.empty()) {
            loaded.error = std::move(overlay.error);
            return loaded;
        }
        sky.overlay_ = overlay_path.filename().string();
        // A value the overlay leaves out falls back to the same default that the member's
        // initialiser gives a sky loaded without an overlay.
        sky.crystal_offset_ppm_ = overlay.crystal_offset_ppm.value_or(DEFAULT_CRYSTAL_OFFSET_PPM);
        sky.seed_ = overlay.seed.value_or(DEFAULT_SEED);
    }
    sky.transmitters_ = std::move(region.transmitters);
    sky.notes_ = std::move(region.notes);
    loaded.sky = std::move(sky);
    return loaded;
}

std::filesystem::path Sky::DefaultRegionPath() {
    return "/usr/share/dvb/dvb-t/uk-CrystalPalace";
}

// The first transmitter at or above rf_hz and the one just before it are the only candidates for
// the nearest. With transmitters at 506 and 529.833 MHz, asking for 530 MHz leaves `above` at the
// end; the one before it is 167,000 Hz away, found within 500,000 but not within 100,000.
const Transmitter* Sky::Find(uint64_t rf_hz, uint64_t within_hz) const {
    auto above = std::lower_bound(
        transmitters_.begin(), transmitters_.end(), rf_hz,
        [](const Transmitter& transmitter, uint64_t hz) { return transmitter.frequency_hz < hz; });
    const Transmitter* nearest = nullptr;
    uint64_t nearest_distance = 0;
    auto consider = [&](const Transmitter& transmitter) {
        // Frequencies are unsigned, so the smaller is subtracted from the larger; the other way
        // round would wrap to a huge distance.
        const uint64_t distance = transmitter.frequency_hz > rf_hz
                                      ? transmitter.frequency_hz - rf_hz
                                      : rf_hz - transmitter.frequency_hz;
        if (!nearest || distance < nearest_distance) {
            nearest = &transmitter;
            nearest_distance = distance;
        }
    };
    if (above != transmitters_.begin()) consider(*(above - 1));  // first: the lower wins a tie
    if (above != transmitters_.end()) consider(*above);
    // A distance of exactly within_hz still counts. With no transmitters `nearest` stays null.
    return nearest && nearest_distance <= within_hz ? nearest : nullptr;
}

std::string Sky::Description() const {
    // Load() stores the region's file name here; a default-constructed Sky has none.
    if (region_.empty()) return "empty sky: nothing on the air";
    const auto count = [&](DeliverySystem system) {
        return std::count_if(transmitters_.begin(), transmitters_.end(),
                             [&](const Transmitter& tx) { return tx.system == system; });
    };
    std::string text = region_ + ": " + std::to_string(count(DeliverySystem::DvbT)) + " DVB-T, " +
                       std::to_string(count(DeliverySystem::DvbT2)) + " DVB-T2 " +
                       (transmitters_.size() == 1 ? "multiplex" : "multiplexes");
    if (!overlay_.empty()) {
        char crystal[32];
        // The sign is written even for zero and positive offsets: 2.5 gives "+2.5" and 0 gives
        // "+0".
        std::snprintf(crystal, sizeof crystal, "%+g", crystal_offset_ppm_);
        text += "; overlay " + overlay_ + ": crystal " + crystal + " ppm, seed " +
                std::to_string(seed_);
    }
    return text;
}

// Like its siblings below, this switch has no default label, so a compiler that warns about
// unhandled enumerators points here when one is added. The views refer to string literals and stay
// valid for the whole run.
std::string_view ToString(DeliverySystem system) {
    switch (system) {
        case DeliverySystem::DvbT:
            return "DVB-T";
        case DeliverySystem::DvbT2:
            return "DVB-T2";
        case DeliverySystem::Other:
            break;
    }
    return "other";
}

std::string_view ToString(Constellation constellation) {
    switch (constellation) {
        case Constellation::Qpsk:
            return "QPSK";
        case Constellation::Qam16:
            return "16-QAM";
        case Constellation::Qam64:
            return "64-QAM";
        case Constellation::Qam256:
            return "256-QAM";
        case Constellation::Other:
            break;
    }
    return "other";
}

std::string_view ToString(CodeRate rate) {
    switch (rate) {
        case CodeRate::None:
            return "none";
        case CodeRate::R1_2:
            return "1/2";
        case CodeRate::R2_3:
            return "2/3";
        case CodeRate::R3_4:
            return "3/4";
        case CodeRate::R5_6:
            return "5/6";
        case CodeRate::R7_8:
            return "7/8";
        case CodeRate::Other:
            break;
    }
    return "other";
}

std::string_view ToString(TransmissionMode mode) {
    switch (mode) {
        case TransmissionMode::K2:
            return "2K";
        case TransmissionMode::K8:
            return "8K";
        case TransmissionMode::Other:
            break;
    }
    return "other";
}

std::string_view ToString(GuardInterval guard) {
    switch (guard) {
        case GuardInterval::G1_32:
            return "1/32";
        case GuardInterval::G1_16:
            return "1/16";
        case GuardInterval::G1_8:
            return "1/8";
        case GuardInterval::G1_4:
            return "1/4";
        case GuardInterval::Other:
            break;
    }
    return "other";
}

std::string_view ToString(Hierarchy hierarchy) {
    switch (hierarchy) {
        case Hierarchy::None:
            return "none";
        case Hierarchy::Alpha1:
            return "alpha 1";
        case Hierarchy::Alpha2:
            return "alpha 2";
        case Hierarchy::Alpha4:
            return "alpha 4";
    }
    // Reached only by a value outside the four enumerators, as Hierarchy has no Other.
    return "none";
}

}  // namespace sim
