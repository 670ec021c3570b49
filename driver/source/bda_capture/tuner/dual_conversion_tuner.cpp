// The dual-conversion tuner: the driver-wide instance table, creation with the IF1 filter
// calibration, the mode switch, and frequency programming with the lock wait and the VCO band
// stepping. The frequency plan itself is in spur_avoidance.cpp.
//
// The tuner has eighteen 8-bit registers. A write sends [first register, values...] from the
// shadow image; a read sends the first register as sub-address and refreshes the shadow from
// there on. Every access rides on the bridge's I2C gateway to the tuner's address, behind the
// demodulator's tuner path, which the caller has opened.
//
// Register map (bits high:low):
//   0      identity; 0x62 selects register 9 = 0x30
//   1      7:4 RF band code, 3:0 K bits 5:2
//   2      N1, the LO1 integer divider
//   3      7 calibration start, 6 calibration clock, 5:4 K bits 1:0, 3:0 R bits 3:0
//   4      R bits 11:4
//   5      7:1 N2, the LO2 integer divider, 0 R bit 12
//   6      status: 7 LO1 locked, 6:4 VCO band indication, 3 LO2 locked
//   7      calibration result: IF1 filter centre = 1,082 MHz + value x 1 MHz
//   8      6 calibration complete
//   11     1:0 mode
//   12     7 automatic VCO band selection
//   13     5:0 manual VCO band
#include "bridge/bridge.h"
#include "device/device_context.h"
#include "tuner/tuner.h"

namespace {

constexpr UCHAR REG_IDENTITY = 0;
constexpr UCHAR REG_BAND_K = 1;
constexpr UCHAR REG_CALIBRATION_CONTROL = 3;
constexpr UCHAR REG_STATUS = 6;
constexpr UCHAR REG_CALIBRATION_RESULT = 7;
constexpr UCHAR REG_CALIBRATION_STATUS = 8;
constexpr UCHAR REG_IDENTITY_OPTION = 9;
constexpr UCHAR REG_MODE = 11;
constexpr UCHAR REG_VCO_CONTROL = 12;
constexpr UCHAR REG_VCO_BAND = 13;

constexpr UCHAR IDENTITY_WITH_OPTION = 0x62;
constexpr UCHAR IDENTITY_OPTION_VALUE = 0x30;

constexpr UCHAR CALIBRATION_START = 0x80;  // register 3
constexpr UCHAR CALIBRATION_CLOCK = 0x40;  // register 3
constexpr UCHAR CALIBRATION_DONE = 0x40;   // register 8

constexpr UCHAR STATUS_LO1_LOCKED = 0x80;
constexpr UCHAR STATUS_BAND_TOO_HIGH = 0x40;
constexpr UCHAR STATUS_BAND_TOO_LOW = 0x20;
constexpr UCHAR STATUS_BAND_MASK = 0x70;
constexpr UCHAR STATUS_LO2_LOCKED = 0x08;
constexpr UCHAR STATUS_LOCKED = STATUS_LO1_LOCKED | STATUS_LO2_LOCKED;

constexpr UCHAR VCO_AUTOMATIC = 0x80;  // register 12
constexpr UCHAR VCO_BAND_MASK = 0x3F;  // register 13
constexpr LONG VCO_BAND_FIRST = 30;
constexpr LONG VCO_BAND_LOWEST = 0;
constexpr LONG VCO_BAND_HIGHEST = 63;

constexpr UCHAR MODE_MASK = 0x03;

// The calibration is clocked with 20 ms half periods; its result may take up to 24 more waits.
constexpr ULONG CALIBRATION_WAIT_US = 20000;
constexpr ULONG CALIBRATION_CLOCK_CYCLES = 8;
constexpr ULONG CALIBRATION_STATUS_READS = 25;
constexpr ULONG IF1_CALIBRATION_BASE_MHZ = 1082;
constexpr ULONG HZ_PER_MHZ = 1000000;

// Lock polls are 2 ms apart: about 200 ms for the synthesisers, 64 steps for the VCO band.
constexpr ULONG LOCK_POLL_US = 2000;
constexpr ULONG LOCK_POLLS = 100;
constexpr ULONG VCO_BAND_STEPS = 64;

// Registers 1 to 17 as creation loads them.
constexpr UCHAR REGISTER_IMAGE[TUNER_REGISTER_COUNT] = {
    REG_BAND_K,  // the first register written
    0x3F,        // 1: band 3, K bits 5:2
    0x74,        // 2: N1 = 116
    0x00,        // 3: calibration idle, K bits 1:0, R bits 3:0
    0x08,        // 4: R bits 11:4
    0x93,        // 5: N2 = 73, R bit 12
    0x88,        // 6: status (read only)
    0x80,        // 7: calibration result (read only)
    0x60,        // 8
    0x20,        // 9: 0x30 on identity 0x62
    0x1E,        // 10
    0x30,        // 11: mode 0
    0xFF,        // 12: automatic VCO band selection
    0x80,        // 13: manual band 0
    0xFF,        // 14
    0x00,        // 15
    0x2C,        // 16
    0x42,        // 17
};

// The driver-wide table. It lives in the driver image rather than in pool: a slot outlives the
// receiver that used it only until that receiver is removed or the driver is loaded again.
TunerInstance TunerTable[TUNER_SLOT_COUNT];
ULONG SlotsInUse;

bool WriteRegisters(TunerInstance* Instance, UCHAR First, ULONG Count) {
    if (First + Count > TUNER_REGISTER_COUNT) return false;
    PUCHAR buffer =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, Count + 1, POOL_TAG_DRIVER));
    if (buffer == nullptr) return false;
    buffer[0] = First;
    RtlCopyMemory(buffer + 1, &Instance->Registers[First], Count);
    NTSTATUS status =
        I2cWrite(Instance->Device, buffer, Count + 1, static_cast<USHORT>(Instance->Address));
    ExFreePoolWithTag(buffer, POOL_TAG_DRIVER);
    return status == STATUS_SUCCESS;
}

