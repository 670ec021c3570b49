// The kernel's executive services as free functions, acting on the current machine.
#include <atomic>
#include <string>
#include <thread>

#include "ntddk.h"
#include "platform/clock/clock.h"
#include "platform/kernel/kernel_mutex.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/machine.h"

namespace {

platform::Machine& M() {
    return platform::Machine::Current();
}

// IRQL belongs to the processor a thread runs on; here each thread is its own processor.
thread_local KIRQL current_irql = PASSIVE_LEVEL;

}  // namespace

// ---------------------------------------------------------------------------------------------
// IRQL

KIRQL KeGetCurrentIrql() {
    return current_irql;
}

void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
    if (new_irql < current_irql) {
        M().GetVerifier().Report("KeRaiseIrql to " + std::to_string(new_irql) +
                                 " below the current " + std::to_string(current_irql));
    }
    *old_irql = current_irql;
    current_irql = new_irql;
}

void KeLowerIrql(KIRQL new_irql) {
    if (new_irql > current_irql) {
        M().GetVerifier().Report("KeLowerIrql to " + std::to_string(new_irql) +
                                 " above the current " + std::to_string(current_irql));
    }
    current_irql = new_irql;
}

void PlatformCheckPagedCode(const char* routine) {
    if (current_irql > APC_LEVEL) {
        M().GetVerifier().Report(std::string("pageable routine ") + routine + " ran at IRQL " +
                                 std::to_string(current_irql));
    }
}

// ---------------------------------------------------------------------------------------------
// Pool

PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T number_of_bytes, ULONG tag) {
    return M().GetPool().Allocate(pool_type, number_of_bytes, tag);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
    M().GetPool().Free(block, tag);
}

void ExFreePool(PVOID block) {
    M().GetPool().Free(block, 0);
}

// ---------------------------------------------------------------------------------------------
// Spin locks: a word in the caller's memory that holds its owner (a token of the owning thread),
// taken with an atomic compare-exchange at DISPATCH_LEVEL. Knowing the owner lets the verifier
// catch what would otherwise spin for ever: a second acquisition by the owner.

namespace {
thread_local char owner_token;

// What a spin lock or a mutex holds while the calling thread owns it.
ULONG_PTR OwnerToken() {
    return reinterpret_cast<ULONG_PTR>(&owner_token);
}
}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

void KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock, PKIRQL old_irql) {
    if (current_irql > DISPATCH_LEVEL) {
        M().GetVerifier().Report("KeAcquireSpinLock at IRQL " + std::to_string(current_irql) +
                                 " (above DISPATCH_LEVEL)");
    }
    KeRaiseIrql(current_irql > DISPATCH_LEVEL ? current_irql : DISPATCH_LEVEL, old_irql);
    const ULONG_PTR mine = OwnerToken();
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == mine) {
        // On a processor this spins for ever; here the finding is kept and the caller goes on as if
        // it held the lock, so that the test can see the finding.
        M().GetVerifier().Report("spin lock acquired again by the thread that holds it");
        return;
    }
    // A few spins, then a wait of the machine: the holder may be stalling, and its stall ends only
    // once every thread of the machine, this one too, is blocked.
    constexpr int kSpinsBeforeWaiting = 64;
    auto take = [&] {
        ULONG_PTR expected = 0;
        return __atomic_compare_exchange_n(lock, &expected, mine, false, __ATOMIC_SEQ_CST,
                                           __ATOMIC_SEQ_CST);
    };
    for (int spins = 0; !take(); ++spins) {
        if (spins < kSpinsBeforeWaiting) {
            std::this_thread::yield();
        } else {
            M().GetClock().WaitContended(
                [&] { return __atomic_load_n(lock, __ATOMIC_SEQ_CST) == 0; });
        }
    }
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) {
    ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (owner == 0) {
        M().GetVerifier().Report("KeReleaseSpinLock of a lock that is not held");
    } else if (owner != OwnerToken()) {
        M().GetVerifier().Report("KeReleaseSpinLock by a thread that does not hold the lock");
    }
    __atomic_store_n(lock, 0, __ATOMIC_SEQ_CST);
    M().GetClock().NotifyContended();
    KeLowerIrql(new_irql);
}

