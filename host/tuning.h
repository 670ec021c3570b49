// The delivery parameters of a multiplex in the vocabulary of the Linux DVB API, which the DVBv5
// channel and region files (libdvbv5) speak: what a region file lists, what a scan detects, what a
// channel file keeps. AUTO means not known, or left to the receiver.
#pragma once

#include <linux/dvb/frontend.h>

#include <cstdint>
#include <string>

namespace vesk::host {

struct Tuning {
    fe_delivery_system_t system = SYS_DVBT;
    uint32_t frequency_hz = 0;
    uint32_t bandwidth_hz = 0;  // 0: not given
    fe_modulation_t modulation = QAM_AUTO;
    fe_code_rate_t code_rate_hp = FEC_AUTO;
    fe_code_rate_t code_rate_lp = FEC_AUTO;
    fe_transmit_mode_t transmission_mode = TRANSMISSION_MODE_AUTO;
    fe_guard_interval_t guard_interval = GUARD_INTERVAL_AUTO;
    fe_hierarchy_t hierarchy = HIERARCHY_AUTO;
    fe_spectral_inversion_t inversion = INVERSION_AUTO;

    bool operator==(const Tuning&) const = default;
};

// For people, as the DVBv5 files spell them: "DVBT", "QAM/64", "2/3", "8K", "1/32", "NONE", "AUTO".
std::string DeliverySystemName(fe_delivery_system_t system);
std::string ModulationName(fe_modulation_t modulation);
std::string CodeRateName(fe_code_rate_t rate);
std::string TransmissionModeName(fe_transmit_mode_t mode);
std::string GuardIntervalName(fe_guard_interval_t guard);
std::string HierarchyName(fe_hierarchy_t hierarchy);
std::string InversionName(fe_spectral_inversion_t inversion);

}  // namespace vesk::host