bool WriteRegister(TunerInstance* Instance, UCHAR Register) {
    return WriteRegisters(Instance, Register, 1);
}

bool ReadRegisters(TunerInstance* Instance, UCHAR First, ULONG Count) {
    if (First + Count > TUNER_REGISTER_COUNT) return false;
    PUCHAR reply = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, Count, POOL_TAG_DRIVER));
    if (reply == nullptr) return false;
    NTSTATUS status =
        I2cRead(Instance->Device, &First, 1, reply, Count, static_cast<USHORT>(Instance->Address));
    if (status == STATUS_SUCCESS) RtlCopyMemory(&Instance->Registers[First], reply, Count);
    ExFreePoolWithTag(reply, POOL_TAG_DRIVER);
    return status == STATUS_SUCCESS;
}

bool ReadRegister(TunerInstance* Instance, UCHAR Register) {
    return ReadRegisters(Instance, Register, 1);
}

bool IsLocked(UCHAR Status) {
    return (Status & STATUS_LOCKED) == STATUS_LOCKED;
}

// The slot a receiver holds, or a free one for it. Found is FALSE when the receiver already
// holds a slot for another address or no slot is free.
TunerInstance* ChooseSlot(USHORT Address, PKSDEVICE Device) {
    TunerInstance* free_slot = nullptr;
    for (TunerInstance& slot : TunerTable) {
        if (slot.SlotMark == TUNER_SLOT_IN_USE && slot.Device == Device) {
            return slot.Address == Address ? &slot : nullptr;
        }
        if (slot.SlotMark != TUNER_SLOT_IN_USE && free_slot == nullptr) free_slot = &slot;
    }
    if (free_slot != nullptr) SlotsInUse += 1;
    return free_slot;
}

// The shadow image is left as it is: a creation whose read-back fails keeps what the slot held.
void FillSlot(TunerInstance* Slot, USHORT Address, PKSDEVICE Device) {
    Slot->Self = Slot;
    Slot->Device = Device;
    Slot->Address = Address;
    Slot->SlotMark = TUNER_SLOT_IN_USE;
    Slot->Plan = TUNER_INITIAL_PLAN;
    RtlCopyMemory(Slot->BandEdges, TUNER_BAND_EDGES, sizeof(Slot->BandEdges));
}

}  // namespace

ULONG TunerSlotsInUse() {
    return SlotsInUse;
}

void TunerTableReset() {
    RtlZeroMemory(TunerTable, sizeof(TunerTable));
    SlotsInUse = 0;
}

void ReleaseTuner(PKSDEVICE Device) {
    for (TunerInstance& slot : TunerTable) {
        if (slot.SlotMark == TUNER_SLOT_IN_USE && slot.Device == Device) {
            RtlZeroMemory(&slot, sizeof(slot));
            SlotsInUse -= 1;
        }
    }
}

