// The property and method items a request can name at the receiver's BDA filter and its pins, for
// the table test that tries each of them with every shape (tests/driver/filter_fuzz_test.cpp) and
// the fuzzer that sends them in sequences (fuzz/targets/properties.cpp).
//
// The items are the driver's own, read from its filter descriptor (the filter's table and each
// node's), the class sets every filter answers (pins, topology, general) and the BDA topology set
// the support library answers, each set with an id past its last one, and a set nobody has. A
// set the driver adds to its descriptor joins both at once.
//
// Usage:
//
//     for (const vesk::hardening::KsItem& item : vesk::hardening::FilterItems()) ...
//     if (!vesk::hardening::IsClearStatus(status)) ... // a finding
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ks.h"

namespace vesk::hardening {

// The node a request names, or none (the filter itself).
using Target = std::optional<ULONG>;

struct KsItem {
    std::string set_name;
    GUID set;
    ULONG id;
    bool method = false;
    ULONG min_request = sizeof(KSPROPERTY);
    ULONG min_data = 0;
    ULONG method_flags = 0;
    bool gets = false;          // has a get handler of the driver's
    bool sets = false;          // has a set handler of the driver's
    Target home;                // where the item lives (the filter: none)
    bool tuning_value = false;  // a node value whose set may tune
};

// The filter's and its nodes' items, the class sets, the BDA topology set and an unknown set.
std::vector<KsItem> FilterItems();
// What a pin answers besides the filter's node items: its connection set.
std::vector<KsItem> PinItems();

// The data range of each pin factory of the filter (the first of its ranges), FormatSize bytes.
std::vector<std::vector<uint8_t>> PinFactoryRanges();

// The name of a set the filter or a pin answers, "unknown set" otherwise.
std::string KsSetName(const GUID& set);

// A set whose items at their node are the tuning: a set of one of its values may tune.
bool IsTuningSet(const GUID& set);

// Whether a property or method request's status is one of the clear answers: success, the size
// query's overflow, a buffer too small, a request too short, something not found, a refused
// parameter or request, a table run full.
bool IsClearStatus(NTSTATUS status);

// The input of a private register or EEPROM request (after the request's header for a get, the
// data for a set), tamed: a register in a range the demodulator keeps as plain storage (0x7Fxx)
// and an address inside the EEPROM, so that a poke of garbage neither moves the chip off its
// address nor makes it refuse the write. Other items are left as they are.
void TamePrivatePacket(const KsItem& item, uint8_t* packet, size_t length);

}  // namespace vesk::hardening
