// The names are libdvbv5's own tables, the ones its file reader and writer use: a name printed
// here is one a DVBv5 file accepts.
#include "host/tuning.h"

#include <libdvbv5/dvb-fe.h>


namespace vesk::host {

namespace {

// `table[value]`, or the number itself for a value the table does not name.
template <size_t N>
std::string Named(const char* (&table)[N], unsigned value) {
    if (value < N && table[value]) return table[value];
    return "UNKNOWN(" + std::to_string(value) + ")";
}

}  // namespace

std::string DeliverySystemName(fe_delivery_system_t system) {
    return Named(delivery_system_name, system);
}

std::string ModulationName(fe_modulation_t modulation) {
    return Named(fe_modulation_name, modulation);
}

std::string CodeRateName(fe_code_rate_t rate) { return Named(fe_code_rate_name, rate); }

std::string TransmissionModeName(fe_transmit_mode_t mode) {
    return Named(fe_transmission_mode_name, mode);
}

std::string GuardIntervalName(fe_guard_interval_t guard) {
    return Named(fe_guard_interval_name, guard);
}

std::string HierarchyName(fe_hierarchy_t hierarchy) { return Named(fe_hierarchy_name, hierarchy); }

std::string InversionName(fe_spectral_inversion_t inversion) {
    return Named(fe_inversion_name, inversion);
}

}  // namespace vesk::host
