// Region files are read by libdvbv5; this file turns its entries into transmitters and its
// complaints into one error line.
#include <algorithm>
#include <array>
#include <string_view>

#include "formats/dvbv5_file.h"
#include "sim/sky/sky_files.h"

namespace sim {

namespace {

// What a terrestrial tuner can receive: VHF band I from 47 MHz to the top of UHF at 862 MHz, with
// a margin. An entry outside is a typing error in the file (one region lists 5.06 MHz for 506 MHz).
constexpr uint64_t MIN_FREQUENCY_HZ = 40'000'000;
constexpr uint64_t MAX_FREQUENCY_HZ = 1'000'000'000;

// A DVB-T entry without BANDWIDTH_HZ (libdvbv5 gives 0) is on an 8 MHz channel, the most common.
constexpr uint32_t AUTO_BANDWIDTH_HZ = 8'000'000;
constexpr std::array<uint32_t, 3> DVBT_BANDWIDTHS_HZ = {6'000'000, 7'000'000, 8'000'000};
constexpr std::array<uint32_t, 6> DVBT2_BANDWIDTHS_HZ = {1'712'000, 5'000'000, 6'000'000,
                                                         7'000'000, 8'000'000, 10'000'000};

using formats::EntryProperty;

template <typename T>
struct Mapping {
    uint32_t value;  // libdvbv5's
    T ours;
};

// One field of an entry as given, or nothing for AUTO (libdvbv5 makes an absent field AUTO). A
// value outside the table is `other`.
template <typename T, size_t N>
std::optional<T> Given(dvb_entry* entry, uint32_t command, uint32_t auto_value,
                       const std::array<Mapping<T>, N>& table, T other) {
    const std::optional<uint32_t> value = EntryProperty(entry, command);
    if (!value || *value == auto_value) return std::nullopt;
    for (const Mapping<T>& mapping : table) {
        if (mapping.value == *value) return mapping.ours;
    }
    return other;
}

// The field's value, or our choice for AUTO, recorded under the file's `key`.
template <typename T>
T Choose(std::optional<T> given, const char* key, T choice, std::vector<std::string>& automatic) {
    if (given) return *given;
    automatic.emplace_back(key);
    return choice;
}

constexpr std::array<Mapping<Constellation>, 4> CONSTELLATIONS = {{
    {QPSK, Constellation::Qpsk},
    {QAM_16, Constellation::Qam16},
    {QAM_64, Constellation::Qam64},
    {QAM_256, Constellation::Qam256},
}};
constexpr std::array<Mapping<CodeRate>, 6> CODE_RATES = {{
    {FEC_NONE, CodeRate::None},
    {FEC_1_2, CodeRate::R1_2},
    {FEC_2_3, CodeRate::R2_3},
    {FEC_3_4, CodeRate::R3_4},
    {FEC_5_6, CodeRate::R5_6},
    {FEC_7_8, CodeRate::R7_8},
}};
constexpr std::array<Mapping<TransmissionMode>, 2> MODES = {{
    {TRANSMISSION_MODE_2K, TransmissionMode::K2},
    {TRANSMISSION_MODE_8K, TransmissionMode::K8},
}};
constexpr std::array<Mapping<GuardInterval>, 4> GUARDS = {{
    {GUARD_INTERVAL_1_32, GuardInterval::G1_32},
    {GUARD_INTERVAL_1_16, GuardInterval::G1_16},
    {GUARD_INTERVAL_1_8, GuardInterval::G1_8},
    {GUARD_INTERVAL_1_4, GuardInterval::G1_4},
}};
constexpr std::array<Mapping<Hierarchy>, 4> HIERARCHIES = {{
    {HIERARCHY_NONE, Hierarchy::None},
    {HIERARCHY_1, Hierarchy::Alpha1},
    {HIERARCHY_2, Hierarchy::Alpha2},
    {HIERARCHY_4, Hierarchy::Alpha4},
}};
constexpr std::array<Mapping<bool>, 2> INVERSIONS = {{
    {INVERSION_OFF, false},
    {INVERSION_ON, true},
}};

// The choices for AUTO. They follow the most common DVB-T broadcast: 64-QAM, rate 2/3, 8K, guard
// 1/4, no hierarchy, no inversion. The low-priority rate exists only with hierarchy: there, 1/2.
constexpr Constellation AUTO_CONSTELLATION = Constellation::Qam64;
constexpr CodeRate AUTO_CODE_RATE_HP = CodeRate::R2_3;
constexpr CodeRate AUTO_CODE_RATE_LP_HIERARCHICAL = CodeRate::R1_2;
constexpr TransmissionMode AUTO_MODE = TransmissionMode::K8;
constexpr GuardInterval AUTO_GUARD = GuardInterval::G1_4;
constexpr Hierarchy AUTO_HIERARCHY = Hierarchy::None;
constexpr bool AUTO_INVERTED = false;

std::string EntryLabel(const Transmitter& transmitter, size_t number) {
    std::string label = transmitter.name.empty() ? "entry " + std::to_string(number)
                                                 : "\"" + transmitter.name + "\"";
    return label + " (" + std::to_string(transmitter.frequency_hz) + " Hz)";
}

template <size_t N>
bool Listed(const std::array<uint32_t, N>& values, uint32_t value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// One entry of the file as a transmitter, or why it is left out.
std::optional<Transmitter> FromEntry(dvb_entry* entry, size_t number, std::string& skipped) {
    Transmitter transmitter;
    transmitter.name = entry->channel ? std::string(Trim(entry->channel)) : std::string();
    const std::optional<uint32_t> frequency = EntryProperty(entry, DTV_FREQUENCY);
    transmitter.frequency_hz = frequency.value_or(0);
    const std::string label = EntryLabel(transmitter, number);

    const std::optional<uint32_t> system = EntryProperty(entry, DTV_DELIVERY_SYSTEM);
    if (system == SYS_DVBT) {
        transmitter.system = DeliverySystem::DvbT;
    } else if (system == SYS_DVBT2) {
        transmitter.system = DeliverySystem::DvbT2;
    } else {
        const char* name = system && *system < std::size(delivery_system_name)
                               ? delivery_system_name[*system]
                               : nullptr;
        skipped = label + ": delivery system " + (name ? name : "not given") +
                  " is neither DVB-T nor DVB-T2; skipped";
        return std::nullopt;
    }
    if (!frequency || *frequency < MIN_FREQUENCY_HZ || *frequency > MAX_FREQUENCY_HZ) {
        skipped = label + ": frequency outside " + std::to_string(MIN_FREQUENCY_HZ) + ".." +
                  std::to_string(MAX_FREQUENCY_HZ) + " Hz; skipped";
        return std::nullopt;
    }

    std::vector<std::string>& automatic = transmitter.automatic;
    const uint32_t bandwidth = EntryProperty(entry, DTV_BANDWIDTH_HZ).value_or(0);
    if (bandwidth == 0) {
        transmitter.bandwidth_hz = AUTO_BANDWIDTH_HZ;
        automatic.emplace_back("BANDWIDTH_HZ");
    } else if (transmitter.system == DeliverySystem::DvbT
                   ? Listed(DVBT_BANDWIDTHS_HZ, bandwidth)
                   : Listed(DVBT2_BANDWIDTHS_HZ, bandwidth)) {
        transmitter.bandwidth_hz = bandwidth;
    } else {
        skipped = label + ": bandwidth " + std::to_string(bandwidth) + " Hz is not one " +
                  std::string(ToString(transmitter.system)) + " uses; skipped";
        return std::nullopt;
    }
    const auto constellation =
        Given(entry, DTV_MODULATION, QAM_AUTO, CONSTELLATIONS, Constellation::Other);
    const auto rate_hp = Given(entry, DTV_CODE_RATE_HP, FEC_AUTO, CODE_RATES, CodeRate::Other);
    const auto rate_lp = Given(entry, DTV_CODE_RATE_LP, FEC_AUTO, CODE_RATES, CodeRate::Other);
    const auto mode =
        Given(entry, DTV_TRANSMISSION_MODE, TRANSMISSION_MODE_AUTO, MODES, TransmissionMode::Other);
    const auto guard =
        Given(entry, DTV_GUARD_INTERVAL, GUARD_INTERVAL_AUTO, GUARDS, GuardInterval::Other);
    // libdvbv5 knows no hierarchy beyond these four, so `other` cannot occur.
    const auto hierarchy =
        Given(entry, DTV_HIERARCHY, HIERARCHY_AUTO, HIERARCHIES, Hierarchy::None);
    const auto inversion = Given(entry, DTV_INVERSION, INVERSION_AUTO, INVERSIONS, AUTO_INVERTED);

    transmitter.constellation = Choose(constellation, "MODULATION", AUTO_CONSTELLATION, automatic);
    transmitter.code_rate_hp = Choose(rate_hp, "CODE_RATE_HP", AUTO_CODE_RATE_HP, automatic);
    transmitter.code_rate_lp = Choose(rate_lp, "CODE_RATE_LP",
                                      hierarchy.value_or(AUTO_HIERARCHY) == Hierarchy::None
                                          ? CodeRate::None
                                          : AUTO_CODE_RATE_LP_HIERARCHICAL,
                                      automatic);
    transmitter.mode = Choose(mode, "TRANSMISSION_MODE", AUTO_MODE, automatic);
    transmitter.guard = Choose(guard, "GUARD_INTERVAL", AUTO_GUARD, automatic);
    transmitter.hierarchy = Choose(hierarchy, "HIERARCHY", AUTO_HIERARCHY, automatic);
    transmitter.inverted = Choose(inversion, "INVERSION", AUTO_INVERTED, automatic);
    transmitter.level_dbm = Sky::DEFAULT_LEVEL_DBM;
    transmitter.cn_db = Sky::DEFAULT_CN_DB;
    return transmitter;
}

}  // namespace

RegionFile ReadRegionFile(const std::filesystem::path& path) {
    RegionFile region;
    const std::string file = path.string();
    formats::DvbFileRead read = formats::ReadDvbFile(path);
    if (!read.file) {
        region.error = std::move(read.error);
        return region;
    }
    // What it said about a file it read is kept, not shown: the caller decides.
    for (const std::string& line : read.messages) region.notes.push_back("libdvbv5: " + line);
    if (!read.file->first_entry) {
        region.error = file + ": no entries";
        return region;
    }

    size_t number = 0;
    for (dvb_entry* entry = read.file->first_entry; entry; entry = entry->next) {
        ++number;
        std::string skipped;
        std::optional<Transmitter> transmitter = FromEntry(entry, number, skipped);
        if (!transmitter) {
            region.notes.push_back(std::move(skipped));
            continue;
        }
        auto same = std::find_if(region.transmitters.begin(), region.transmitters.end(),
                                 [&](const Transmitter& earlier) {
                                     return earlier.frequency_hz == transmitter->frequency_hz;
                                 });
        if (same != region.transmitters.end()) {
            region.notes.push_back(
                EntryLabel(*transmitter, number) + ": same frequency as " +
                (same->name.empty() ? "an earlier entry" : "\"" + same->name + "\"") +
                "; merged into it");
            continue;
        }
        region.transmitters.push_back(std::move(*transmitter));
    }
    if (region.transmitters.empty()) {
        region.error = file + ": no DVB-T or DVB-T2 multiplex";
        return region;
    }
    std::stable_sort(
        region.transmitters.begin(), region.transmitters.end(),
        [](const Transmitter& a, const Transmitter& b) { return a.frequency_hz < b.frequency_hz; });
    return region;
}

}  // namespace sim
