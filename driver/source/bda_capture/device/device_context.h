// The per-device record: everything the driver knows about one receiver, from Add to Remove.
//
// Non-paged, because the streaming completion reads it at DISPATCH_LEVEL. Hung on the KSDEVICE's
// Context; every routine of the driver takes the KSDEVICE and reaches the record through
// GetDeviceContext. The record has no pointer back to the KSDEVICE: the KSDEVICE carries the
// physical device object and is what callers hold anyway.
#pragma once

#include "ks.h"
#include "ntddk.h"

struct UsbState;
struct TunerInstance;

// Pool tags: the record and the two streaming lookaside lists carry "MODB", everything else the
// driver allocates (USB state, URBs, descriptor buffers, command packets) carries "Wdm ".
constexpr ULONG POOL_TAG_DEVICE = MakePoolTag("MODB");
constexpr ULONG POOL_TAG_DRIVER = MakePoolTag("Wdm ");

// Lets the receiver settle: the calling thread sleeps, at PASSIVE_LEVEL, for as long as the chips
// want (milliseconds, often under a lock other requests wait for), where a busy wait would hold a
// processor the whole time.
inline void WaitMicroseconds(ULONG microseconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(microseconds) * 10;  // relative, 100 ns units
    // A delay ends when its time is up: nothing to look at.
    (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Streaming blocks: 210 transport packets of 188 bytes per bulk read, and the bulk URB that
// carries each read.
constexpr ULONG TS_PACKET_SIZE = 188;
constexpr ULONG TS_PACKETS_PER_READ = 210;
constexpr ULONG STREAM_READ_LENGTH = TS_PACKET_SIZE * TS_PACKETS_PER_READ;
static_assert(STREAM_READ_LENGTH == 39480);
constexpr ULONG STREAM_URB_SIZE = 128;

// Hardware PID filter image: one entry per slot of the demodulator's filter, a free entry holds
// PID_SLOT_FREE.
constexpr ULONG PID_SLOT_COUNT = 32;
constexpr ULONG PID_TABLE_SIZE = PID_SLOT_COUNT;
constexpr ULONG PID_SLOT_FREE = 0xFFFF;

// Demodulators the receiver may carry, and the frequency-map values (100 triples).
constexpr ULONG MAX_DEMODULATORS = 6;
constexpr ULONG MAP_VALUE_CAPACITY = 300;

// The demodulator configuration that Start hands to the demodulator start-up: 15 words, indexed
// by these constants. Words 7 and 10 are not used.
constexpr ULONG DEMOD_CONFIG_WORD_COUNT = 15;
constexpr ULONG DEMOD_CONFIG_DEMOD_COUNT = 0;
constexpr ULONG DEMOD_CONFIG_FIRST_ADDRESS = 1;  // words 1 to 6: DemodAddress[0..5]
constexpr ULONG DEMOD_CONFIG_REGISTER_6F_SELECT = 8;
constexpr ULONG DEMOD_CONFIG_INIT_VARIANT = 9;
constexpr ULONG DEMOD_CONFIG_FILTER_OPTION = 11;
constexpr ULONG DEMOD_CONFIG_RESERVED_OPTION = 12;
constexpr ULONG DEMOD_CONFIG_DIVERSITY_ENABLE = 13;
constexpr ULONG DEMOD_CONFIG_OUTPUT_MODE = 14;
typedef USHORT DemodConfig[DEMOD_CONFIG_WORD_COUNT];

// The configuration of this receiver: one demodulator, the six addresses a chain could use,
// output mode 4.
inline constexpr DemodConfig START_DEMOD_CONFIG = {
    1,                                   // DemodCount
    0x14, 0x16, 0x18, 0x1A, 0x1C, 0x1E,  // DemodAddress[0..5]
    0,                                   // not used
    0,                                   // Register6FSelect
    1,                                   // InitVariant
    0,                                   // not used
    0,                                   // FilterOption
    0,                                   // ReservedOption
    0,                                   // DiversityEnable
    4,                                   // OutputMode
};

// The parameters of a completed tune. Also the payload of the private "last channel" property,
// so the layout is fixed: 24 bytes, little-endian, -1 in a parameter field meaning automatic.
struct ChannelSettings {
    ULONG Frequency;         // centre frequency, kHz
    USHORT Bandwidth;        // MHz
    SHORT HpCodeRate;        // code rate of a non-hierarchical stream
    SHORT LpCodeRate;        // code rate of the low-priority hierarchical stream
    SHORT FftMode;           // 0 = 2K, 1 = 8K
    SHORT Guard;             // 0 = 1/32, 1 = 1/16, 2 = 1/8, 3 = 1/4
    SHORT Register15Select;  // selects the value of demodulator register 0x0015
    SHORT Constellation;     // 0 = QPSK, 1 = 16-QAM, 2 = 64-QAM
    SHORT Hierarchical;      // 1 = hierarchical transmission
    SHORT Priority;          // stream priority; never detected
    SHORT HierarchyInfo;     // 3-bit hierarchy code
};
static_assert(sizeof(ChannelSettings) == 24);
static_assert(offsetof(ChannelSettings, Frequency) == 0);
static_assert(offsetof(ChannelSettings, Bandwidth) == 4);
static_assert(offsetof(ChannelSettings, HpCodeRate) == 6);
static_assert(offsetof(ChannelSettings, LpCodeRate) == 8);
static_assert(offsetof(ChannelSettings, FftMode) == 10);
static_assert(offsetof(ChannelSettings, Guard) == 12);
static_assert(offsetof(ChannelSettings, Register15Select) == 14);
static_assert(offsetof(ChannelSettings, Constellation) == 16);
static_assert(offsetof(ChannelSettings, Hierarchical) == 18);
static_assert(offsetof(ChannelSettings, Priority) == 20);
static_assert(offsetof(ChannelSettings, HierarchyInfo) == 22);

// A status snapshot of the first demodulator. Also the payload of the private status property,
// so the layout is fixed: 38 bytes, little-endian, packed on 2-byte boundaries. The fields marked
// "caller's" are never written by the status read: they keep what the caller put there.
#pragma pack(push, 2)
struct DemodStatus {
    ULONG CallerWord;       // caller's
    ULONG SignalLevel;      // register 0x0188, zero-extended
    ULONG ErrorCount;       // registers 0x01F4 (high half) and 0x01F5 (low half)
    ULONG Register1F6;      // register 0x01F6, zero-extended
    UCHAR CallerBytes[12];  // caller's
    USHORT Register1FA;     // register 0x01FA
    USHORT StatusBit7;      // register 0x01FD bit 7; with bit 6: locked
    USHORT StatusBit6;      // register 0x01FD bit 6
    USHORT SignalPresent;   // register 0x01FD bit 4
    USHORT StatusBit13;     // register 0x01FD bit 13
};
#pragma pack(pop)
static_assert(sizeof(DemodStatus) == 38);
static_assert(offsetof(DemodStatus, CallerWord) == 0);
static_assert(offsetof(DemodStatus, SignalLevel) == 4);
static_assert(offsetof(DemodStatus, ErrorCount) == 8);
static_assert(offsetof(DemodStatus, Register1F6) == 12);
static_assert(offsetof(DemodStatus, CallerBytes) == 16);
static_assert(offsetof(DemodStatus, Register1FA) == 28);
static_assert(offsetof(DemodStatus, StatusBit7) == 30);
static_assert(offsetof(DemodStatus, StatusBit6) == 32);
static_assert(offsetof(DemodStatus, SignalPresent) == 34);
static_assert(offsetof(DemodStatus, StatusBit13) == 36);

struct DeviceContext {
    UsbState* Usb;                          // descriptors, configuration handle, pipe table
    KEVENT IoEvent;                         // completion of the synchronous start-time requests
    ULONG Configured;                       // a configuration with the needed pipes is selected
    NPAGED_LOOKASIDE_LIST UrbLookaside;     // streaming URBs, STREAM_URB_SIZE bytes each
    NPAGED_LOOKASIDE_LIST BufferLookaside;  // streaming buffers, STREAM_READ_LENGTH bytes each
    LIST_ENTRY PendingIrps;                 // streaming reads handed to the bus driver
    KSPIN_LOCK PendingLock;                 // guards PendingIrps
    PKSFILTER Filter;                       // the filter while it exists
    PKSPIN OutputPin;                       // the transport output pin while it exists
    // The antenna pin's run transitions and the power-down's look at the stream, one at a time:
    // a power-down acts on the state the stream is in, not on one a transition is leaving.
    KMUTEX StreamStateLock;
    KSSTATE StreamState;                    // last state given to the antenna input pin
    ULONG Frequency;                        // requested centre frequency, kHz
    ULONG FrequencyMultiplier;
    ULONG Bandwidth;       // MHz
    TunerInstance* Tuner;  // the dual-conversion tuner
    LONG InnerFecRate;
    LONG OuterFecRate;
    LONG Modulation;
    LONG TransmissionMode;
    LONG GuardInterval;
    LONG SpectralInversion;
    SHORT RateCorrection;            // accumulated sampling-rate offset
    USHORT PowerUpDelayDone;         // the first rate-offset measurement had its delay
    ChannelSettings LastChannel;     // parameters of the last completed tune
    UCHAR HighSpeed;                 // the bridge reported a high-speed link
    UCHAR PidFilterEnabled;          // hardware PID filtering requested
    ULONG PidTable[PID_TABLE_SIZE];  // hardware PID filter image
    LONG PidCount;                   // PidTable entries loaded at run
    UCHAR NeedsFirmware;             // the selected interface has no pipes: no program yet
    UCHAR Connected;                 // the device is present; use the accessors below
    USHORT DemodCount;
    USHORT DemodAddress[MAX_DEMODULATORS];  // 8-bit I2C addresses
    USHORT TunerAddress;                    // 8-bit I2C address
    USHORT Register6FSelect;
    USHORT InitVariant;
    USHORT TunerType;  // selects the tuner driver
    USHORT FilterOption;
    USHORT ReservedOption;
    USHORT OutputMode;
    ULONG RegionMappingEnabled;              // 1: the region map applies, a tune settles 400 ms
    ULONG LockedFrequency;                   // frequency at which lock was last seen
    ULONG Region;                            // registry value "Region"
    ULONG FrequencyMapCount;                 // registry value "FrequencyMapping", at most 300
    ULONG FrequencyMap[MAP_VALUE_CAPACITY];  // triples: requested kHz, kHz to tune, bandwidth MHz
    ULONG CurrentMapIndex;                   // map triple that matched the last frequency
    // Tunes come from any requester's thread: one at a time per receiver, each whole.
    KMUTEX TuneLock;
    // What failed transfers left undone of the receiver's programming, under TuneLock: the
    // power-up with the demodulators' start (a wake or a Start), and the last tune. The next tune
    // request does it over (ProgramTune) rather than trust a half-programmed receiver.
    UCHAR RestartPending;
    UCHAR TunePending;
    // Every I2C command that failed on this receiver (interlocked): a piece of programming that
    // sees the count move did not reach the hardware whole.
    LONG I2cFailures;
    // A bridge read is a command and a reply in two transfers: one exchange at a time, so that no
    // thread takes another's reply.
    KMUTEX BridgeLock;

    // Streaming (stream/stream.h). The completions run on the host controller's thread and read
    // these without PendingLock, through the interlocked and acquire/release accessors only.
    ULONG QueuedReadCount;      // reads sent at RUN: written at Start from this receiver's link
    LONG ReadsOpen;             // 1 from RUN until the stream leaves it: completions may resubmit
    LONG ReadsOutstanding;      // reads whose IRP, URB or buffer is not yet given back
    LONG ReadsReplacing;  // completions between unlinking their read and linking the one they
                          // send after it (under PendingLock)
    KEVENT ReadsReleased;       // set when ReadsOutstanding drops to 0
    LONG ConsecutiveFailures;   // failed reads since the last success or RUN
    LONG StreamResetDue;        // a read left the stream pipe halted, or the reads gave up on it:
                                // the next RUN resets the pipe before its reads
    LONG DataLost;              // the next frame delivered carries a data discontinuity
    LONG DroppedTransfers;      // successful transfers whose data, or part of it, found no frame
    LONG FailedReads;           // reads that completed with an error other than a cancel
    LONG Deliveries;            // completions looking at OutputPin; OutputPinClose waits them out
};

constexpr ULONG HIGH_SPEED_QUEUED_READS = 20;
constexpr ULONG FULL_SPEED_QUEUED_READS = 1;

inline DeviceContext* GetDeviceContext(PKSDEVICE device) {
    return static_cast<DeviceContext*>(device->Context);
}

// Connected is written by SurpriseRemoval and by a transfer that finds the device gone, and read
// without a lock by every request path, the streaming completion included (on the host
// controller's thread at DISPATCH_LEVEL): the platform's acquire reads and release writes keep
// those apart.
inline BOOLEAN IsDeviceConnected(const DeviceContext* context) {
    return ReadUCharAcquire(&context->Connected);
}
inline void SetDeviceConnected(DeviceContext* context, BOOLEAN connected) {
    WriteUCharRelease(&context->Connected, connected);
}

// Holds a kernel mutex for its scope. An untimed wait cannot fail.
class MutexHold {
  public:
    explicit MutexHold(KMUTEX& mutex) : mutex_(mutex) {
        KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~MutexHold() { KeReleaseMutex(&mutex_, FALSE); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

  private:
    KMUTEX& mutex_;
};
