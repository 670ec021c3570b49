// The kernel and the I/O manager: pool accounting and failures, lookaside reuse, waits on the
// virtual clock, and IRP completion as a driver stack sees it.
#include <gtest/gtest.h>

#include "ntddk.h"
#include "platform/clock/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/machine.h"

namespace {

// Each test builds its own platform::Machine and then calls kernel routines that take no machine
// argument; the effects are read back through that machine's pool, clock and verifier. The IRP
// tests send requests to the device made by Stack, whose behaviour is steered by static members,
// so a test sets the ones it depends on before IoCallDriver. Where a test provokes a finding on
// purpose, it counts the finding and then clears the verifier before the machine is destroyed.
constexpr ULONG kTag = MakePoolTag("Test");

TEST(Pool, CountsByTagAndFailsTheNthAllocation) {
    platform::Machine machine;
    platform::Pool& pool = machine.GetPool();
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kTag);
    // The count starts at this call, not at the machine's first allocation: b is number one and
    // succeeds, c is number two and gets null.
    pool.FailAllocation(2);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 50, kTag);
    void* c = ExAllocatePoolWithTag(NonPagedPool, 50, kTag);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    // 100 for a plus 50 for b; the failed request for c adds nothing.
    EXPECT_EQ(pool.OutstandingBytes(kTag), 150u);
    ExFreePoolWithTag(b, MakePoolTag("Othr"));  // wrong tag: freed, but the verifier notes it
    ExFreePoolWithTag(a, kTag);
    EXPECT_EQ(pool.OutstandingBlocks(kTag), 0u);
    EXPECT_EQ(machine.GetVerifier().Violations().size(), 1u);
    machine.GetVerifier().Clear();
}

TEST(Lookaside, RecyclesBlocksUpToItsDepthAndReleasesThemAtDelete) {
    platform::Machine machine;
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 128, kTag, 2);
    void* blocks[3];
    for (void*& block : blocks) block = ExAllocateFromNPagedLookasideList(&list);
    // All three blocks are out before the first goes back, so with a depth of 2 the list keeps
    // blocks[0] and blocks[1], and blocks[2] returns to the pool.
    for (void* block : blocks) ExFreeToNPagedLookasideList(&list, block);
    EXPECT_EQ(machine.GetPool().OutstandingBlocks(kTag), 2u);        // two kept, one freed
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), blocks[1]);  // last kept comes back first
    // Handed back so that the delete below finds both kept blocks on the list and can release
    // them.
    ExFreeToNPagedLookasideList(&list, blocks[1]);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_TRUE(machine.ShutDown().empty());
}

TEST(Waits, ATimeoutCostsVirtualTimeOnly) {
    platform::Machine machine;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER one_second;
    // A negative timeout is relative, in units of 100 ns: 10,000,000 x 100 ns is one second.
    one_second.QuadPart = -10'000'000;
    uint64_t before = machine.GetClock().NowNs();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &one_second),
              STATUS_TIMEOUT);
    EXPECT_EQ(machine.GetClock().NowNs() - before, 1'000'000'000u);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &one_second),
              STATUS_SUCCESS);
    KeStallExecutionProcessor(2000);
    // One second from the timed-out wait plus 2000 microseconds of stall; the wait on the set
    // event added nothing.
    EXPECT_EQ(machine.GetClock().NowNs() - before, 1'002'000'000u);
}

TEST(Waits, ATimedWaitAboveApcLevelIsAVerifierFinding) {
    platform::Machine machine;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10;
    KIRQL irql;
    // At DISPATCH_LEVEL a wait may only poll with a zero timeout, so even this 1 microsecond wait
    // breaks the rule. It still runs to its timeout, and the breach shows only as a violation.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
    KeLowerIrql(irql);
    EXPECT_EQ(machine.GetVerifier().Violations().size(), 1u);
    machine.GetVerifier().Clear();
}

// A two-level stack: an upper filter with a completion routine over a lower driver that completes
// at once with a status the test chooses.
struct Stack {
    DRIVER_OBJECT driver{};
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT upper = nullptr;
    // Static because Lower and Completion are plain function pointers with no Stack to reach.
    // Values therefore carry over from one test to the next; the constructor resets only
    // completions.
    static inline NTSTATUS lower_status = STATUS_SUCCESS;
    static inline int completions = 0;
    static inline NTSTATUS completion_result = STATUS_SUCCESS;

