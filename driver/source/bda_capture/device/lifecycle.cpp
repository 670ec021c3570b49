// Plug and Play life of one receiver: Add, Start, Remove and SurpriseRemoval.
#include "bridge/bridge.h"
#include "demod/demod.h"
#include "device/device.h"
#include "device/device_context.h"
#include "filter/filter.h"
#include "firmware/firmware_download.h"
#include "stream/stream.h"
#include "tuner/tuner.h"
#include "usb/usb_request.h"

namespace {

// Tuning defaults of a fresh Start.
constexpr ULONG DEFAULT_FREQUENCY = 124530;  // kHz
constexpr ULONG DEFAULT_FREQUENCY_MULTIPLIER = 1000;
constexpr ULONG DEFAULT_BANDWIDTH = 8;  // MHz
constexpr LONG DEFAULT_INNER_FEC_RATE = 2;
constexpr LONG DEFAULT_OUTER_FEC_RATE = -1;
constexpr LONG DEFAULT_MODULATION = 3;
constexpr LONG DEFAULT_TRANSMISSION_MODE = 2;
constexpr LONG DEFAULT_GUARD_INTERVAL = 1;
constexpr LONG DEFAULT_SPECTRAL_INVERSION = 2;

// Add reports success as the value 1: a success code to the streaming class like any other.
constexpr NTSTATUS ADD_SUCCEEDED = 1;

}  // namespace

NTSTATUS DeviceAdd(PKSDEVICE device) {
    auto* context = static_cast<DeviceContext*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceContext), POOL_TAG_DEVICE));
    device->Context = context;
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(context, sizeof(DeviceContext));

    context->Usb = static_cast<UsbState*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(UsbState), POOL_TAG_DRIVER));
    if (context->Usb == nullptr) {
        // No Remove follows a failed Add: the record goes now.
        ExFreePoolWithTag(context, POOL_TAG_DEVICE);
        device->Context = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(context->Usb, sizeof(UsbState));

    ExInitializeNPagedLookasideList(&context->UrbLookaside, nullptr, nullptr, 0, STREAM_URB_SIZE,
                                    POOL_TAG_DEVICE, 0);
    ExInitializeNPagedLookasideList(&context->BufferLookaside, nullptr, nullptr, 0,
                                    STREAM_READ_LENGTH, POOL_TAG_DEVICE, 0);
    KeInitializeEvent(&context->IoEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&context->ReadsReleased, NotificationEvent, TRUE);
    InitializeListHead(&context->PendingIrps);
    KeInitializeSpinLock(&context->PendingLock);
    KeInitializeMutex(&context->TuneLock, 0);
    KeInitializeMutex(&context->BridgeLock, 0);
    KeInitializeMutex(&context->StreamStateLock, 0);

    context->NeedsFirmware = 0;
    context->Configured = 0;
    SetDeviceConnected(context, TRUE);
    return ADD_SUCCEEDED;
}

void LoadDefaults(PKSDEVICE device) {
    DeviceContext* context = GetDeviceContext(device);
    context->Frequency = DEFAULT_FREQUENCY;
    context->FrequencyMultiplier = DEFAULT_FREQUENCY_MULTIPLIER;
    context->Bandwidth = DEFAULT_BANDWIDTH;
    context->InnerFecRate = DEFAULT_INNER_FEC_RATE;
    context->OuterFecRate = DEFAULT_OUTER_FEC_RATE;
    context->Modulation = DEFAULT_MODULATION;
    context->TransmissionMode = DEFAULT_TRANSMISSION_MODE;
    context->GuardInterval = DEFAULT_GUARD_INTERVAL;
    context->SpectralInversion = DEFAULT_SPECTRAL_INVERSION;
    for (ULONG slot = 0; slot < PID_TABLE_SIZE; ++slot) context->PidTable[slot] = PID_SLOT_FREE;
}

NTSTATUS DeviceStart(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
    DeviceContext* context = GetDeviceContext(device);
    LoadDefaults(device);
    // The demodulator configuration of this receiver is the constant START_DEMOD_CONFIG.

    // What counts is whether a configuration got selected, which the flags below tell; the
    // status of the reads adds nothing to that.
    ReadDeviceDescriptors(device);
    // A bridge without its program fails this Start; Remove loads the program, and the bridge
    // comes back as a new device.
    if (context->NeedsFirmware) return STATUS_UNSUCCESSFUL;
    if (!context->Configured) return STATUS_UNSUCCESSFUL;
    if (!BridgePowerUp(device)) return STATUS_UNSUCCESSFUL;

    // A demodulator that does not identify itself leaves the receiver without reception, not
    // without a device: Start goes on, and the tune shows what is missing.
    const LONG failures = InterlockedCompareExchange(&context->I2cFailures, 0, 0);
    StartDemodulators(device, START_DEMOD_CONFIG);
    NoteDemodulatorStart(device, failures);
    context->TunePending = 0;

    context->RegionMappingEnabled = 1;
    context->LockedFrequency = 0;
    RtlZeroMemory(context->FrequencyMap, sizeof(context->FrequencyMap));
    ReadRegistryConfiguration(device);

    if (QueryHighSpeed(device) != 0) {
        context->HighSpeed = 1;
        context->QueuedReadCount = HIGH_SPEED_QUEUED_READS;
    } else {
        context->HighSpeed = 0;
        context->QueuedReadCount = FULL_SPEED_QUEUED_READS;
    }

    // Last, the filter factory: from here on a graph finds the receiver.
    return CreateFilterFactory(device);
}

void DeviceRemove(PKSDEVICE device, PIRP) {
    DeviceContext* context = GetDeviceContext(device);
    if (context == nullptr) return;
    // The completions of streaming reads use the record, its lookaside lists and the USB state:
    // every one of them is over before any of that goes.
    DrainStreamReads(device);

    // The power-down is a courtesy to a receiver that stays plugged in; its failure changes
    // nothing here.
    if (context->Configured && IsDeviceConnected(context)) BridgePowerDown(device);

    ReleaseTuner(device);  // its tuner slot is free for the next receiver
    FreeUsbState(context->Usb);
    context->Usb = nullptr;
    ExDeleteNPagedLookasideList(&context->UrbLookaside);
    ExDeleteNPagedLookasideList(&context->BufferLookaside);

    // The last call a bridge without its program gets: load it now. The load needs only IoEvent,
    // Connected and the physical device object.
    if (context->NeedsFirmware) DownloadFirmware(device);

    ExFreePoolWithTag(context, POOL_TAG_DEVICE);
    device->Context = nullptr;
}

void DeviceSurpriseRemoval(PKSDEVICE device, PIRP) {
    // From now on every request fails at once, without reaching the bus. A stream still running
    // ends here: its reads are cancelled and none is sent again.
    SetDeviceConnected(GetDeviceContext(device), FALSE);
    DrainStreamReads(device);
}

void IgnoreRequest(PKSDEVICE, PIRP) {}