// ---------------------------------------------------------------------------------------------
// Dispatcher objects and waits. Signal state changes under the clock's mutex, where every waiter
// looks.

namespace {
// DISPATCHER_HEADER.Type values.
constexpr UCHAR kNotificationEvent = 0;
constexpr UCHAR kSynchronizationEvent = 1;
constexpr UCHAR kMutex = 2;

// Mutex acquisitions the calling thread holds.
thread_local long mutex_acquisitions = 0;

bool IsEvent(const DISPATCHER_HEADER& header) {
    return header.Type == kNotificationEvent || header.Type == kSynchronizationEvent;
}

void CheckObject(const DISPATCHER_HEADER& header, bool wanted_type, const char* routine,
                 const char* what) {
    if (header.Initialized != 1) {
        platform::Verifier::BugCheck(std::string(routine) + " on " + what +
                                     " that was never initialised");
    }
    if (!wanted_type) {
        platform::Verifier::BugCheck(std::string(routine) + " on an object that is not " + what);
    }
}

void CheckEvent(PRKEVENT event, const char* routine) {
    CheckObject(event->Header, IsEvent(event->Header), routine, "an event");
}

void CheckMutex(PRKMUTEX mutex, const char* routine) {
    CheckObject(mutex->Header, mutex->Header.Type == kMutex, routine, "a mutex");
}
}  // namespace

namespace platform {
long KernelMutexAcquisitions() {
    return mutex_acquisitions;
}
}  // namespace platform

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    platform::Clock& clock = M().GetClock();
    std::lock_guard lock(clock.Mutex());
    event->Header.Type = type == NotificationEvent ? kNotificationEvent : kSynchronizationEvent;
    event->Header.Initialized = 1;
    event->Header.SignalState = state ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    CheckEvent(event, "KeSetEvent");
    platform::Clock& clock = M().GetClock();
    std::lock_guard lock(clock.Mutex());
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    clock.NotifyAll();
    return previous;
}

void KeClearEvent(PRKEVENT event) {
    KeResetEvent(event);
}

