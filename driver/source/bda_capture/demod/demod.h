// Demodulator control: start-up of the COFDM demodulators (identity, addresses, register image,
// output interface, chaining), channel programming, the tune with its lock wait and parameter
// detection, the sampling-rate word and filter coefficients, signal statistics, and the hardware
// PID filter with the transport-stream output switch.
//
// Every demodulator sits on the bridge's I2C bus and is reached with 16-bit register reads and
// writes (bridge/bridge.h). All of them answer at DEFAULT_DEMOD_ADDRESS after power-up until each
// is given its own address; DeviceContext.DemodAddress lists those addresses, the first entry being
// the demodulator that delivers the transport stream and reports the statistics.
//
// A write that cannot be sent is skipped, and a read that gets no reply reads 0, except in a
// read-modify-write: there the write that would carry the value is skipped instead.
#pragma once

#include "device/device_context.h"
#include "ks.h"

// Address of every demodulator after power-up (8-bit form; reads go to 0x19), and the identity it
// must show in registers 0x0401 and 0x0402.
constexpr USHORT DEFAULT_DEMOD_ADDRESS = 0x18;
constexpr USHORT DEMOD_ID_HIGH = 0x01B3;
constexpr USHORT DEMOD_ID_LOW = 0x3002;
// The tuner's address when the start-up finds neither a type nor an address set.
constexpr USHORT DEFAULT_TUNER_ADDRESS = 0xC0;

// The rate word is Bandwidth (MHz) x NOMINAL_RATE_PER_MHZ, 24 bits.
constexpr ULONG NOMINAL_RATE_PER_MHZ = 1384401;

// Waits of the tune, in microseconds: the first rate measurement after an initialisation, and the
// settle after a tune (long while the region map applies).
constexpr ULONG RATE_OFFSET_DELAY_US = 200000;
constexpr ULONG TUNE_SETTLE_LONG_US = 400000;
constexpr ULONG TUNE_SETTLE_SHORT_US = 1000;

// The longest the tune waits for lock or for the end of the search, in KeQueryInterruptTime units
// (100 ns): 1 s. The slowest search ends well inside it; a demodulator whose search never ends
// would otherwise hold its caller for ever. Parameter detection follows either way.
constexpr ULONGLONG LOCK_WAIT_LIMIT = 10000000;

// Hardware PID filter slot value: the PID's low 16 bits with this bit set; 0 for an empty slot.
constexpr USHORT PID_SLOT_ENABLE = 0x2000;
constexpr USHORT PID_SLOT_EMPTY = 0x0000;

// ---------------------------------------------------------------------------------------------
// Start-up

// Copies the configuration into the device record (tuner type and address cleared), initialises
// the demodulators with diversity as the configuration says, and switches the transport output
// off. 1 on success, 0 when a demodulator showed the wrong identity.
ULONG StartDemodulators(PKSDEVICE Device, const DemodConfig Config);
// Identifies each demodulator at DEFAULT_DEMOD_ADDRESS and gives it its address (last entry
// first), then loads every one's register image and chains them. 0 on success, 1 on an identity
// mismatch, after which nothing more is written.
ULONG InitializeDemodulators(PKSDEVICE Device, SHORT DiversityEnable);
// The five registers of init variant A (0 or 1) or B (any other value).
void LoadInitVariant(PKSDEVICE Device, USHORT Variant, USHORT Address);
// Programs the transport-stream output interface of the first demodulator.
void SetOutputMode(PKSDEVICE Device, SHORT Mode);
// Gives the demodulator at Address its role in a chain: A 0 for the last or only one, B 1 for
// every one that passes its stream on.
void ChainDemodulator(PKSDEVICE Device, SHORT A, SHORT B, USHORT Address);

// ---------------------------------------------------------------------------------------------
// Channel programming

