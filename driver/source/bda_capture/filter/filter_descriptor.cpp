// The filter as a BDA graph enumerates it: two pins (antenna in, transport stream out), three
// control nodes between them (RF tuner, COFDM demodulator, PID filter), the four connections of
// that chain, the automation tables of the filter and of each node, and the BDA template that
// pairs the pins. All of it is constant data, never written at run time.
//
// One descriptor serves as the factory's initial descriptor and as the template's, so both pin
// factories exist from the moment the factory does.
#include "device/device.h"
#include "device/device_context.h"
#include "filter/filter.h"
#include "filter/pin.h"

namespace {

// The filter's reference (its create name below the device), the names of its nodes and of the
// antenna pin.
constexpr GUID FilterReferenceGuid = {
    0xE2520185, 0x0AD4, 0x4F5C, {0xA2, 0x02, 0x8C, 0xA2, 0x91, 0xD1, 0x41, 0xFE}};
constexpr GUID TunerNodeName = {
    0x6010BB86, 0x3CF4, 0x442D, {0xA3, 0xE8, 0x76, 0x4E, 0x77, 0xE4, 0x5C, 0x63}};
constexpr GUID DemodulatorNodeName = {
    0xF2508F0F, 0xABAE, 0x4314, {0xB1, 0x24, 0x08, 0xBA, 0xC7, 0x02, 0x2F, 0x61}};
constexpr GUID PidFilterNodeName = {
    0xB7E37E76, 0xD99E, 0x4062, {0xAC, 0xEF, 0xF5, 0x15, 0x06, 0xF9, 0x5B, 0xB1}};
constexpr GUID AntennaPinName = {
    0x5AE9D4B4, 0x13C7, 0x45FA, {0x8C, 0x19, 0x3E, 0xF2, 0xAA, 0x26, 0xA0, 0x39}};
constexpr GUID NULL_GUID = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Node numbers (indexes of the node table) and the node pins of a connection: on a node, pin 1 is
// its input and pin 0 its output; at the filter end the pin is the pin factory.
constexpr ULONG TUNER_NODE = 0;
constexpr ULONG DEMODULATOR_NODE = 1;
constexpr ULONG PID_FILTER_NODE = 2;
constexpr ULONG NODE_OUTPUT = 0;
constexpr ULONG NODE_INPUT = 1;
constexpr ULONG ANTENNA_PIN = 0;
constexpr ULONG TRANSPORT_PIN = 1;

// Request sizes of the automation items.
constexpr ULONG NODE_REQUEST = sizeof(KSP_NODE);
constexpr ULONG ONE_ULONG = sizeof(ULONG);
// What a serialisation of the private set would store per item; serialisation is never asked
// for, the value is part of the published table.
constexpr ULONG PRIVATE_SERIALIZED_SIZE = 4;

// The transport stream arrives in blocks of one bulk read: 210 packets of 188 bytes, 20 frames.
constexpr ULONG TRANSPORT_FRAMES = 20;

// Item sizes of an automation table: the published records, no events.
constexpr ULONG PROPERTY_ITEM_SIZE = sizeof(KSPROPERTY_ITEM);
constexpr ULONG METHOD_ITEM_SIZE = sizeof(KSMETHOD_ITEM);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Data ranges and framing.

const KS_DATARANGE_BDA_ANTENNA AntennaRange = {{{
    sizeof(KS_DATARANGE_BDA_ANTENNA),  // FormatSize
    0,                                 // Flags
    0,                                 // SampleSize
    0,                                 // Reserved
    KSDATAFORMAT_TYPE_BDA_ANTENNA,     // MajorFormat
    KSDATAFORMAT_SUBTYPE_NONE,         // SubFormat
    KSDATAFORMAT_SPECIFIER_NONE,       // Specifier
}}};

const KS_DATARANGE_BDA_TRANSPORT TransportRange = {
    {{
        sizeof(KS_DATARANGE_BDA_TRANSPORT),        // FormatSize
        0,                                         // Flags
        0,                                         // SampleSize
        0,                                         // Reserved
        KSDATAFORMAT_TYPE_STREAM,                  // MajorFormat
        KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT,  // SubFormat
        KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT,      // Specifier
    }},
    {
        TS_PACKET_SIZE,      // ulcbPhyiscalPacket
        STREAM_READ_LENGTH,  // ulcbPhyiscalFrame
        0,                   // ulcbPhyiscalFrameAlignment
        0,                   // AvgTimePerFrame
    },
};

namespace {

// The pin descriptor lists ranges by (non-const) pointer; neither the class nor the driver
// writes through them.
const PKSDATARANGE AntennaRanges[] = {
    const_cast<PKSDATARANGE>(&AntennaRange.DataRange),
};
const PKSDATARANGE TransportRanges[] = {
    const_cast<PKSDATARANGE>(&TransportRange.DataRange),
};

const KSALLOCATOR_FRAMING_EX TransportFraming = {
    1,          // CountItems
    0,          // PinFlags
    {1, 1, 0},  // OutputCompression: 1/1, constant margin 0
    0,          // PinWeight
    {{
        KSMEMORY_TYPE_KERNEL_NONPAGED,                        // MemoryType
        NULL_GUID,                                            // BusType
        0,                                                    // MemoryFlags
        0,                                                    // BusFlags
        KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY,               // Flags
        TRANSPORT_FRAMES,                                     // Frames
        {0},                                                  // FileAlignment
        0,                                                    // MemoryTypeWeight
        {0, 0xFFFFFFFF, 1},                                   // PhysicalRange
        {{STREAM_READ_LENGTH, STREAM_READ_LENGTH, 1}, 0, 0},  // FramingRange and its weights
    }},
};

// ---------------------------------------------------------------------------------------------
// Automation of the filter: the private property set and the BDA methods.

const KSPROPERTY_ITEM TunerPrivateProperties[] = {
    // PropertyId, Get, MinProperty, MinData, Set, Values, RelationsCount, Relations,
    // SupportHandler, SerializedSize
    {KSPROPERTY_TUNERPRIVATE_BRIDGE_STATUS, GetBridgeStatus, 32, 32, nullptr, nullptr, 0, nullptr,
     nullptr, PRIVATE_SERIALIZED_SIZE},
    {KSPROPERTY_TUNERPRIVATE_DEVICE_STATUS, GetDeviceStatus, 64, 64, nullptr, nullptr, 0, nullptr,
     nullptr, PRIVATE_SERIALIZED_SIZE},
    {KSPROPERTY_TUNERPRIVATE_DEMOD_REGISTER, GetDemodRegister, 8, 8, SetDemodRegister, nullptr, 0,
     nullptr, nullptr, PRIVATE_SERIALIZED_SIZE},
    {KSPROPERTY_TUNERPRIVATE_PID_LIST, nullptr, 132, 132, SetPidList, nullptr, 0, nullptr, nullptr,
     PRIVATE_SERIALIZED_SIZE},
    {KSPROPERTY_TUNERPRIVATE_LAST_CHANNEL, GetLastChannel, 24, 24, nullptr, nullptr, 0, nullptr,
     nullptr, PRIVATE_SERIALIZED_SIZE},
    {KSPROPERTY_TUNERPRIVATE_REGION_MAPPING, nullptr, 4, 4, SetRegionMapping, nullptr, 0, nullptr,
     nullptr, PRIVATE_SERIALIZED_SIZE},
    {KSPROPERTY_TUNERPRIVATE_EEPROM_BYTE, GetEepromByte, 8, 8, SetEepromByte, nullptr, 0, nullptr,
     nullptr, PRIVATE_SERIALIZED_SIZE},
};

const KSPROPERTY_SET FilterPropertySets[] = {
    {&KSPROPSETID_TunerPrivate, ARRAYSIZE(TunerPrivateProperties), TunerPrivateProperties, 0,
     nullptr},
};

const KSMETHOD_ITEM ChangeSyncMethods[] = {
    // MethodId, MethodHandler, MinMethod, MinData, SupportHandler, Flags
    {KSMETHOD_BDA_START_CHANGES, StartChanges, sizeof(KSMETHOD), 0, nullptr, KSMETHOD_TYPE_NONE},
    {KSMETHOD_BDA_CHECK_CHANGES, CheckChanges, sizeof(KSMETHOD), 0, nullptr, KSMETHOD_TYPE_NONE},
    {KSMETHOD_BDA_COMMIT_CHANGES, CommitChanges, sizeof(KSMETHOD), 0, nullptr, KSMETHOD_TYPE_NONE},
    {KSMETHOD_BDA_GET_CHANGE_STATE, GetChangeState, sizeof(KSMETHOD), 0, nullptr,
     KSMETHOD_TYPE_READ},
};

const KSMETHOD_ITEM DeviceConfigurationMethods[] = {
    {KSMETHOD_BDA_CREATE_TOPOLOGY, CreateTopology, sizeof(KSM_BDA_PIN_PAIR), 0, nullptr,
     KSMETHOD_TYPE_WRITE},
};

const KSMETHOD_SET FilterMethodSets[] = {
    {&KSMETHODSETID_BdaChangeSync, ARRAYSIZE(ChangeSyncMethods), ChangeSyncMethods, 0, nullptr},
    {&KSMETHODSETID_BdaDeviceConfiguration, ARRAYSIZE(DeviceConfigurationMethods),
     DeviceConfigurationMethods, 0, nullptr},
};

const KSAUTOMATION_TABLE FilterAutomation = {
    ARRAYSIZE(FilterPropertySets),  // PropertySetsCount
    PROPERTY_ITEM_SIZE,             // PropertyItemSize
    FilterPropertySets,             // PropertySets
    ARRAYSIZE(FilterMethodSets),    // MethodSetsCount
    METHOD_ITEM_SIZE,               // MethodItemSize
    FilterMethodSets,               // MethodSets
    0,                              // EventSetsCount
    0,                              // EventItemSize
    nullptr,                        // EventSets
    nullptr,                        // Alignment
};

// The pins answer no property, method or event of their own.
const KSAUTOMATION_TABLE PinAutomation = {
    0, PROPERTY_ITEM_SIZE, nullptr, 0, METHOD_ITEM_SIZE, nullptr, 0, 0, nullptr, nullptr,
};

// ---------------------------------------------------------------------------------------------
// Automation of the nodes. Every item takes a KSP_NODE and one ULONG unless it says otherwise.

// Tuner node.
const KSPROPERTY_ITEM FrequencyFilterProperties[] = {
    {KSPROPERTY_BDA_RF_TUNER_FREQUENCY, GetFrequency, NODE_REQUEST, ONE_ULONG, SetFrequency,
     nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER, GetFrequencyMultiplier, NODE_REQUEST, ONE_ULONG,
     SetFrequencyMultiplier, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_RF_TUNER_BANDWIDTH, GetBandwidth, NODE_REQUEST, ONE_ULONG, SetBandwidth,
     nullptr, 0, nullptr, nullptr, 0},
};

const KSPROPERTY_ITEM TunerSignalStatsProperties[] = {
    {KSPROPERTY_BDA_SIGNAL_STRENGTH, GetSignalStrength, NODE_REQUEST, ONE_ULONG, nullptr, nullptr,
     0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_SIGNAL_PRESENT, GetSignalPresent, NODE_REQUEST, ONE_ULONG, nullptr, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_BDA_SIGNAL_QUALITY, GetSignalQuality, NODE_REQUEST, ONE_ULONG, nullptr, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_BDA_SIGNAL_LOCKED, GetSignalLocked, NODE_REQUEST, ONE_ULONG, nullptr, nullptr, 0,
     nullptr, nullptr, 0},
};

const KSPROPERTY_SET TunerPropertySets[] = {
    {&KSPROPSETID_BdaFrequencyFilter, ARRAYSIZE(FrequencyFilterProperties),
     FrequencyFilterProperties, 0, nullptr},
    {&KSPROPSETID_BdaSignalStats, ARRAYSIZE(TunerSignalStatsProperties), TunerSignalStatsProperties,
     0, nullptr},
};

// Demodulator node. The inner and outer FEC type share their handlers; the symbol rate answers
// with the tuner's bandwidth and takes any value without effect.
const KSPROPERTY_ITEM DigitalDemodulatorProperties[] = {
    {KSPROPERTY_BDA_MODULATION_TYPE, GetModulationType, NODE_REQUEST, ONE_ULONG, SetModulationType,
     nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_INNER_FEC_TYPE, GetFecType, NODE_REQUEST, ONE_ULONG, SetFecType, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_BDA_INNER_FEC_RATE, GetInnerFecRate, NODE_REQUEST, ONE_ULONG, SetInnerFecRate,
     nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_OUTER_FEC_TYPE, GetFecType, NODE_REQUEST, ONE_ULONG, SetFecType, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_BDA_OUTER_FEC_RATE, GetOuterFecRate, NODE_REQUEST, ONE_ULONG, SetOuterFecRate,
     nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_SYMBOL_RATE, GetBandwidth, NODE_REQUEST, ONE_ULONG,
     SucceedRequest<PIRP, PKSIDENTIFIER, PVOID>, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_GUARD_INTERVAL, GetGuardInterval, NODE_REQUEST, ONE_ULONG, SetGuardInterval,
     nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_TRANSMISSION_MODE, GetTransmissionMode, NODE_REQUEST, ONE_ULONG,
     SetTransmissionMode, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_SPECTRAL_INVERSION, GetSpectralInversion, NODE_REQUEST, ONE_ULONG,
     SetSpectralInversion, nullptr, 0, nullptr, nullptr, 0},
};

const KSPROPERTY_ITEM DemodulatorSignalStatsProperties[] = {
    {KSPROPERTY_BDA_SIGNAL_QUALITY, GetSignalQuality, NODE_REQUEST, ONE_ULONG, nullptr, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_BDA_SIGNAL_LOCKED, GetSignalLocked, NODE_REQUEST, ONE_ULONG, nullptr, nullptr, 0,
     nullptr, nullptr, 0},
};

const KSPROPERTY_SET DemodulatorPropertySets[] = {
    {&KSPROPSETID_BdaDigitalDemodulator, ARRAYSIZE(DigitalDemodulatorProperties),
     DigitalDemodulatorProperties, 0, nullptr},
    {&KSPROPSETID_BdaSignalStats, ARRAYSIZE(DemodulatorSignalStatsProperties),
     DemodulatorSignalStatsProperties, 0, nullptr},
};

// PID-filter node: a map carries at least one PID after its sample content and count, an unmap
// one after its count; the list asks for nothing.
const KSPROPERTY_ITEM PidFilterProperties[] = {
    {KSPROPERTY_BDA_PIDFILTER_LIST_PIDS, ListPids, NODE_REQUEST, 0, nullptr, nullptr, 0, nullptr,
     nullptr, 0},
    {KSPROPERTY_BDA_PIDFILTER_MAP_PIDS, nullptr, NODE_REQUEST, sizeof(BDA_PID_MAP), MapPids,
     nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_BDA_PIDFILTER_UNMAP_PIDS, nullptr, NODE_REQUEST, sizeof(BDA_PID_UNMAP), UnmapPids,
     nullptr, 0, nullptr, nullptr, 0},
};

const KSPROPERTY_SET PidFilterPropertySets[] = {
    {&KSPROPSETID_BdaPIDFilter, ARRAYSIZE(PidFilterProperties), PidFilterProperties, 0, nullptr},
};

const KSAUTOMATION_TABLE TunerNodeAutomation = {
    ARRAYSIZE(TunerPropertySets),
    PROPERTY_ITEM_SIZE,
    TunerPropertySets,
    0,
    METHOD_ITEM_SIZE,
    nullptr,
    0,
    0,
    nullptr,
    nullptr,
};
const KSAUTOMATION_TABLE DemodulatorNodeAutomation = {
    ARRAYSIZE(DemodulatorPropertySets),
    PROPERTY_ITEM_SIZE,
    DemodulatorPropertySets,
    0,
    METHOD_ITEM_SIZE,
    nullptr,
    0,
    0,
    nullptr,
    nullptr,
};
const KSAUTOMATION_TABLE PidFilterNodeAutomation = {
    ARRAYSIZE(PidFilterPropertySets),
    PROPERTY_ITEM_SIZE,
    PidFilterPropertySets,
    0,
    METHOD_ITEM_SIZE,
    nullptr,
    0,
    0,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------------------------
// Topology.

const KSNODE_DESCRIPTOR FilterNodes[] = {
    // AutomationTable, Type, Name
    {&TunerNodeAutomation, &KSNODE_BDA_RF_TUNER, &TunerNodeName},                       // node 0
    {&DemodulatorNodeAutomation, &KSNODE_BDA_COFDM_DEMODULATOR, &DemodulatorNodeName},  // node 1
    {&PidFilterNodeAutomation, &KSNODE_BDA_PID_FILTER, &PidFilterNodeName},             // node 2
};
static_assert(ARRAYSIZE(FilterNodes) == PID_FILTER_NODE + 1);

const KSTOPOLOGY_CONNECTION FilterConnections[] = {
    // FromNode, FromNodePin, ToNode, ToNodePin
    {KSFILTER_NODE, ANTENNA_PIN, TUNER_NODE, NODE_INPUT},          // 0: antenna to tuner
    {TUNER_NODE, NODE_OUTPUT, DEMODULATOR_NODE, NODE_INPUT},       // 1: tuner to demodulator
    {DEMODULATOR_NODE, NODE_OUTPUT, PID_FILTER_NODE, NODE_INPUT},  // 2: to the PID filter
    {PID_FILTER_NODE, NODE_OUTPUT, KSFILTER_NODE, TRANSPORT_PIN},  // 3: to the output pin
};

// The joint between the input and the output side: the tuner node is controlled from the antenna
// pin, the demodulator and the PID filter from the transport pin.
constexpr ULONG TUNER_TO_DEMODULATOR = 1;
const ULONG TopologyJoints[] = {TUNER_TO_DEMODULATOR};

const KSCOMPONENTID FilterComponentId = {
    {0x00000000, 0x0000, 0x0000, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // Manufacturer
    NULL_GUID,                                                                       // Product
    NULL_GUID,                                                                       // Component
    NULL_GUID,                                                                       // Name
    0,                                                                               // Version
    0,                                                                               // Revision
};

const GUID FilterCategories[] = {
    KSCATEGORY_BDA_RECEIVER_COMPONENT,
    KSCATEGORY_BDA_NETWORK_TUNER,
};

// ---------------------------------------------------------------------------------------------
// Pins.

const KSPIN_DISPATCH AntennaPinDispatch = {
    SucceedRequest<PKSPIN, PIRP>,  // Create
    SucceedRequest<PKSPIN, PIRP>,  // Close
    nullptr,                       // Process
    nullptr,                       // Reset
    nullptr,                       // SetDataFormat
    AntennaPinSetDeviceState,      // SetDeviceState: the hardware's run state
    nullptr,                       // Connect
    nullptr,                       // Disconnect
    nullptr,                       // Clock
    nullptr,                       // Allocator
};

const KSPIN_DISPATCH TransportPinDispatch = {
    OutputPinCreate,                           // Create
    OutputPinClose,                            // Close
    SucceedRequest<PKSPIN>,                    // Process
    nullptr,                                   // Reset
    nullptr,                                   // SetDataFormat
    SucceedRequest<PKSPIN, KSSTATE, KSSTATE>,  // SetDeviceState: the antenna pin runs the hardware
    nullptr,                                   // Connect
    nullptr,                                   // Disconnect
    nullptr,                                   // Clock
    nullptr,                                   // Allocator
};

const KSPIN_INTERFACE TransportInterfaces[] = {
    {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}},
};

const KSPIN_DESCRIPTOR_EX FilterPins[] = {
    {
        // Pin factory 0: the antenna input.
        &AntennaPinDispatch,  // Dispatch
        &PinAutomation,       // AutomationTable
        {
            0,                         // InterfacesCount
            nullptr,                   // Interfaces
            0,                         // MediumsCount
            nullptr,                   // Mediums
            ARRAYSIZE(AntennaRanges),  // DataRangesCount
            AntennaRanges,             // DataRanges
            KSPIN_DATAFLOW_IN,         // DataFlow
            KSPIN_COMMUNICATION_BOTH,  // Communication
            &AntennaPinName,           // Category
            &AntennaPinName,           // Name
            {0},                       // no constrained data ranges
        },
        KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING | KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT |
            KSPIN_FLAG_FIXED_FORMAT,  // Flags
        1,                            // InstancesPossible
        0,                            // InstancesNecessary
        nullptr,                      // AllocatorFraming
        AntennaIntersect,             // IntersectHandler
    },
    {
        // Pin factory 1: the MPEG-2 transport stream output.
        &TransportPinDispatch,  // Dispatch
        &PinAutomation,         // AutomationTable
        {
            ARRAYSIZE(TransportInterfaces),  // InterfacesCount
            TransportInterfaces,             // Interfaces
            0,                               // MediumsCount
            nullptr,                         // Mediums
            ARRAYSIZE(TransportRanges),      // DataRangesCount
            TransportRanges,                 // DataRanges
            KSPIN_DATAFLOW_OUT,              // DataFlow
            KSPIN_COMMUNICATION_BOTH,        // Communication
            &PINNAME_BDA_TRANSPORT,          // Category
            &PINNAME_BDA_TRANSPORT,          // Name
            {0},                             // no constrained data ranges
        },
        KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING | KSPIN_FLAG_FIXED_FORMAT,  // Flags
        1,                                                                // InstancesPossible
        1,                                                                // InstancesNecessary
        &TransportFraming,                                                // AllocatorFraming
        TransportIntersect,                                               // IntersectHandler
    },
};
static_assert(ARRAYSIZE(FilterPins) == TRANSPORT_PIN + 1);

const KSFILTER_DISPATCH FilterDispatch = {
    FilterCreate,  // Create
    FilterClose,   // Close
    nullptr,       // Process
    nullptr,       // Reset
};

const BDA_PIN_PAIRING FilterPinPairings[] = {{
    ANTENNA_PIN,                // ulInputPin
    TRANSPORT_PIN,              // ulOutputPin
    1,                          // ulcMaxInputsPerOutput
    1,                          // ulcMinInputsPerOutput
    1,                          // ulcMaxOutputsPerInput
    1,                          // ulcMinOutputsPerInput
    ARRAYSIZE(TopologyJoints),  // ulcTopologyJoints
    TopologyJoints,             // pTopologyJoints
}};

}  // namespace

const KSFILTER_DESCRIPTOR FilterDescriptor = {
    &FilterDispatch,               // Dispatch
    &FilterAutomation,             // AutomationTable
    KSFILTER_DESCRIPTOR_VERSION,   // Version
    0,                             // Flags
    &FilterReferenceGuid,          // ReferenceGuid
    ARRAYSIZE(FilterPins),         // PinDescriptorsCount
    sizeof(KSPIN_DESCRIPTOR_EX),   // PinDescriptorSize
    FilterPins,                    // PinDescriptors
    ARRAYSIZE(FilterCategories),   // CategoriesCount
    FilterCategories,              // Categories
    ARRAYSIZE(FilterNodes),        // NodeDescriptorsCount
    sizeof(KSNODE_DESCRIPTOR),     // NodeDescriptorSize
    FilterNodes,                   // NodeDescriptors
    ARRAYSIZE(FilterConnections),  // ConnectionsCount
    FilterConnections,             // Connections
    &FilterComponentId,            // ComponentId
};

const BDA_FILTER_TEMPLATE BdaFilterTemplate = {
    &FilterDescriptor,             // pFilterDescriptor
    ARRAYSIZE(FilterPinPairings),  // ulcPinPairs
    FilterPinPairings,             // pPinPairs
};