LONG KeResetEvent(PRKEVENT event) {
    CheckEvent(event, "KeResetEvent");
    platform::Clock& clock = M().GetClock();
    std::lock_guard lock(clock.Mutex());
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(PRKEVENT event) {
    CheckEvent(event, "KeReadStateEvent");
    std::lock_guard lock(M().GetClock().Mutex());
    return event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX mutex, ULONG) {
    platform::Clock& clock = M().GetClock();
    std::lock_guard lock(clock.Mutex());
    mutex->Header.Type = kMutex;
    mutex->Header.Initialized = 1;
    mutex->Header.SignalState = 1;
    InitializeListHead(&mutex->WaitListHead);
    mutex->OwnerThread = 0;
    mutex->Abandoned = FALSE;
}

namespace {
// A thread waiting for a mutex, on its own stack while it waits.
struct MutexWaitBlock {
    LIST_ENTRY Entry;
    ULONG_PTR Owner;
    bool Granted;
};
}  // namespace

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
    CheckMutex(mutex, "KeReleaseMutex");
    platform::Clock& clock = M().GetClock();
    LONG previous;
    bool owned;
    {
        std::lock_guard lock(clock.Mutex());
        previous = mutex->Header.SignalState;
        owned = mutex->OwnerThread == OwnerToken();
        if (owned) {
            mutex->Header.SignalState = previous + 1;
            if (previous + 1 == 1) {
                // The longest waiter owns it from now on, as the dispatcher satisfies a wait.
                mutex->OwnerThread = 0;
                if (!IsListEmpty(&mutex->WaitListHead)) {
                    auto* next = CONTAINING_RECORD(RemoveHeadList(&mutex->WaitListHead),
                                                   MutexWaitBlock, Entry);
                    next->Granted = true;
                    mutex->OwnerThread = next->Owner;
                    mutex->Header.SignalState = 0;
                }
            }
            --mutex_acquisitions;
            clock.NotifyAll();
        }
    }
    // Windows stops the machine here; the finding keeps the test going with the mutex left to its
    // owner.
    if (!owned) {
        M().GetVerifier().Report(previous > 0
                                     ? "KeReleaseMutex of a mutex that nobody owns"
                                     : "KeReleaseMutex by a thread that does not own the mutex");
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX mutex) {
    CheckMutex(mutex, "KeReadStateMutex");
    std::lock_guard lock(M().GetClock().Mutex());
    return mutex->Header.SignalState;
}

namespace {
// The machine time a wait's timeout ends at: negative, relative 100 ns units; positive, absolute,
// counted from machine start here.
uint64_t DeadlineNs(const platform::Clock& clock, const LARGE_INTEGER& timeout) {
    const LONGLONG value = timeout.QuadPart;
    const uint64_t span = static_cast<uint64_t>(value < 0 ? -value : value) * 100;
    return value <= 0 ? clock.NowNs() + span : span;
}

// A timed wait is allowed only up to APC_LEVEL; false (with a verifier finding) above it.
bool MayWaitTimed(const char* routine) {
    if (current_irql <= APC_LEVEL) return true;
    M().GetVerifier().Report(std::string(routine) + " with a timeout at IRQL " +
                             std::to_string(current_irql) +
                             " (waits are only allowed up to APC_LEVEL)");
    return false;
}
}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    const bool mutex = header->Type == kMutex;
    CheckObject(*header, mutex || IsEvent(*header), "KeWaitForSingleObject", "an event or a mutex");
    const bool polls = timeout != nullptr && timeout->QuadPart == 0;
    if (!polls && !MayWaitTimed("KeWaitForSingleObject")) return STATUS_TIMEOUT;
    platform::Clock& clock = M().GetClock();
    std::optional<uint64_t> deadline;
    if (timeout != nullptr) deadline = DeadlineNs(clock, *timeout);
    std::unique_lock lock(clock.Mutex());
    if (mutex) {
        auto* kmutex = static_cast<PRKMUTEX>(object);
        const ULONG_PTR mine = OwnerToken();
        // Free (nobody waits for a free mutex), or already this thread's: taken at once.
        if (kmutex->Header.SignalState > 0 || kmutex->OwnerThread == mine) {
            kmutex->OwnerThread = mine;
            kmutex->Header.SignalState = kmutex->Header.SignalState - 1;
            ++mutex_acquisitions;
            return STATUS_SUCCESS;
        }
        // Otherwise in line until a release hands it over.
        MutexWaitBlock block{{}, mine, false};
        InsertTailList(&kmutex->WaitListHead, &block.Entry);
        if (!clock.Wait(
                lock, [&] { return block.Granted; }, deadline, /*may_help=*/true)) {
            RemoveEntryList(&block.Entry);
            return STATUS_TIMEOUT;
        }
        ++mutex_acquisitions;
        return STATUS_SUCCESS;
    }
    auto* event = static_cast<PRKEVENT>(object);
    bool signalled = clock.Wait(
        lock, [&] { return event->Header.SignalState != 0; }, deadline, /*may_help=*/true);
    if (signalled && event->Header.Type == kSynchronizationEvent) event->Header.SignalState = 0;
    return signalled ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    if (!MayWaitTimed("KeDelayExecutionThread")) return STATUS_SUCCESS;
    platform::Clock& clock = M().GetClock();
    const uint64_t deadline = DeadlineNs(clock, *interval);
    std::unique_lock lock(clock.Mutex());
    clock.Wait(
        lock, [] { return false; }, deadline, /*may_help=*/true);
    return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG microseconds) {
    const uint64_t ns = static_cast<uint64_t>(microseconds) * 1000;
    std::atomic<uint64_t>& longest = M().LongestStallNs();
    uint64_t seen = longest.load();
    while (ns > seen && !longest.compare_exchange_weak(seen, ns)) {
    }
    M().GetClock().Spend(ns);
}

