// The verifier catches what Driver Verifier catches: a driver that breaks an I/O rule is a finding,
// and the machine goes on as the real system would.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ntddk.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/machine.h"

namespace {

// Each test runs a small driver or a direct kernel call on a simulated machine and compares the
// text the verifier recorded with an expected fragment, or expects no finding at all. The test
// device forwards its requests to one static function that a test replaces with its own behaviour,
// so it must be set before a request is sent. Where a finding is expected, the test checks that it
// is the only one, matches its text and then clears it.
constexpr ULONG kTag = MakePoolTag("Test");
constexpr ULONG kIoctl = 0x220003;

// One device whose dispatch routine does what the case asks of it.
struct Misbehaving {
    // Static because the driver's dispatch table holds plain function pointers, which cannot carry
    // captured state. All instances share it, so with two devices the function must tell them
    // apart itself.
    static inline std::function<NTSTATUS(PIRP)> dispatch;
    static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) { return dispatch(irp); }

    DRIVER_OBJECT driver{};
    PDEVICE_OBJECT device = nullptr;
    Misbehaving() {
        driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
        EXPECT_EQ(IoCreateDevice(&driver, 0, nullptr, 0, 0, FALSE, &device), STATUS_SUCCESS);
    }
    ~Misbehaving() { IoDeleteDevice(device); }

    // The dispatch routine keeps each IRP pending, properly marked, in `held`.
    PIRP held = nullptr;
    void HoldIrps() {
        dispatch = [this](PIRP irp) {
            IoMarkIrpPending(irp);
            held = irp;
            return STATUS_PENDING;
        };
    }
    // An IRP of the driver's own for this device.
    PIRP NewIrp() const {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        // IoCallDriver moves the IRP on to its next location, so the function code is written
        // there; it selects the table entry that the constructor filled.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        return irp;
    }
};

// Returns the caller's status value rather than reading it back from the IRP, which may no longer
// exist once IoCompleteRequest has returned.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Throws the old IRQL away, so the level stays at 2 on return. STATUS_SUCCESS lets completion of
// the IRP carry on.
NTSTATUS RaiseAndStay(PDEVICE_OBJECT, PIRP, PVOID) {
    KIRQL ignored;
    KeRaiseIrql(DISPATCH_LEVEL, &ignored);
    return STATUS_SUCCESS;
}

struct Case {
    const char* name;
    std::function<NTSTATUS(PIRP)> dispatch;
    const char* finding;  // a part of the one finding expected; nullptr: none
    PIO_COMPLETION_ROUTINE completion = nullptr;
    std::function<void()> after;  // undoes what the case left behind, once judged
};

// A mutex the dispatch routine of a case takes and keeps.
KMUTEX kept_mutex;

