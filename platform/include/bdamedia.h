// Broadcast Driver Architecture media: the categories, node types, pin names and data formats of
// BDA filters, and the property and method sets through which a network provider drives them.
#pragma once

#include "bdatypes.h"
#include "ks.h"

// Device-interface categories of BDA filters.
constexpr GUID KSCATEGORY_BDA_RECEIVER_COMPONENT = {
    0xFD0A5AF4, 0xB41D, 0x11D2, {0x9C, 0x95, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};
constexpr GUID KSCATEGORY_BDA_NETWORK_TUNER = {
    0x71985F48, 0x1CA1, 0x11D3, {0x9C, 0xC8, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};

// Node types.
constexpr GUID KSNODE_BDA_RF_TUNER = {
    0x71985F4C, 0x1CA1, 0x11D3, {0x9C, 0xC8, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};
constexpr GUID KSNODE_BDA_COFDM_DEMODULATOR = {
    0x2DAC6E05, 0xEDBE, 0x4B9C, {0xB3, 0x87, 0x1B, 0x6F, 0xAD, 0x7D, 0x64, 0x95}};
constexpr GUID KSNODE_BDA_PID_FILTER = {
    0xF5412789, 0xB0A0, 0x44E1, {0xAE, 0x4F, 0xEE, 0x99, 0x9B, 0x1B, 0x7F, 0xBE}};

// Pin names and data formats.
constexpr GUID PINNAME_BDA_TRANSPORT = {
    0x78216A81, 0xCFA8, 0x493E, {0x97, 0x11, 0x36, 0xA6, 0x1C, 0x08, 0xBD, 0x9D}};
constexpr GUID KSDATAFORMAT_TYPE_BDA_ANTENNA = {
    0x71985F41, 0x1CA1, 0x11D3, {0x9C, 0xC8, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};
constexpr GUID KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT = {
    0xF4AEB342, 0x0329, 0x4FDD, {0xA8, 0xFD, 0x4A, 0xFF, 0x49, 0x26, 0xC9, 0x78}};
constexpr GUID KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT = {
    0x8DEDA6FD, 0xAC5F, 0x4334, {0x8E, 0xCF, 0xA4, 0xBA, 0x8F, 0xA7, 0xD0, 0xF0}};

typedef struct {
    KSDATARANGE DataRange;
} KS_DATARANGE_BDA_ANTENNA, *PKS_DATARANGE_BDA_ANTENNA;

typedef struct {
    ULONG ulcbPhyiscalPacket;  // sic: the published spelling
    ULONG ulcbPhyiscalFrame;
    ULONG ulcbPhyiscalFrameAlignment;
    LONGLONG AvgTimePerFrame;  // 100 ns units
} BDA_TRANSPORT_INFO, *PBDA_TRANSPORT_INFO;
typedef struct {
    KSDATARANGE DataRange;
    BDA_TRANSPORT_INFO BdaTransportInfo;
} KS_DATARANGE_BDA_TRANSPORT, *PKS_DATARANGE_BDA_TRANSPORT;
static_assert(sizeof(KS_DATARANGE_BDA_ANTENNA) == 64 && sizeof(KS_DATARANGE_BDA_TRANSPORT) == 88);

// ---------------------------------------------------------------------------------------------
// Tuner node: frequency filter.
constexpr GUID KSPROPSETID_BdaFrequencyFilter = {
    0x71985F47, 0x1CA1, 0x11D3, {0x9C, 0xC8, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};
typedef enum {
    KSPROPERTY_BDA_RF_TUNER_FREQUENCY = 0,  // kHz with the default multiplier
    KSPROPERTY_BDA_RF_TUNER_POLARITY,
    KSPROPERTY_BDA_RF_TUNER_RANGE,
    KSPROPERTY_BDA_RF_TUNER_TRANSPONDER,
    KSPROPERTY_BDA_RF_TUNER_BANDWIDTH,  // MHz
    KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER,
} KSPROPERTY_BDA_FREQUENCY_FILTER;

// Signal statistics.
constexpr GUID KSPROPSETID_BdaSignalStats = {
    0x1347D106, 0xCF3A, 0x428A, {0xA5, 0xCB, 0xAC, 0x0D, 0x9A, 0x2A, 0x43, 0x38}};
typedef enum {
    KSPROPERTY_BDA_SIGNAL_STRENGTH = 0,
    KSPROPERTY_BDA_SIGNAL_QUALITY,
    KSPROPERTY_BDA_SIGNAL_PRESENT,
    KSPROPERTY_BDA_SIGNAL_LOCKED,
    KSPROPERTY_BDA_SAMPLE_TIME,
} KSPROPERTY_BDA_SIGNAL_STATS;

// Demodulator node.
constexpr GUID KSPROPSETID_BdaDigitalDemodulator = {
    0xEF30F379, 0x985B, 0x4D10, {0xB6, 0x40, 0xA7, 0x9D, 0x5E, 0x04, 0xE1, 0xE0}};
typedef enum {
    KSPROPERTY_BDA_MODULATION_TYPE = 0,
    KSPROPERTY_BDA_INNER_FEC_TYPE,
    KSPROPERTY_BDA_INNER_FEC_RATE,
    KSPROPERTY_BDA_OUTER_FEC_TYPE,
    KSPROPERTY_BDA_OUTER_FEC_RATE,
    KSPROPERTY_BDA_SYMBOL_RATE,
    KSPROPERTY_BDA_SPECTRAL_INVERSION,
    KSPROPERTY_BDA_GUARD_INTERVAL,
    KSPROPERTY_BDA_TRANSMISSION_MODE,
} KSPROPERTY_BDA_DIGITAL_DEMODULATOR;

// PID-filter node.
constexpr GUID KSPROPSETID_BdaPIDFilter = {
    0xD0A67D65, 0x08DF, 0x4FEC, {0x85, 0x33, 0xE5, 0xB5, 0x50, 0x41, 0x0B, 0x85}};
typedef enum {
    KSPROPERTY_BDA_PIDFILTER_MAP_PIDS = 0,    // BDA_PID_MAP
    KSPROPERTY_BDA_PIDFILTER_UNMAP_PIDS = 1,  // BDA_PID_UNMAP
    KSPROPERTY_BDA_PIDFILTER_LIST_PIDS = 2,
} KSPROPERTY_BDA_PIDFILTER;

// ---------------------------------------------------------------------------------------------
// The filter's own: topology, change synchronisation, configuration.

// Answered by the BDA support library for every BDA filter, from the filter's template.
constexpr GUID KSPROPSETID_BdaTopology = {
    0xA14EE835, 0x0A23, 0x11D3, {0x9C, 0xC7, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};
typedef enum {
    KSPROPERTY_BDA_NODE_TYPES = 0,            // ULONG array: node types of the template
    KSPROPERTY_BDA_PIN_TYPES = 1,             // ULONG array: pin types (the pin factories)
    KSPROPERTY_BDA_TEMPLATE_CONNECTIONS = 2,  // BDA_TEMPLATE_CONNECTION array
    KSPROPERTY_BDA_NODE_METHODS = 3,          // KSP_NODE -> GUID array
    KSPROPERTY_BDA_NODE_PROPERTIES = 4,       // KSP_NODE -> GUID array
    KSPROPERTY_BDA_NODE_EVENTS = 5,           // KSP_NODE -> GUID array
    KSPROPERTY_BDA_CONTROLLING_PIN_ID = 6,    // KSP_BDA_NODE_PIN -> ULONG
    KSPROPERTY_BDA_NODE_DESCRIPTORS = 7,      // BDA_NODE_DESCRIPTOR array
} KSPROPERTY_BDA_TOPOLOGY;

// The pin that controls a node type between an input and an output pin.
typedef struct {
    KSPROPERTY Property;
    ULONG ulNodeType;
    ULONG ulInputPinId;
    ULONG ulOutputPinId;
    ULONG ulReserved;
} KSP_BDA_NODE_PIN, *PKSP_BDA_NODE_PIN;
static_assert(sizeof(KSP_BDA_NODE_PIN) == 40);

constexpr GUID KSMETHODSETID_BdaChangeSync = {
    0xFD0A5AF3, 0xB41D, 0x11D2, {0x9C, 0x95, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};
typedef enum {
    KSMETHOD_BDA_START_CHANGES = 0,
    KSMETHOD_BDA_CHECK_CHANGES,
    KSMETHOD_BDA_COMMIT_CHANGES,
    KSMETHOD_BDA_GET_CHANGE_STATE,
} KSMETHOD_BDA_CHANGE_SYNC;

constexpr GUID KSMETHODSETID_BdaDeviceConfiguration = {
    0x71985F45, 0x1CA1, 0x11D3, {0x9C, 0xC8, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};
typedef enum {
    KSMETHOD_BDA_CREATE_PIN_FACTORY = 0,
    KSMETHOD_BDA_DELETE_PIN_FACTORY,
    KSMETHOD_BDA_CREATE_TOPOLOGY,
} KSMETHOD_BDA_DEVICE_CONFIGURATION;

// The request of KSMETHOD_BDA_CREATE_TOPOLOGY: the pair of pins to join.
typedef struct {
    KSMETHOD Method;
    union {
        ULONG InputPinId;
        ULONG FirstPinId;
    };
    union {
        ULONG OutputPinId;
        ULONG SecondPinId;
    };
} KSM_BDA_PIN_PAIR, *PKSM_BDA_PIN_PAIR;
static_assert(sizeof(KSM_BDA_PIN_PAIR) == 32);