ULONGLONG KeQueryInterruptTime() {
    return M().GetClock().NowNs() / 100;
}

// ---------------------------------------------------------------------------------------------
// Lookaside lists

namespace {
// The depth the system picks when a driver asks for "default" (0).
constexpr USHORT kDefaultLookasideDepth = 4;

PVOID AllocateLookasideBlock(PNPAGED_LOOKASIDE_LIST list) {
    return list->Allocate ? list->Allocate(list->Type, list->Size, list->Tag)
                          : ExAllocatePoolWithTag(list->Type, list->Size, list->Tag);
}

void FreeLookasideBlock(PNPAGED_LOOKASIDE_LIST list, PVOID block) {
    if (list->Free) {
        list->Free(block);
    } else {
        ExFreePoolWithTag(block, list->Tag);
    }
}

void CheckLookaside(PNPAGED_LOOKASIDE_LIST list, const char* routine) {
    if (list->Initialized != 1) {
        platform::Verifier::BugCheck(std::string(routine) +
                                     " on a lookaside list that is not initialised");
    }
}
}  // namespace

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG, SIZE_T size, ULONG tag,
                                     USHORT depth) {
    RtlZeroMemory(lookaside, sizeof(*lookaside));
    lookaside->Type = NonPagedPool;
    lookaside->Tag = tag;
    lookaside->Size = static_cast<ULONG>(size < sizeof(SLIST_ENTRY) ? sizeof(SLIST_ENTRY) : size);
    lookaside->Allocate = allocate;
    lookaside->Free = free;
    lookaside->Depth = depth == 0 ? kDefaultLookasideDepth : depth;
    lookaside->MaximumDepth = lookaside->Depth;
    KeInitializeSpinLock(&lookaside->Lock);
    lookaside->Initialized = 1;
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
    CheckLookaside(lookaside, "ExDeleteNPagedLookasideList");
    while (PSLIST_ENTRY entry = lookaside->ListHead.Next) {
        lookaside->ListHead.Next = entry->Next;
        FreeLookasideBlock(lookaside, entry);
    }
    lookaside->FreeCount = 0;
    lookaside->Initialized = 0;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
    CheckLookaside(lookaside, "ExAllocateFromNPagedLookasideList");
    KIRQL irql;
    KeAcquireSpinLock(&lookaside->Lock, &irql);
    lookaside->TotalAllocates++;
    PSLIST_ENTRY entry = lookaside->ListHead.Next;
    if (entry != nullptr) {
        lookaside->ListHead.Next = entry->Next;
        lookaside->FreeCount--;
    } else {
        lookaside->AllocateMisses++;
    }
    KeReleaseSpinLock(&lookaside->Lock, irql);
    return entry != nullptr ? entry : AllocateLookasideBlock(lookaside);
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID block) {
    CheckLookaside(lookaside, "ExFreeToNPagedLookasideList");
    KIRQL irql;
    KeAcquireSpinLock(&lookaside->Lock, &irql);
    lookaside->TotalFrees++;
    bool keep = lookaside->FreeCount < lookaside->Depth;
    if (keep) {
        auto* entry = static_cast<PSLIST_ENTRY>(block);
        entry->Next = lookaside->ListHead.Next;
        lookaside->ListHead.Next = entry;
        lookaside->FreeCount++;
    } else {
        lookaside->FreeMisses++;
    }
    KeReleaseSpinLock(&lookaside->Lock, irql);
    if (!keep) FreeLookasideBlock(lookaside, block);
}

// ---------------------------------------------------------------------------------------------
// Pageable sections. Everything is resident here; the count only checks that locks balance.

PVOID MmLockPagableDataSection(PVOID address_within_section) {
    M().SectionLocks().fetch_add(1);
    return address_within_section;
}

void MmUnlockPagableImageSection(PVOID) {
    if (M().SectionLocks().fetch_sub(1) <= 0) {
        M().GetVerifier().Report("MmUnlockPagableImageSection without a matching lock");
    }
}