TEST(Verifier, JudgesWhatADispatchRoutineReturns) {
    // The lambdas below capture this by reference, so it is declared before the table. The loop
    // resets it for each row, otherwise a row could complete an IRP of the row before.
    PIRP held = nullptr;
    const Case cases[] = {
        {"completes and returns its status", [](PIRP irp) { return Complete(irp, STATUS_SUCCESS); },
         nullptr},
        {"pends properly",
         [&](PIRP irp) {
             IoMarkIrpPending(irp);
             held = irp;
             return STATUS_PENDING;
         },
         nullptr},
        {"pends without marking",
         [&](PIRP irp) {
             held = irp;
             return STATUS_PENDING;
         },
         "returned STATUS_PENDING without marking the IRP pending"},
        {"marks pending but completes at once",
         [](PIRP irp) {
             IoMarkIrpPending(irp);
             return Complete(irp, STATUS_SUCCESS);
         },
         "marked the IRP pending but returned 0x00000000"},
        {"returns another status than it completed with",
         [](PIRP irp) {
             Complete(irp, STATUS_SUCCESS);
             return STATUS_UNSUCCESSFUL;
         },
         "returned 0xC0000001 for an IRP it completed with 0x00000000"},
        {"returns a status and keeps the IRP",
         [&](PIRP irp) {
             held = irp;
             return STATUS_SUCCESS;
         },
         "without completing the IRP or returning STATUS_PENDING"},
        {"completion routine leaves IRQL raised",
         [](PIRP irp) { return Complete(irp, STATUS_SUCCESS); },
         "a completion routine returned at IRQL 2, entered at 0", RaiseAndStay},
        {"returns holding a mutex",
         [](PIRP irp) {
             // The mutex is global and two rows use it, so each sets it up afresh; the wait
             // without a timeout then succeeds at once.
             KeInitializeMutex(&kept_mutex, 0);
             KeWaitForSingleObject(&kept_mutex, Executive, KernelMode, FALSE, nullptr);
             return Complete(irp, STATUS_SUCCESS);
         },
         "returned holding a kernel mutex it acquired", nullptr,
         [] { KeReleaseMutex(&kept_mutex, FALSE); }},
        {"takes a mutex and gives it back",
         [](PIRP irp) {
             KeInitializeMutex(&kept_mutex, 0);
             KeWaitForSingleObject(&kept_mutex, Executive, KernelMode, FALSE, nullptr);
             KeReleaseMutex(&kept_mutex, FALSE);
             return Complete(irp, STATUS_SUCCESS);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the device so that it is destroyed after it: the device's destructor
        // still calls IoDeleteDevice.
        platform::Machine machine;
        Misbehaving stack;
        held = nullptr;
        Misbehaving::dispatch = c.dispatch;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io_status{};
        // TRUE asks for an internal device control request, the one function code the test driver
        // handles. The event and status block are locals, so the IRP has to be completed before
        // the row ends.
        PIRP irp = IoBuildDeviceIoControlRequest(kIoctl, stack.device, nullptr, 0, nullptr, 0,
                                                 TRUE, &event, &io_status);
        if (c.completion != nullptr)
            IoSetCompletionRoutine(irp, c.completion, nullptr, TRUE, TRUE, TRUE);
        IoCallDriver(stack.device, irp);
        if (held != nullptr) Complete(held, STATUS_SUCCESS);  // finished later, as it should be
        // Also expected of the row whose completion routine stays at IRQL 2: the level must be
        // back at 0 here.
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        std::vector<std::string> findings = machine.GetVerifier().Violations();
        if (c.finding == nullptr) {
            EXPECT_TRUE(findings.empty()) << findings.front();
        } else {
            // A second finding for the same mistake fails the row too. ASSERT also keeps
            // findings[0] from being read when the list is empty.
            ASSERT_EQ(findings.size(), 1u);
            EXPECT_NE(findings[0].find(c.finding), std::string::npos) << findings[0];
        }
        if (c.after) c.after();
        machine.GetVerifier().Clear();
    }
}

TEST(Verifier, AnIrpFreedWhileADriverBelowHoldsItIsAFinding) {
    platform::Machine machine;
    Misbehaving stack;
    stack.HoldIrps();
    PIRP irp = stack.NewIrp();
    ASSERT_EQ(IoCallDriver(stack.device, irp), STATUS_PENDING);
    ASSERT_EQ(stack.held, irp);
    // From here on stack.held points to a freed IRP, so the test does not complete it.
    IoFreeIrp(irp);
    std::vector<std::string> findings = machine.GetVerifier().Violations();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].find("IoFreeIrp of an IRP that a driver below still holds"),
              std::string::npos);
    machine.GetVerifier().Clear();
}

