// The value types of Broadcast Driver Architecture properties: tuning parameters as a network
// provider sets them, PID maps, change states and template connections.
#pragma once

#include "ntdef.h"

constexpr LONG BDA_FREQUENCY_NOT_SET = -1;
constexpr LONG BDA_FREQUENCY_NOT_DEFINED = 0;

typedef enum ModulationType {
    BDA_MOD_NOT_SET = -1,
    BDA_MOD_NOT_DEFINED = 0,
    BDA_MOD_16QAM = 1,
    BDA_MOD_32QAM,
    BDA_MOD_64QAM,
    BDA_MOD_80QAM,
    BDA_MOD_96QAM,
    BDA_MOD_112QAM,
    BDA_MOD_128QAM,
    BDA_MOD_160QAM,
    BDA_MOD_192QAM,
    BDA_MOD_224QAM,
    BDA_MOD_256QAM,
    BDA_MOD_320QAM,
    BDA_MOD_384QAM,
    BDA_MOD_448QAM,
    BDA_MOD_512QAM,
    BDA_MOD_640QAM,
    BDA_MOD_768QAM,
    BDA_MOD_896QAM,
    BDA_MOD_1024QAM,
    BDA_MOD_QPSK = 20,
} ModulationType;

typedef enum FECMethod {
    BDA_FEC_METHOD_NOT_SET = -1,
    BDA_FEC_METHOD_NOT_DEFINED = 0,
    BDA_FEC_VITERBI = 1,
    BDA_FEC_RS_204_188 = 2,
} FECMethod;

typedef enum BinaryConvolutionCodeRate {
    BDA_BCC_RATE_NOT_SET = -1,
    BDA_BCC_RATE_NOT_DEFINED = 0,
    BDA_BCC_RATE_1_2 = 1,
    BDA_BCC_RATE_2_3,
    BDA_BCC_RATE_3_4,
    BDA_BCC_RATE_3_5,
    BDA_BCC_RATE_4_5,
    BDA_BCC_RATE_5_6,
    BDA_BCC_RATE_5_11,
    BDA_BCC_RATE_7_8,
} BinaryConvolutionCodeRate;

typedef enum GuardInterval {
    BDA_GUARD_NOT_SET = -1,
    BDA_GUARD_NOT_DEFINED = 0,
    BDA_GUARD_1_32 = 1,
    BDA_GUARD_1_16,
    BDA_GUARD_1_8,
    BDA_GUARD_1_4,
} GuardInterval;

typedef enum TransmissionMode {
    BDA_XMIT_MODE_NOT_SET = -1,
    BDA_XMIT_MODE_NOT_DEFINED = 0,
    BDA_XMIT_MODE_2K = 1,
    BDA_XMIT_MODE_8K,
} TransmissionMode;

typedef enum SpectralInversion {
    BDA_SPECTRAL_INVERSION_NOT_SET = -1,
    BDA_SPECTRAL_INVERSION_NOT_DEFINED = 0,
    BDA_SPECTRAL_INVERSION_AUTOMATIC = 1,
    BDA_SPECTRAL_INVERSION_NORMAL,
    BDA_SPECTRAL_INVERSION_INVERTED,
} SpectralInversion;

// Whether changes started with the change-sync methods are still to be committed.
typedef enum {
    BDA_CHANGES_COMPLETE = 0,
    BDA_CHANGES_PENDING,
} BDA_CHANGE_STATE, *PBDA_CHANGE_STATE;

typedef enum {
    MEDIA_TRANSPORT_PACKET,
    MEDIA_ELEMENTARY_STREAM,
    MEDIA_MPEG2_PSI,
    MEDIA_TRANSPORT_PAYLOAD,
} MEDIA_SAMPLE_CONTENT;

// The data of a PID map and unmap request: a count, then that many PIDs.
typedef struct {
    MEDIA_SAMPLE_CONTENT MediaSampleContent;
    ULONG ulcPIDs;
    ULONG aulPIDs[1];
} BDA_PID_MAP, *PBDA_PID_MAP;
typedef struct {
    ULONG ulcPIDs;
    ULONG aulPIDs[1];
} BDA_PID_UNMAP, *PBDA_PID_UNMAP;
static_assert(sizeof(BDA_PID_MAP) == 12 && sizeof(BDA_PID_UNMAP) == 8);

// A connection of a filter's template by node and pin types (KSPROPERTY_BDA_TEMPLATE_CONNECTIONS);
// the filter's pin types stand at the ends with the node type (ULONG)-1.
typedef struct {
    ULONG FromNodeType;
    ULONG FromNodePinType;
    ULONG ToNodeType;
    ULONG ToNodePinType;
} BDA_TEMPLATE_CONNECTION, *PBDA_TEMPLATE_CONNECTION;

// A node type of a filter's template as KSPROPERTY_BDA_NODE_DESCRIPTORS answers it.
typedef struct {
    ULONG ulBdaNodeType;
    GUID guidFunction;
    GUID guidName;
} BDA_NODE_DESCRIPTOR, *PBDA_NODE_DESCRIPTOR;
static_assert(sizeof(BDA_NODE_DESCRIPTOR) == 36);