BOOLEAN FindTunerSlot(const TunerInstance* Instance) {
    for (const TunerInstance& slot : TunerTable) {
        if (&slot == Instance) {
            return slot.SlotMark == TUNER_SLOT_IN_USE && slot.Self == Instance;
        }
    }
    return FALSE;
}

TunerInstance* CreateTuner(USHORT Address, PKSDEVICE Device) {
    TunerInstance* instance = ChooseSlot(Address, Device);
    if (instance == nullptr) return nullptr;
    FillSlot(instance, Address, Device);

    // The register image, the chip read back, the identity option and the calibration: each
    // runs whatever the one before it did, and any failure fails the creation.
    RtlCopyMemory(&instance->Registers[REG_BAND_K], &REGISTER_IMAGE[1],
                  TUNER_REGISTER_COUNT - REG_BAND_K);
    bool ok = WriteRegisters(instance, REG_BAND_K, TUNER_REGISTER_COUNT - REG_BAND_K);
    ok = ReadRegisters(instance, REG_IDENTITY, TUNER_REGISTER_COUNT) && ok;
    if (instance->Registers[REG_IDENTITY] == IDENTITY_WITH_OPTION) {
        instance->Registers[REG_IDENTITY_OPTION] = IDENTITY_OPTION_VALUE;
        ok = WriteRegister(instance, REG_IDENTITY_OPTION) && ok;
    }
    ok = CalibrateIf1Filter(instance) && ok;

    if (!ok) {
        // The slot stays with the receiver and its address; the next creation re-initialises it.
        instance->Self = nullptr;
        return nullptr;
    }
    return instance;
}

BOOLEAN CalibrateIf1Filter(TunerInstance* Instance) {
    if (!FindTunerSlot(Instance)) return FALSE;
    UCHAR& control = Instance->Registers[REG_CALIBRATION_CONTROL];

    // Clock high, a start pulse (sent once), then eight clock cycles, and the clock low again.
    control |= CALIBRATION_CLOCK;
    bool ok = WriteRegister(Instance, REG_CALIBRATION_CONTROL);
    if (ok) {
        control |= CALIBRATION_START;
        ok = WriteRegister(Instance, REG_CALIBRATION_CONTROL);
        control &= ~CALIBRATION_START;
    }
    for (ULONG cycle = 0; ok && cycle < CALIBRATION_CLOCK_CYCLES; ++cycle) {
        WaitMicroseconds(CALIBRATION_WAIT_US);
        control &= ~CALIBRATION_CLOCK;
        ok = WriteRegister(Instance, REG_CALIBRATION_CONTROL);
        WaitMicroseconds(CALIBRATION_WAIT_US);
        control |= CALIBRATION_CLOCK;
        ok = WriteRegister(Instance, REG_CALIBRATION_CONTROL) && ok;
    }
    control &= ~CALIBRATION_CLOCK;
    ok = WriteRegister(Instance, REG_CALIBRATION_CONTROL) && ok;
    if (!ok) return FALSE;

    if (!ReadRegister(Instance, REG_CALIBRATION_STATUS)) return FALSE;
    for (ULONG reads = 1; (Instance->Registers[REG_CALIBRATION_STATUS] & CALIBRATION_DONE) == 0 &&
                          reads < CALIBRATION_STATUS_READS;
         ++reads) {
        WaitMicroseconds(CALIBRATION_WAIT_US);
        if (!ReadRegister(Instance, REG_CALIBRATION_STATUS)) return FALSE;
    }
    // A calibration that never reports completion is no failure: the centre stays as it was.
    if ((Instance->Registers[REG_CALIBRATION_STATUS] & CALIBRATION_DONE) == 0) return TRUE;

    if (!ReadRegister(Instance, REG_CALIBRATION_RESULT)) return FALSE;
    Instance->Plan.If1Centre =
        (Instance->Registers[REG_CALIBRATION_RESULT] + IF1_CALIBRATION_BASE_MHZ) * HZ_PER_MHZ;
    return TRUE;
}

void SetTunerMode(TunerInstance* Instance, ULONG Mode) {
    if (!FindTunerSlot(Instance)) return;
    if (Mode != 0 && Mode != 1 && Mode != 3) return;
    UCHAR& mode = Instance->Registers[REG_MODE];
    mode = static_cast<UCHAR>((mode & ~MODE_MASK) | Mode);
    // Nobody looks at the mode's write: a tuner that missed it shows up when it does not lock.
    WriteRegister(Instance, REG_MODE);
}

