/*
 * Builds the lists of property and method items that requests are aimed at, and judges the
 * statuses that come back. FilterItems walks the filter descriptor's automation tables through
 * AddTable, then adds the class sets through AddClassSet; PinItems uses AddClassSet alone and
 * finds one entry by its position. Nothing is cached: a call reads the descriptor again and
 * returns a fresh vector.
 */
#include "fuzz/filter_items.h"

#include <algorithm>

#include "bdasup.h"
#include "filter/filter.h"

namespace vesk::hardening {

namespace {

// Steps through a descriptor array by the stride the descriptor states, which may exceed sizeof(T)
// when the entries are larger. A smaller stride, zero included, falls back to sizeof(T): stride 0
// and index 2 give the entry 2 * sizeof(T) bytes in. The caller must keep index below the array's
// count.
template <typename T>
const T& At(const T* items, ULONG stride, ULONG index) {
    const ULONG size = stride > sizeof(T) ? stride : sizeof(T);
    return *reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(items) + index * size);
}

// Adds the items of each set and then one entry past the highest id seen. The running maximum
// allows for ids with gaps or out of order: 0, 5 and 2 give a past id of 6. A null table adds
// nothing.
void AddTable(const KSAUTOMATION_TABLE* table, Target home, std::vector<KsItem>& items) {
    if (table == nullptr) return;
    for (ULONG s = 0; s < table->PropertySetsCount; ++s) {
        const KSPROPERTY_SET& set = table->PropertySets[s];
        ULONG last = 0;
        for (ULONG i = 0; i < set.PropertiesCount; ++i) {
            const auto& p = At(set.PropertyItem, table->PropertyItemSize, i);
            KsItem item{KsSetName(*set.Set), *set.Set, p.PropertyId};
            item.min_request = p.MinProperty;
            item.min_data = p.MinData;
            item.gets = p.GetPropertyHandler != nullptr;
            item.sets = p.SetPropertyHandler != nullptr;
            item.home = home;
            // This tests whether home holds a value, not the number in it, so node 0 counts as a
            // node.
            item.tuning_value = home && IsTuningSet(*set.Set);
            items.push_back(item);
            last = std::max(last, p.PropertyId);
        }
        // This entry keeps the default sizes and no handler flags. A set without properties still
        // gets one, with id 1.
        KsItem past{KsSetName(*set.Set), *set.Set, last + 1};
        past.home = home;
        items.push_back(past);
    }
    for (ULONG s = 0; s < table->MethodSetsCount; ++s) {
        const KSMETHOD_SET& set = table->MethodSets[s];
        ULONG last = 0;
        for (ULONG i = 0; i < set.MethodsCount; ++i) {
            const auto& m = At(set.MethodItem, table->MethodItemSize, i);
            KsItem item{KsSetName(*set.Set), *set.Set, m.MethodId, true};
            item.min_request = m.MinMethod;
            item.min_data = m.MinData;
            item.method_flags = m.Flags;
            item.home = home;
            items.push_back(item);
            last = std::max(last, m.MethodId);
        }
        KsItem past{KsSetName(*set.Set), *set.Set, last + 1, true};
        past.home = home;
        items.push_back(past);
    }
}

// A set whose sizes are not the driver's to know: the requests run to the longest record any of
// them takes (a KSP_BDA_NODE_PIN) and the data to a few records' worth.
void AddClassSet(const GUID& set, ULONG count, std::vector<KsItem>& items) {
    // The bound is included: callers pass the highest id plus one, so the last turn adds the id
    // past the set's end.
    for (ULONG id = 0; id <= count; ++id) {
        KsItem item{KsSetName(set), set, id};
        item.min_request = sizeof(KSP_BDA_NODE_PIN);
        item.min_data = 48;
        items.push_back(item);
    }
}

constexpr GUID kUnknownSet = {0x5EEDF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

}  // namespace

std::string KsSetName(const GUID& set) {
    struct Known {
        const GUID* guid;
        const char* name;
    };
    static const Known known[] = {
        {&KSPROPSETID_TunerPrivate, "TunerPrivate"},
        {&KSMETHODSETID_BdaChangeSync, "BdaChangeSync"},
        {&KSMETHODSETID_BdaDeviceConfiguration, "BdaDeviceConfiguration"},
        {&KSPROPSETID_BdaFrequencyFilter, "BdaFrequencyFilter"},
        {&KSPROPSETID_BdaSignalStats, "BdaSignalStats"},
        {&KSPROPSETID_BdaDigitalDemodulator, "BdaDigitalDemodulator"},
        {&KSPROPSETID_BdaPIDFilter, "BdaPIDFilter"},
        {&KSPROPSETID_Pin, "Pin"},
        {&KSPROPSETID_Topology, "Topology"},
        {&KSPROPSETID_General, "General"},
        {&KSPROPSETID_BdaTopology, "BdaTopology"},
        {&KSPROPSETID_Connection, "Connection"},
    };
    // A set missing from the table loses only its label; its items are listed all the same.
    for (const Known& k : known) {
        if (IsEqualGUID(*k.guid, set)) return k.name;
    }
    return "unknown set";
}

bool IsTuningSet(const GUID& set) {
    return IsEqualGUID(set, KSPROPSETID_BdaFrequencyFilter) ||
           IsEqualGUID(set, KSPROPSETID_BdaDigitalDemodulator);
}

std::vector<KsItem> FilterItems() {
    std::vector<KsItem> items;
    AddTable(FilterDescriptor.AutomationTable, std::nullopt, items);
    for (ULONG n = 0; n < FilterDescriptor.NodeDescriptorsCount; ++n) {
        AddTable(At(FilterDescriptor.NodeDescriptors, FilterDescriptor.NodeDescriptorSize, n)
                     .AutomationTable,
                 n, items);
    }
    AddClassSet(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT + 1, items);
    AddClassSet(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME + 1, items);
    AddClassSet(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID + 1, items);
    AddClassSet(KSPROPSETID_BdaTopology, KSPROPERTY_BDA_NODE_DESCRIPTORS + 1, items);
    items.push_back(KsItem{"unknown set", kUnknownSet, 0});
    return items;
}

std::vector<KsItem> PinItems() {
    std::vector<KsItem> items;
    // The list is empty before this call and ids start at 0, so an item's position equals its id
    // and the lines below can index by id. Adding entries ahead of it would break that.
    AddClassSet(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STARTAT + 1, items);
    // The state is a KSSTATE after a plain KSPROPERTY.
    items[KSPROPERTY_CONNECTION_STATE].min_request = sizeof(KSPROPERTY);
    items[KSPROPERTY_CONNECTION_STATE].min_data = sizeof(KSSTATE);
    return items;
}

std::vector<std::vector<uint8_t>> PinFactoryRanges() {
    std::vector<std::vector<uint8_t>> ranges;
    for (ULONG p = 0; p < FilterDescriptor.PinDescriptorsCount; ++p) {
        const KSPIN_DESCRIPTOR& pin =
            At(FilterDescriptor.PinDescriptors, FilterDescriptor.PinDescriptorSize, p).PinDescriptor;
        const auto* range = pin.DataRangesCount == 0 ? nullptr
                                                     : reinterpret_cast<const uint8_t*>(
                                                           pin.DataRanges[0]);
        // A factory without ranges keeps an empty entry, so a position in the result stays the
        // factory's number.
        ranges.emplace_back();
        if (range != nullptr) ranges.back().assign(range, range + pin.DataRanges[0]->FormatSize);
    }
    return ranges;
}

bool IsClearStatus(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS:
        case STATUS_BUFFER_OVERFLOW:         // the size query
        case STATUS_BUFFER_TOO_SMALL:        // room for less than the item's data
        case STATUS_INVALID_BUFFER_SIZE:     // a request too short for its item or its input
        case STATUS_NOT_FOUND:               // no such item, node, or operation of the item
        case STATUS_PROPSET_NOT_FOUND:       // no such set where the request went
        case STATUS_INVALID_PARAMETER:       // a value or flag refused
        case STATUS_INVALID_DEVICE_REQUEST:  // a request the object does not take
        case STATUS_UNSUCCESSFUL:            // the PID table is full
            return true;
        // The match is exact: STATUS_PENDING ends here too, although NT_SUCCESS accepts it.
        default:
            return false;
    }
}

void TamePrivatePacket(const KsItem& item, uint8_t* packet, size_t length) {
    if (!IsEqualGUID(item.set, KSPROPSETID_TunerPrivate) || length < 2) return;
    // The address is low byte first: bytes 34 12 go from 0x1234 to 0x7F34.
    if (item.id == KSPROPERTY_TUNERPRIVATE_DEMOD_REGISTER) {
        packet[1] = 0x7F;
    } else if (item.id == KSPROPERTY_TUNERPRIVATE_EEPROM_BYTE) {
        // Clearing the top bit keeps the address below 0x8000: 0x9234 becomes 0x1234.
        packet[1] &= 0x7F;
    }
}

}  // namespace vesk::hardening
