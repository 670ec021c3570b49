// What the four parts of the USB bus driver share: the ports of the root hub, the pipes handed to
// client drivers, the URBs in the host controller's hands, and the bus's state. Private to
// platform/usb.
//
//   urb_front_end.cpp    the PDO's dispatch: URB checks, records, submission, cancel, completion
//   host_controller.cpp  the host controller's thread: endpoint queues, NAK parking, timed events
//   transfer_engine.cpp  one URB on the wire: control, bulk and select-configuration transfers
//   root_hub.cpp         ports, plug and unplug, enumeration and the PDOs it creates
//
// Locking: everything marked "under the clock's mutex" is read and written with
// state.clock.Mutex() held; the traffic recorder has its own lock. The bus never calls out while it
// holds either: IRP completion (completion routines, events), the traffic observer, the PnP
// manager's events and every call into a device model happen with no lock held, because each of
// them may come back into the bus or take the clock's lock itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/clock/machine_thread.h"
#include "platform/pnp/device_node.h"
#include "platform/usb/traffic_recorder.h"
#include "platform/usb/usb_bus.h"

namespace platform {

inline constexpr int kPortCount = 8;
inline constexpr uint32_t kPipeMagic = 0x45504950;  // "PIPE"
// A frame of the bus (eight microframes at high speed): a host controller's interrupt interval.
inline constexpr uint64_t kFrameNs = 1'000'000;
// A NAKing OUT endpoint or control transfer is tried again after this long if nothing pokes it.
inline constexpr uint64_t kNakRetryNs = kFrameNs;
// How many transfers a waiting thread runs at once in real time before it returns to its own wait.
inline constexpr int kHelpedTransfersAtOnce = 4;
// Bus time lost to a transaction the device never answers (three tries, then the error).
inline constexpr uint64_t kSilenceNs = 3 * 1'000'000;
// Forced pending I/O holds each completion this long: one tick of the virtual clock, which moves
// only once every thread of the machine (the submitter too) is blocked.
inline constexpr uint64_t kHoldNs = 1'000;

// Standard request codes the bus sends itself (USB 2.0, table 9-4), and the feature a pipe reset
// clears (table 9-6).
inline constexpr UCHAR kClearFeature = 0x01;
inline constexpr UCHAR kGetDescriptor = 0x06;
inline constexpr UCHAR kSetAddress = 0x05;
inline constexpr UCHAR kSetConfiguration = 0x09;
inline constexpr uint16_t kEndpointHalt = 0;

// The queue of a port's pipe requests (abort, reset): never behind a transfer that waits for the
// device. Not an endpoint address: bits 4 to 6 of one are always zero.
inline constexpr uint8_t kPipeRequestQueue = 0xFF;

// A pipe handle given to the client driver: points at one of these while the configuration lives.
struct UsbBus::Pipe {
    uint32_t magic = kPipeMagic;
    Port* port = nullptr;
    uint8_t endpoint = 0;
    uint16_t max_packet = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
};

// One URB in the host controller's hands, owned by its endpoint's queue.
struct UsbBus::Work {
    Port* port = nullptr;
    PIRP irp = nullptr;
    PURB urb = nullptr;
    uint8_t endpoint = 0;       // queue key: endpoint address, 0 for the default pipe
    uint8_t pipe_endpoint = 0;  // a pipe request: the endpoint of the pipe it acts on
    uint16_t max_packet = 0;    // bulk: the pipe's packet size, copied while the pipe surely lived
    wire::SetupPacket setup;    // control transfers
    bool in = false;            // device to host
    uint32_t transferred = 0;   // bulk progress across NAKs
    bool in_progress = false;   // the host controller runs it now; a cancel must leave it alone
    bool cancel_requested = false;
    bool refused = false;       // refused at submission, never queued (forced pending holds it)
    bool unplugs = false;       // the cable comes out as it reaches the wire (UnplugAtSubmission)
    bool reached_wire = false;  // the host controller started it on the wire
    bool held = false;          // done, its completion held (forced pending)
    uint64_t ready_at_ns = 0;   // parked: try again at this time (0: when poked)
    uint64_t prepaid_ns = 0;    // bus time already waited out while parked (real time)
    uint64_t record = 0;        // its id in the traffic recorder
};

struct UsbBus::Port : wire::Port {
    UsbBus* bus = nullptr;
    int number = 0;
    wire::Device* device = nullptr;
    bool connected = false;
    uint32_t address = 0;
    int busy = 0;  // the host controller is inside a call to the device: it must stay plugged
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<std::unique_ptr<Pipe>> pipes;  // the selected configuration's pipes
    // Bulk endpoints the host controller halted after an error: they take no transfer until the
    // client resets the pipe.
    std::set<uint8_t> halted;
    std::map<uint8_t, std::deque<std::unique_ptr<Work>>> endpoint_queues;
    std::map<uint8_t, uint64_t> parked;  // endpoint -> ready_at (0: wait for a poke)