void PackTunerWords(const DualConversionWords* Words, UCHAR* Registers1To5) {
    Registers1To5[0] = static_cast<UCHAR>((Words->Band << 4) | ((Words->K >> 2) & 0x0F));
    Registers1To5[1] = static_cast<UCHAR>(Words->N1);
    Registers1To5[2] = static_cast<UCHAR>(((Words->K & 0x03) << 4) | (Words->R & 0x0F));
    Registers1To5[3] = static_cast<UCHAR>(Words->R >> 4);
    Registers1To5[4] = static_cast<UCHAR>((Words->N2 << 1) | ((Words->R >> 12) & 0x01));
}

ULONG TuneDualConversion(TunerInstance* Instance, ULONG Rf, ULONG If1Nominal, ULONG If2,
                         ULONG Bandwidth) {
    if (!FindTunerSlot(Instance)) return 0;
    DualConversionWords words;
    if (!PlanDualConversion(&Instance->Plan, Instance->BandEdges, Rf, If1Nominal, If2, Bandwidth,
                            &words)) {
        return 0;  // out of the dividers' reach: leave the tuner where it is
    }

    Instance->Registers[REG_VCO_CONTROL] |= VCO_AUTOMATIC;
    const bool control_written = WriteRegister(Instance, REG_VCO_CONTROL);
    PackTunerWords(&words, &Instance->Registers[REG_BAND_K]);
    const bool words_written = WriteRegisters(Instance, REG_BAND_K, 5);

    bool locked = control_written && words_written && WaitForTunerLock(Instance);
    // LO2 locked without LO1: the VCO band needs stepping by hand. After a failed write the
    // status is the last one read, which may be older.
    const UCHAR status = Instance->Registers[REG_STATUS];
    if (!locked && (status & STATUS_LO2_LOCKED) != 0 && (status & STATUS_LO1_LOCKED) == 0) {
        locked = AdjustVcoBand(Instance);
    }
    if (!locked) return 0;
    return Instance->Plan.Lo1Frequency - Instance->Plan.Lo2Frequency - If2;
}

BOOLEAN WaitForTunerLock(TunerInstance* Instance) {
    if (!FindTunerSlot(Instance)) return FALSE;
    for (ULONG poll = 0; poll < LOCK_POLLS; ++poll) {
        if (!ReadRegister(Instance, REG_STATUS)) return FALSE;
        if (IsLocked(Instance->Registers[REG_STATUS])) return TRUE;
        WaitMicroseconds(LOCK_POLL_US);
    }
    return FALSE;
}

BOOLEAN AdjustVcoBand(TunerInstance* Instance) {
    UCHAR& control = Instance->Registers[REG_VCO_CONTROL];
    UCHAR& band_register = Instance->Registers[REG_VCO_BAND];
    const UCHAR& status = Instance->Registers[REG_STATUS];

    LONG band = VCO_BAND_FIRST;
    band_register = static_cast<UCHAR>((band_register & ~VCO_BAND_MASK) | band);
    control &= ~VCO_AUTOMATIC;
    bool ok = WriteRegisters(Instance, REG_VCO_CONTROL, 2);

    for (ULONG step = 0; ok && step < VCO_BAND_STEPS; ++step) {
        WaitMicroseconds(LOCK_POLL_US);
        if (!ReadRegister(Instance, REG_STATUS)) {
            ok = false;
            break;
        }
        if ((status & STATUS_BAND_MASK) == 0) break;  // the band is right
        LONG next = band;
        if (status & STATUS_BAND_TOO_HIGH) {
            next = band - 1;
        } else if (status & STATUS_BAND_TOO_LOW) {
            next = band + 1;
        }
        if (next == band) continue;  // the chip is still comparing: wait
        if (next < VCO_BAND_LOWEST || next > VCO_BAND_HIGHEST) {
            break;  // the VCO has no band beyond its ends; the last status decides
        }
        band = next;
        band_register = static_cast<UCHAR>((band_register & ~VCO_BAND_MASK) | band);
        ok = WriteRegister(Instance, REG_VCO_BAND);
    }
    if (ok) ok = ReadRegister(Instance, REG_STATUS);
    return ok && IsLocked(status);
}