    static NTSTATUS Lower(PDEVICE_OBJECT, PIRP irp) {
        // The status has to be in the IRP before it is completed, since completion picks the
        // routines to run by it. Afterwards the IRP may already be freed, so the return value
        // comes from lower_status and not from the IRP.
        irp->IoStatus.Status = lower_status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return lower_status;
    }
    static NTSTATUS Completion(PDEVICE_OBJECT, PIRP, PVOID) {
        ++completions;
        return completion_result;
    }
    Stack() {
        // Requests reach Lower through this slot because the tests build them with the internal
        // device control argument set to TRUE.
        driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Lower;
        EXPECT_EQ(IoCreateDevice(&driver, 0, nullptr, 0, 0, FALSE, &lower), STATUS_SUCCESS);
        completions = 0;
    }
    // Tests declare the Machine before the Stack, so the device is deleted while the machine still
    // exists.
    ~Stack() { IoDeleteDevice(lower); }
};

TEST(Irps, CompletionRoutinesRunByTheirInvokeFlags) {
    platform::Machine machine;
    Stack stack;
    struct Case {
        NTSTATUS status;
        bool on_success, on_error;
        int expected;
    } cases[] = {
        {STATUS_SUCCESS, true, false, 1},
        {STATUS_SUCCESS, false, true, 0},
        {STATUS_UNSUCCESSFUL, false, true, 1},
        {STATUS_UNSUCCESSFUL, true, false, 0},
    };
    for (const Case& c : cases) {
        Stack::completions = 0;
        Stack::lower_status = c.status;
        Stack::completion_result = STATUS_SUCCESS;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io_status{};
        PIRP irp = IoBuildDeviceIoControlRequest(0x220003, stack.lower, nullptr, 0, nullptr, 0,
                                                 TRUE, &event, &io_status);
        // Must come after the IRP is built and before it is sent, because Lower completes it
        // inside IoCallDriver.
        IoSetCompletionRoutine(irp, Stack::Completion, nullptr, c.on_success, c.on_error, FALSE);
        IoCallDriver(stack.lower, irp);
        EXPECT_EQ(Stack::completions, c.expected);
        EXPECT_EQ(io_status.Status, c.status);
    }
    // No test code frees an IRP: completion released all four, whether or not the routine ran.
    EXPECT_EQ(machine.GetPool().OutstandingBlocks(MakePoolTag("Irp ")), 0u);
}

TEST(Irps, MoreProcessingRequiredStopsCompletionUntilTheOwnerCompletesAgain) {
    platform::Machine machine;
    Stack stack;
    Stack::lower_status = STATUS_SUCCESS;
    Stack::completion_result = STATUS_MORE_PROCESSING_REQUIRED;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    // A starting value that Lower never reports here, so the check after IoCallDriver can tell
    // that nothing has been written yet.
    io_status.Status = STATUS_PENDING;
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, stack.lower, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &io_status);
    IoSetCompletionRoutine(irp, Stack::Completion, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(stack.lower, irp);
    EXPECT_EQ(Stack::completions, 1);
    EXPECT_EQ(io_status.Status, STATUS_PENDING);  // taken back: not finished yet
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    IoCompleteRequest(irp, IO_NO_INCREMENT);  // the owner lets it go on
    EXPECT_EQ(io_status.Status, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    // The second completion carries on above the routine that stopped the first, so it does not
    // run again.
    EXPECT_EQ(Stack::completions, 1);
}

TEST(Irps, TheIoManagerFinishesWhatItBuilt) {
    platform::Machine machine;
    Stack stack;
    Stack::lower_status = STATUS_DEVICE_NOT_CONNECTED;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, stack.lower, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &io_status);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(stack.lower, irp), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(io_status.Status, STATUS_DEVICE_NOT_CONNECTED);
    // The event is signalled for a failed request too, so a waiter would not hang on an error.
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(machine.GetPool().OutstandingBlocks(MakePoolTag("Irp ")), 0u);
}

}  // namespace