// Tunes the tuner to the settings' frequency through each demodulator, programs every
// demodulator for the settings' bandwidth and parameters (-1: searched), and starts the search
// when StartSearch is not 0.
void ProgramChannel(PKSDEVICE Device, const ChannelSettings* Settings, SHORT StartSearch);
// Packs the parameters into registers 0x0000, 0x00B5, 0x0015 and 0x0005 of the demodulator at
// Address; negative values choose the defaults or, for the mode, guard and register 0x0015
// select, the search.
void WriteTransmissionParameters(PKSDEVICE Device, SHORT Constellation, SHORT FftMode, SHORT Guard,
                                 SHORT HierarchyInfo, SHORT Hierarchical, SHORT Priority,
                                 SHORT HpCodeRate, SHORT LpCodeRate, SHORT Register15Select,
                                 SHORT StartSearch, USHORT Address);
// The four words that suit the constellation (0 QPSK, 1 16-QAM, 2 64-QAM).
void LoadConstellationSet(PKSDEVICE Device, SHORT Constellation, USHORT Address);

// ---------------------------------------------------------------------------------------------
// The tune

// Tunes DeviceContext.Frequency and .Bandwidth with every parameter searched, waits for lock (at
// most LOCK_WAIT_LIMIT), detects the parameters, re-programs the demodulators with them, and
// records the result in LastChannel. Tunes of one receiver run one at a time.
void TuneSequence(PKSDEVICE Device);
// One look at the search: sets bit i of *LockMask when demodulator i shows lock. Non-zero when
// every demodulator has shown lock during this tune or the first one's search has ended.
SHORT PollLock(PKSDEVICE Device, USHORT* LockMask);
// Reads what the last locked demodulator found into *Settings, re-programs every demodulator with
// it and measures the rate offset on each one that shows lock. 1 when the full parameter word
// was read, else 0.
ULONG DetectParameters(PKSDEVICE Device, ChannelSettings* Settings);

// ---------------------------------------------------------------------------------------------
// Sampling rate and filter coefficients

// The coefficient block of the mode (0: 2K set, any other: the other set), the bandwidth words,
// and with Option 1 the option bit of register 0x0037.
void LoadFilterCoefficients(PKSDEVICE Device, SHORT Option, SHORT Mode, SHORT Bandwidth,
                            USHORT Address);
// Writes the rate word of the bandwidth, corrected by RateCorrection, to every demodulator. With
// Measure above 0 it first adds the offset the demodulator at Address measured.
void UpdateSamplingRate(PKSDEVICE Device, SHORT Measure, SHORT Mode, SHORT Bandwidth,
                        USHORT Address);

// ---------------------------------------------------------------------------------------------
// Signal statistics of the first demodulator, read afresh on every call

ULONG ReadSignalPresent(PKSDEVICE Device);
// 1 when locked; then LockedFrequency takes Frequency.
ULONG ReadSignalLocked(PKSDEVICE Device);
LONG ReadSignalLevel(PKSDEVICE Device);
ULONG ReadErrorCount(PKSDEVICE Device);
// 0, or 50 (weakest) to 100.
ULONG ReadSignalStrength(PKSDEVICE Device);
// -100 when not locked, else 0 (worst) to 100 by the error count.
LONG ReadSignalQuality(PKSDEVICE Device);
// Fills the fields of *Status that the status block takes from the demodulator.
void ReadDemodStatus(PKSDEVICE Device, DemodStatus* Status);
USHORT PeekDemodRegister(PKSDEVICE Device, USHORT Register);
void PokeDemodRegister(PKSDEVICE Device, USHORT Register, USHORT Value);

// ---------------------------------------------------------------------------------------------
// Hardware PID filter and transport-stream output, on the first demodulator

void SetPidFilterMode(PKSDEVICE Device, BOOLEAN On);
// Loads slots 0..n-1 from Table[0..n-1], n being Count limited to PID_SLOT_COUNT; an entry that
// holds PID_SLOT_FREE empties its slot.
void LoadHardwarePidSlots(PKSDEVICE Device, LONG Count, const ULONG* Table);
void ClearHardwarePidSlots(PKSDEVICE Device);
void DisableTransportOutput(PKSDEVICE Device);
void EnableTransportOutput(PKSDEVICE Device);
// The demodulator's output bit and the bridge's streaming, together.
void SetTransportOutput(PKSDEVICE Device, BOOLEAN On);
