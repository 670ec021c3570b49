// Tuner control: the dual-conversion tuner (instance table, identification, IF1 filter calibration,
// frequency programming with spur avoidance, lock wait and VCO band stepping), the two synthesiser
// tuners, and TuneTuner, which programs whatever tuner the receiver carries.
//
// Every tuner sits on the I2C bus behind the demodulators and is reached through the bridge's I2C
// gateway (bridge/bridge.h). Frequencies are Hz for the dual-conversion tuner and kHz (as
// DeviceContext.Frequency holds them) for the synthesiser tuners and the dispatch.
#pragma once

#include "ks.h"
#include "tuner/spur_avoidance.h"

// DeviceContext.TunerType values.
constexpr USHORT TUNER_TYPE_SYNTH_A = 0;
constexpr USHORT TUNER_TYPE_DUAL_CONVERSION = 1;
constexpr USHORT TUNER_TYPE_SYNTH_B = 10;
constexpr USHORT TUNER_TYPE_SYNTH_A_ALTERNATE = 15;

// The demodulator register that opens its I2C path to the tuner: bits 15-7 name the tuner's 8-bit
// address.
constexpr USHORT TUNER_PATH_REGISTER = 0x0301;

// What TuneTuner and the channel programming hand to the dual-conversion tuner, in Hz.
constexpr ULONG TUNER_IF1_NOMINAL = 1220000000;
constexpr ULONG TUNER_IF2 = 36125000;
constexpr ULONG TUNER_BANDWIDTH = 8000000;

// Registers 0 to 17 of the dual-conversion tuner.
constexpr ULONG TUNER_REGISTER_COUNT = 18;

// SlotMark of a slot in use.
constexpr ULONG TUNER_SLOT_IN_USE = 256;

// Slots of the driver-wide instance table: one dual-conversion tuner per receiver, for up to this
// many receivers at once.
constexpr ULONG TUNER_SLOT_COUNT = 4;

struct TunerInstance {
    TunerInstance* Self;  // the instance itself while usable; cleared when creation fails
    PKSDEVICE Device;     // the receiver whose bridge carries the tuner's I2C traffic
    ULONG Address;        // the tuner's 8-bit I2C address, write form
    ULONG SlotMark;       // TUNER_SLOT_IN_USE while the slot is taken
    SpurAvoidance Plan;
    UCHAR Registers[TUNER_REGISTER_COUNT];   // shadow of registers 0 to 17
    ULONG BandEdges[TUNER_BAND_EDGE_COUNT];  // upper edges of RF band codes 11 down to 2, Hz
};

// Empties the instance table. DriverEntry calls it: every driver load starts with no tuner.
void TunerTableReset();

// Slots of the instance table in use.
ULONG TunerSlotsInUse();

// Frees the slot that Device holds, if any, so that a receiver plugged in later finds room. Device
// removal calls it; DeviceContext.Tuner must not be used afterwards.
void ReleaseTuner(PKSDEVICE Device);

// The dual-conversion tuner at Address behind Device's demodulator: takes (or re-initialises) the
// receiver's slot, loads the register image, reads the chip back and calibrates the IF1 filter.
// Returns nullptr when the table has no room for the receiver, when the receiver already holds a
// tuner at another address, or when any bus access failed.
TunerInstance* CreateTuner(USHORT Address, PKSDEVICE Device);

// Sets bits 1-0 of register 11 to Mode (0, 1 or 3). Any other mode, or no instance, sends nothing.
void SetTunerMode(TunerInstance* Instance, ULONG Mode);

// Runs the IF1 filter calibration and stores the measured centre in Plan.If1Centre.
BOOLEAN CalibrateIf1Filter(TunerInstance* Instance);

// TRUE only for an instance that sits in the table, is in use and was created successfully.
BOOLEAN FindTunerSlot(const TunerInstance* Instance);

// Programs Rf (Hz). Returns the RF frequency the programmed oscillators convert to If2, or 0 when
// the instance is unknown, the frequency is out of the tuner's reach, or the tuner did not lock.
ULONG TuneDualConversion(TunerInstance* Instance, ULONG Rf, ULONG If1Nominal, ULONG If2,
                         ULONG Bandwidth);
BOOLEAN WaitForTunerLock(TunerInstance* Instance);
BOOLEAN AdjustVcoBand(TunerInstance* Instance);

// Registers 1 to 5 for a set of divider words; calibration bits 7 and 6 of register 3 clear.
void PackTunerWords(const DualConversionWords* Words, UCHAR* Registers1To5);

// The synthesiser tuners: one four-byte frame each; always 0.
ULONG TuneSynthTunerA(PKSDEVICE Device, ULONG FrequencyKhz, USHORT Address);
ULONG TuneSynthTunerB(PKSDEVICE Device, ULONG FrequencyKhz, USHORT Address);

// Sets the receiver's tuner to DeviceContext.Frequency: for each demodulator, the tuner-path write
// and then the tuner's programming by DeviceContext.TunerType.
void TuneTuner(PKSDEVICE Device);
// The same sequence for FrequencyKhz; the channel programming tunes its own frequency with it.
void TuneTunerAt(PKSDEVICE Device, ULONG FrequencyKhz);
