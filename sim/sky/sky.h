// The sky: what is on the air around the simulated receiver.
//
// A sky is loaded from a DVB-T region file in the DVBv5 channel format (the files of
// dtv-scan-tables, read with libdvbv5) and, optionally, a small overlay file of our own that sets
// per-multiplex level and C/N, the receiver's crystal offset and the seed of everything random.
// Each usable entry of the region file becomes one transmitter; a frequency the file does not list
// carries nothing. docs/simulator.md ("The sky") gives the rules and the overlay format.
//
// A Sky never changes once loaded, so any number of threads may read one at the same time.
// Pointers returned by Find() stay valid as long as the Sky they came from (a moved Sky keeps its
// transmitters where they were).
//
// Usage:
//
//     auto loaded = sim::Sky::Load(sim::Sky::DefaultRegionPath(), "weak.sky-overlay");
//     if (!loaded.sky) { std::cerr << loaded.error << "\n"; return 2; }
//     const sim::Sky& sky = *loaded.sky;
//     puts(sky.Description().c_str());  // "uk-CrystalPalace: 6 DVB-T, 3 DVB-T2 multiplexes ..."
//     if (const sim::Transmitter* tx = sky.Find(tuned_hz, 500'000)) { ... tx->constellation ... }
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class DeliverySystem : uint8_t { DvbT, DvbT2, Other };
enum class Constellation : uint8_t { Qpsk, Qam16, Qam64, Qam256, Other };
enum class CodeRate : uint8_t { None, R1_2, R2_3, R3_4, R5_6, R7_8, Other };
// 1K, 4K, 16K and 32K (DVB-T2 and DVB-H modes) are Other.
enum class TransmissionMode : uint8_t { K2, K8, Other };
// 1/128, 19/128, 19/256 (DVB-T2) and the DTMB guard modes are Other.
enum class GuardInterval : uint8_t { G1_32, G1_16, G1_8, G1_4, Other };
enum class Hierarchy : uint8_t { None, Alpha1, Alpha2, Alpha4 };

// One multiplex on the air.
struct Transmitter {
    std::string name;  // the entry's name in the region file ("C23 BBC A"); "" if it has none
    DeliverySystem system = DeliverySystem::DvbT;
    uint64_t frequency_hz = 0;  // centre frequency
    uint32_t bandwidth_hz = 0;
    Constellation constellation = Constellation::Qam64;
    CodeRate code_rate_hp = CodeRate::R2_3;
    CodeRate code_rate_lp = CodeRate::None;
    TransmissionMode mode = TransmissionMode::K8;
    GuardInterval guard = GuardInterval::G1_4;
    Hierarchy hierarchy = Hierarchy::None;
    bool inverted = false;  // spectral inversion at the transmitter
    double level_dbm = 0;   // at the receiver's antenna input
    double cn_db = 0;       // carrier to noise
    // What the multiplex carries, as the overlay gives it; empty: names of our own choosing
    // (sim/ts/multiplex_stream.h).
    std::vector<std::string> service_names;
    std::string provider;
    // Whether the stream carries its tables (PAT, PMT, SDT, NIT, TDT, TOT); false: a locked
    // carrier with services but no PAT, which a scan must tell apart from a multiplex it found.
    bool tables = true;
    // The region file's keys whose value was AUTO (or absent) and got our choice, in this order:
    // "BANDWIDTH_HZ", "MODULATION", "CODE_RATE_HP", "CODE_RATE_LP", "TRANSMISSION_MODE",
    // "GUARD_INTERVAL", "HIERARCHY", "INVERSION".
    std::vector<std::string> automatic;
};

struct LoadedSky;

class Sky {
  public:
    // What a transmitter has when the overlay does not say.
    static constexpr double DEFAULT_LEVEL_DBM = -50.0;
    static constexpr double DEFAULT_CN_DB = 30.0;
    // What the receiver has when the overlay does not say.
    static constexpr double DEFAULT_CRYSTAL_OFFSET_PPM = 0.0;
    static constexpr uint64_t DEFAULT_SEED = 1;

    // Nothing on the air.
    Sky() = default;

    // Reads a region file and, unless `overlay_path` is empty, an overlay file. On failure `sky`
    // is empty and `error` is one line naming the file (and the line, where there is one). Nothing
    // is written to stderr.
    static LoadedSky Load(const std::filesystem::path& region_path,
                          const std::filesystem::path& overlay_path = {});
    // The region the simulator uses when none is chosen: London's main transmitter, which has
    // DVB-T and DVB-T2 multiplexes and offset frequencies (529.833 MHz).
    static std::filesystem::path DefaultRegionPath();

    // Every transmitter, by rising frequency; no two share a frequency.
    std::span<const Transmitter> Transmitters() const { return transmitters_; }
    // The transmitter whose centre lies nearest `rf_hz`, if it lies within `within_hz` of it (at
    // equal distance, the lower one).
    const Transmitter* Find(uint64_t rf_hz, uint64_t within_hz) const;

    double CrystalOffsetPpm() const { return crystal_offset_ppm_; }
    uint64_t Seed() const { return seed_; }

    // The region file's name ("uk-CrystalPalace"), "" for an empty sky.
    const std::string& Region() const { return region_; }
    // One line for people: "uk-CrystalPalace: 6 DVB-T, 3 DVB-T2 multiplexes".
    std::string Description() const;
    // What loading left out or changed: entries merged into an earlier one on the same
    // frequency, entries skipped (other delivery systems, unusable values). In file order.
    std::span<const std::string> Notes() const { return notes_; }

  private:
    std::string region_;
    std::string overlay_;  // the overlay file's name, "" for none
    std::vector<Transmitter> transmitters_;
    std::vector<std::string> notes_;
    double crystal_offset_ppm_ = DEFAULT_CRYSTAL_OFFSET_PPM;
    uint64_t seed_ = DEFAULT_SEED;
};

struct LoadedSky {
    std::optional<Sky> sky;
    std::string error;
};

// For people: "DVB-T", "64-QAM", "2/3", "8K", "1/32", "alpha 2".
std::string_view ToString(DeliverySystem system);
std::string_view ToString(Constellation constellation);
std::string_view ToString(CodeRate rate);
std::string_view ToString(TransmissionMode mode);
std::string_view ToString(GuardInterval guard);
std::string_view ToString(Hierarchy hierarchy);

}  // namespace sim