// Correct drivers get no finding: one that passes an IRP down and returns what the driver below
// returned (pending: its completion routine marks the IRP pending once the IRP comes back), and
// one that keeps a stack location of its own and frees its IRP in its completion routine.
TEST(Verifier, CorrectPassDownAndOwnLocationPatternsAreNoFinding) {
    platform::Machine machine;
    Misbehaving lower;
    Misbehaving upper;
    PIRP held = nullptr;
    Misbehaving::dispatch = [&](PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->DeviceObject == lower.device) {
            IoMarkIrpPending(irp);
            held = irp;
            return STATUS_PENDING;
        }
        // The copy comes before the completion routine is set, because it clears the control flags
        // of the next location, which say when to call that routine.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP irp, PVOID) {
                if (irp->PendingReturned) IoMarkIrpPending(irp);
                return STATUS_SUCCESS;
            },
            nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(lower.device, irp);
    };
    // Nothing here attaches the two devices, so the depth is set by hand: one location for each
    // driver. This must happen before the request is built, since the IRP gets its number of
    // locations from it.
    upper.device->StackSize = 2;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctl, upper.device, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &io_status);
    EXPECT_EQ(IoCallDriver(upper.device, irp), STATUS_PENDING);
    Complete(held, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 1);

    // An IRP with one location more than the stack below needs, the first kept for its owner.
    held = nullptr;
    PIRP own = IoAllocateIrp(static_cast<CHAR>(lower.device->StackSize + 1), FALSE);
    IoSetNextIrpStackLocation(own);
    IoGetCurrentIrpStackLocation(own)->DeviceObject = upper.device;
    IoGetNextIrpStackLocation(own)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // STATUS_MORE_PROCESSING_REQUIRED stops completion at this point, which is needed because the
    // IRP has just been freed.
    IoSetCompletionRoutine(
        own,
        [](PDEVICE_OBJECT, PIRP irp, PVOID) {
            IoFreeIrp(irp);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        nullptr, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(lower.device, own), STATUS_PENDING);
    Complete(held, STATUS_SUCCESS);
    EXPECT_TRUE(machine.GetVerifier().Violations().empty());
    // Covers both requests of this test: the one freed by its completion routine and the one built
    // for the upper device.
    EXPECT_EQ(machine.GetPool().OutstandingBlocks(MakePoolTag("Irp ")), 0u);
}

// Rules of the kernel calls themselves, each broken once.
TEST(Verifier, CallsMadeWhereTheyAreNotAllowed) {
    // The fragment is also the trace name. Each action puts back the IRQL, locks and memory it
    // took, because the loop expects an empty result from ShutDown.
    struct KernelCase {
        const char* finding;
        std::function<void()> act;
    };
    const KernelCase cases[] = {
        {"pool allocation of 0 bytes", [] { EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 0, kTag), nullptr); }},
        {"spin lock acquired again by the thread that holds it",
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KIRQL outer, inner;
             KeAcquireSpinLock(&lock, &outer);
             KeAcquireSpinLock(&lock, &inner);
             // Uses the level saved by the first acquire, so that one release returns to the IRQL
             // from before both.
             KeReleaseSpinLock(&lock, outer);
         }},
        {"IoBuildDeviceIoControlRequest at IRQL 2",
         [] {
             Misbehaving stack;
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             IO_STATUS_BLOCK io_status{};
             KIRQL irql;
             KeRaiseIrql(DISPATCH_LEVEL, &irql);
             PIRP irp = IoBuildDeviceIoControlRequest(kIoctl, stack.device, nullptr, 0, nullptr,
                                                      0, TRUE, &event, &io_status);
             KeLowerIrql(irql);
             // The IRP was never sent, so no completion will free it. It is freed after the IRQL
             // is lowered, which leaves the build call as the one mistake.
             IoFreeIrp(irp);
         }},
        {"IoCallDriver at IRQL 15",
         [] {
             Misbehaving stack;
             stack.HoldIrps();
             PIRP irp = stack.NewIrp();
             // Stops completion so that the IRP stays with this case, which frees it itself
             // afterwards.
             IoSetCompletionRoutine(
                 irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; },
                 nullptr, TRUE, TRUE, TRUE);
             KIRQL irql;
             KeRaiseIrql(15, &irql);
             IoCallDriver(stack.device, irp);
             KeLowerIrql(irql);
             Complete(stack.held, STATUS_SUCCESS);
             IoFreeIrp(irp);
         }},
        {"paged pool block (tag 'Test') freed at IRQL 2",
         [] {
             void* block = ExAllocatePoolWithTag(PagedPool, 16, kTag);
             KIRQL irql;
             KeRaiseIrql(DISPATCH_LEVEL, &irql);
             ExFreePoolWithTag(block, kTag);
             KeLowerIrql(irql);
         }},
        {"pageable routine",
         [] {
             KIRQL irql;
             KeRaiseIrql(DISPATCH_LEVEL, &irql);
             PAGED_CODE();
             KeLowerIrql(irql);
         }},
    };
    for (const KernelCase& c : cases) {
        SCOPED_TRACE(c.finding);
        platform::Machine machine;
        c.act();
        std::vector<std::string> findings = machine.GetVerifier().Violations();
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_NE(findings[0].find(c.finding), std::string::npos) << findings[0];
        machine.GetVerifier().Clear();
        EXPECT_TRUE(machine.ShutDown().empty());
    }
}

}  // namespace