    uint64_t NowNs() const override;
    void Detach() override;
    void AttachAfter(uint64_t delay_ns) override;
    void Poke() override;
};

// What lets a waiting thread run the host controller's next transfer.
struct UsbBus::TransferHelper final : Clock::Helper {
    explicit TransferHelper(UsbBus& b) : bus(b) {}
    bool HasWork() override;
    void DoWork(std::unique_lock<PlatformMutex>& lock) override;
    std::optional<uint64_t> NextWorkAt() override;
    UsbBus& bus;
};

// What a PDO answers to IRP_MN_QUERY_ID and (UniqueID) IRP_MN_QUERY_CAPABILITIES.
struct PdoIds {
    std::u16string device_id;                  // USB\VID_xxxx&PID_xxxx
    std::vector<std::u16string> hardware_ids;  // ...&REV_xxxx, then the device id
    std::u16string instance_id;                // the serial number, or the port number
    bool unique_id = false;                    // whether instance_id is the serial number
};

// The bus's part of each PDO, in the device object's extension. The PnP manager's record of the
// device is kept here, with the device object; the PnP manager fills it in from the ids.
struct PdoExtension {
    UsbBus::Port* port;
    PdoIds ids;
    DeviceNode node;
    // The device's power state as the last IRP_MN_SET_POWER gave it (under the clock's mutex). A
    // port in a low state is suspended: the device keeps its address, configuration and whatever
    // its own commands left it in, and nothing is enumerated again when it comes back to D0.
    DEVICE_POWER_STATE power = PowerDeviceD0;
};

struct UsbBus::State {
    Clock& clock;
    Verifier& verifier;
    DRIVER_OBJECT driver{};
    DRIVER_EXTENSION driver_extension{};
    UsbBusEvents events;
    Port ports[kPortCount];
    uint32_t next_address = 1;
    // Under the clock's mutex:
    std::deque<std::pair<Port*, uint8_t>> ready;  // endpoints whose head transfer can run
    struct Attach {
        Port* port;
        uint64_t at_ns;
    };
    std::vector<Attach> attaches;  // devices coming back at a time
    std::map<PIRP, Work*> by_irp;  // the URBs queued, by their IRPs
    bool stop = false;
    bool timers_changed = false;  // a timed event was added while the host controller slept
    // The host controller's thread sleeps, until this time (none: until it is woken).
    bool host_controller_sleeps = false;
    std::optional<uint64_t> host_controller_until;
    // The host controller is at work, in its own thread or a waiting one: it does one thing at
    // a time.
    bool busy = false;
    const bool waiters_run_transfers;
    uint64_t fail_submission_at = 0;
    uint64_t fail_submission_nth = 0;           // as FailSubmission was told
    std::optional<uint64_t> failed_submission;  // that nth, once it failed
    NTSTATUS fail_submission_status = STATUS_UNSUCCESSFUL;
    uint64_t submissions = 0;
    // The client's URB, by its count in `submissions`, that pulls the cable.
    uint64_t unplug_at = 0;
    // Forced pending: URBs whose outcome is decided, held for a tick before they complete, in the
    // order they were decided (their due times never go down). Each is also in by_irp.
    struct Held {
        std::unique_ptr<Work> work;
        Outcome outcome;
        uint64_t due_ns;
    };
    std::deque<Held> held;
    std::atomic<bool> force_pending{false};  // read without the lock by the submitter
    TrafficRecorder traffic;
    std::optional<MachineThread> host_controller;  // one of the machine's threads
    std::optional<TransferHelper> helper;          // given to the clock while the bus lives

    State(Clock& c, Verifier& v, bool waiters_run)
        : clock(c), verifier(v), waiters_run_transfers(waiters_run), traffic(c) {}
};

// Destroys the bus's part of a PDO, then the device object.
void DeletePdo(PDEVICE_OBJECT pdo);

// Whether a bulk transfer that ended with `status` left its endpoint halted on the host controller:
// an error on the wire (a STALL, no answer, babble, an overrun); not a cancel or a device gone.
inline bool HaltsEndpoint(USBD_STATUS status) {
    return USBD_HALTED(status) && status != USBD_STATUS_CANCELED &&
           status != USBD_STATUS_DEVICE_GONE && status != USBD_STATUS_ENDPOINT_HALTED;
}

// The USBD status of a transaction the device refused or never answered.
inline USBD_STATUS HandshakeError(wire::Handshake handshake) {
    return handshake == wire::Handshake::Stall ? USBD_STATUS_STALL_PID
                                               : USBD_STATUS_DEV_NOT_RESPONDING;
}

}  // namespace platform
