// The user side of the I/O manager: file objects, their creates, device-control requests and
// closes, each an IRP sent to the top of the device's stack.
//
// A file object opened below another (a pin below its filter) holds a reference on it, as the
// object manager's reference does on Windows: the parent's IRP_MJ_CLEANUP goes when its handle is
// closed, its IRP_MJ_CLOSE when the last reference goes, so a filter's close never finds a pin of
// it still open. Every file object counts as an open handle on its device (PnpManager::Open):
// the device's removal waits for the last IRP_MJ_CLOSE.
#include "platform/io/user_file.h"

#include <deque>
#include <utility>

#include "platform/clock/clock.h"
#include "platform/kernel/verifier.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/registry/device_interfaces.h"

namespace platform {

// Where a completion queue's completions wait to be taken, under the machine clock's mutex.
struct CompletionSink {
    explicit CompletionSink(Machine& m) : machine(m) {}
    Machine& machine;
    std::deque<IoCompletionQueue::Completion> done;
    size_t submitted = 0;  // requests whose completion has not been taken
};

struct IoCompletionQueue::State : CompletionSink {
    using CompletionSink::CompletionSink;
};

namespace {

constexpr ULONG kFileTag = MakePoolTag("IoFo");
constexpr ULONG kNameTag = MakePoolTag("IoFn");
constexpr ULONG kBufferTag = MakePoolTag("IoSb");
constexpr SHORT IO_TYPE_FILE = 5;

constexpr std::u16string_view kKernelPrefix = u"\\??\\";
constexpr std::u16string_view kUserPrefix = u"\\\\?\\";

// The I/O manager's record of an open file: the published FILE_OBJECT first.
struct FileRecord {
    FILE_OBJECT file;
    volatile LONG references;  // the handle (until Close), each file opened below it, each request
    PDEVICE_OBJECT pdo;        // the device the handle counts on
    PDEVICE_OBJECT target;     // the top of its stack, where every IRP of the file goes
    FileRecord* parent;
    LIST_ENTRY overlapped;  // Overlapped.link of its requests in flight, under the clock's mutex
    int posting = 0;        // completions taken off `overlapped` and not yet posted; same mutex
    int submitting = 0;     // Submit calls holding the file whose request is not on `overlapped`
    // The IRPs of the file's cleanup and close, set aside when it is opened: neither may fail, so
    // neither may wait for pool at the end (Windows' I/O manager has its must-succeed IRPs for
    // them). Each is used once; nullptr once sent.
    PIRP cleanup_irp;
    PIRP close_irp;
};

// An overlapped request in flight: where it reports, and what is copied back when it completes.
struct Overlapped {
    LIST_ENTRY link;
    FileRecord* file;
    PIRP irp;
    CompletionSink* queue;
    uint64_t key;
    void* output;
    ULONG output_length;
    void* system_buffer;
    int cancel_holds;  // CancelIo calls that use the IRP now; the last one frees it if completed
    bool completed;
};

FileRecord* RecordOf(PFILE_OBJECT file) {
    return CONTAINING_RECORD(file, FileRecord, file);
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT top = pdo;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    return top;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends an IRP whose next stack location the caller filled in, waits for its completion (on the
// machine's clock, if the driver pends it) and frees it.
NTSTATUS SendAndWait(PDEVICE_OBJECT target, PIRP irp, ULONG_PTR* information) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    if (IoCallDriver(target, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    if (information != nullptr) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

// An IRP for `file` with its next stack location set to `major`; nullptr when pool is short. A
// cleanup or close takes the IRP set aside for it and never fails.
PIRP FileIrp(FileRecord* record, UCHAR major) {
    PIRP irp = major == IRP_MJ_CLEANUP ? std::exchange(record->cleanup_irp, nullptr)
               : major == IRP_MJ_CLOSE ? std::exchange(record->close_irp, nullptr)
                                       : IoAllocateIrp(record->target->StackSize, FALSE);
    if (irp == nullptr) return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = &record->file;
    return irp;
}

void FreeRecord(FileRecord* record);

// A file record named `name` then `parameters` (the bytes of a create's parameters, as KS puts
// them behind a pin-create name).
FileRecord* NewRecord(PDEVICE_OBJECT pdo, std::u16string_view name, const void* parameters,
                      size_t length) {
    const size_t bytes = name.size() * sizeof(char16_t) + length;
    if (bytes > 0xFFFC) return nullptr;
    auto* record = static_cast<FileRecord*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FileRecord), kFileTag));
    if (record == nullptr) return nullptr;
    RtlZeroMemory(record, sizeof(*record));
    const size_t rounded = (bytes + 1) & ~size_t{1};  // a counted name is whole characters
    auto* buffer = static_cast<PWSTR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, rounded + sizeof(WCHAR), kNameTag));
    if (buffer == nullptr) {
        ExFreePoolWithTag(record, kFileTag);
        return nullptr;
    }
    RtlZeroMemory(buffer, rounded + sizeof(WCHAR));
    RtlCopyMemory(buffer, name.data(), name.size() * sizeof(char16_t));
    if (length != 0)
        RtlCopyMemory(reinterpret_cast<UCHAR*>(buffer) + name.size() * sizeof(char16_t), parameters,
                      length);
    record->file.Type = IO_TYPE_FILE;
    record->file.Size = sizeof(FILE_OBJECT);
    record->file.FileName.Buffer = buffer;
    record->file.FileName.Length = static_cast<USHORT>(rounded);
    record->file.FileName.MaximumLength = static_cast<USHORT>(rounded + sizeof(WCHAR));
    record->pdo = pdo;
    record->target = TopOfStack(pdo);
    record->file.DeviceObject = record->target;
    record->references = 1;
    InitializeListHead(&record->overlapped);
    record->cleanup_irp = IoAllocateIrp(record->target->StackSize, FALSE);
    record->close_irp = IoAllocateIrp(record->target->StackSize, FALSE);
    if (record->cleanup_irp == nullptr || record->close_irp == nullptr) {
        FreeRecord(record);
        return nullptr;
    }
    return record;
}

void FreeRecord(FileRecord* record) {
    // What was set aside and never sent: the create failed.
    if (record->cleanup_irp != nullptr) IoFreeIrp(record->cleanup_irp);
    if (record->close_irp != nullptr) IoFreeIrp(record->close_irp);
    ExFreePoolWithTag(record->file.FileName.Buffer, kNameTag);
    ExFreePoolWithTag(record, kFileTag);
}

// Sends IRP_MJ_CLOSE when the last reference goes, then lets go of the device and the parent.
void Release(Machine& machine, FileRecord* record) {
    while (record != nullptr && InterlockedDecrement(&record->references) == 0) {
        // A close cannot fail: its IRP was set aside when the file was opened.
        (void)SendAndWait(record->target, FileIrp(record, IRP_MJ_CLOSE), nullptr);
        FileRecord* parent = record->parent;
        machine.Pnp().Close(record->pdo);
        FreeRecord(record);
        record = parent;
    }
}

// Sends the create; on failure the record is freed and its handle given back.
NTSTATUS Create(Machine& machine, FileRecord* record) {
    PIRP irp = FileIrp(record, IRP_MJ_CREATE);
    NTSTATUS status =
        irp == nullptr ? STATUS_INSUFFICIENT_RESOURCES : SendAndWait(record->target, irp, nullptr);
    if (!NT_SUCCESS(status)) {
        machine.Pnp().Close(record->pdo);
        FreeRecord(record);
    }
    return status;
}

// How a request holds the file it goes to, from before it reads the file until Close can no longer
// miss it: a reference keeps the record until Release (a request that waits for its end); a
// submission keeps Close waiting until the request is on the file's `overlapped` list, where
// Close waits for it (an overlapped request).
enum class Hold { Reference, Submission };

// The record of the open `file`, held as `hold` says. Taken under the clock's mutex, where Close
// lets go of the file, so that a Close on another thread either comes first (nullptr: the file
// is closed) or finds the hold. A submission ends with EndSubmission.
FileRecord* HoldFile(Machine* machine, const std::atomic<PFILE_OBJECT>& file, Hold hold) {
    if (machine == nullptr) return nullptr;
    std::lock_guard lock(machine->GetClock().Mutex());
    const PFILE_OBJECT object = file.load();
    if (object == nullptr) return nullptr;
    FileRecord* record = RecordOf(object);
    if (hold == Hold::Reference) {
        InterlockedIncrement(&record->references);
    } else {
        ++record->submitting;
    }
    return record;
}

// A submission whose request never went out: Close no longer waits for it.
void EndSubmission(Clock& clock, FileRecord* record) {
    std::lock_guard lock(clock.Mutex());
    --record->submitting;
    clock.NotifyAll();  // a Close waiting for the file's requests
}

// A device-control IRP for the file with its buffers placed as `code`'s method wants them; a
// buffered request gets a system buffer (*system_buffer) holding the input.
NTSTATUS ControlIrp(FileRecord* record, ULONG code, const void* input, ULONG input_length,
                    void* output, ULONG output_length, PIRP* result, void** system_buffer) {
    const ULONG method = code & 3;
    if (method != METHOD_NEITHER && method != METHOD_BUFFERED) return STATUS_NOT_SUPPORTED;
    PIRP irp = FileIrp(record, IRP_MJ_DEVICE_CONTROL);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = input_length;
    next->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    // A buffered request works on one system buffer as long as the longer of the two.
    const ULONG system_length = input_length > output_length ? input_length : output_length;
    if (method == METHOD_NEITHER) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
        irp->UserBuffer = output;
    } else if (system_length != 0) {
        *system_buffer = ExAllocatePoolWithTag(NonPagedPoolNx, system_length, kBufferTag);
        if (*system_buffer == nullptr) {
            IoFreeIrp(irp);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(*system_buffer, system_length);
        if (input_length != 0) RtlCopyMemory(*system_buffer, input, input_length);
        irp->AssociatedIrp.SystemBuffer = *system_buffer;
    }
    *result = irp;
    return STATUS_SUCCESS;
}

// Copies a buffered request's answer to the caller and frees its system buffer.
void CopyBack(NTSTATUS status, ULONG_PTR information, void* output, ULONG output_length,
              void* system_buffer) {
    if (system_buffer == nullptr) return;
    // An error's Information is no count of bytes (a size query's answer is the size needed).
    // A warning (STATUS_BUFFER_OVERFLOW) still brings back what fits.
    const bool error = (static_cast<ULONG>(status) >> 30) == 3;
    const ULONG_PTR copied = error ? 0 : information < output_length ? information : output_length;
    if (copied != 0) RtlCopyMemory(output, system_buffer, copied);
    ExFreePoolWithTag(system_buffer, kBufferTag);
}

void FreeOverlapped(Overlapped* request) {
    IoFreeIrp(request->irp);
    delete request;
}

// The completion of an overlapped request, at any IRQL up to DISPATCH_LEVEL on the completing
// thread: it only copies, takes the clock's mutex for a moment and wakes the queue's waiter.
NTSTATUS CompleteOverlapped(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<Overlapped*>(context);
    const IoCompletionQueue::Completion completion{request->key, irp->IoStatus.Status,
                                                   irp->IoStatus.Information};
    CopyBack(completion.status, completion.information, request->output, request->output_length,
             request->system_buffer);
    CompletionSink* queue = request->queue;
    FileRecord* file = request->file;
    Clock& clock = queue->machine.GetClock();
    bool free_now = false;
    {
        std::lock_guard lock(clock.Mutex());
        RemoveEntryList(&request->link);
        ++file->posting;  // the file's Close, and so the queue's end, waits for the post too
        request->completed = true;
        free_now = request->cancel_holds == 0;
    }
    // Freed before the completion is posted, so that whoever takes it finds the pool settled.
    if (free_now) FreeOverlapped(request);
    {
        std::lock_guard lock(clock.Mutex());
        queue->done.push_back(completion);
        --file->posting;
        clock.NotifyAll();  // the queue's taker, and a Close waiting for the file's requests
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

IoCompletionQueue::IoCompletionQueue(Machine& machine) : state_(std::make_unique<State>(machine)) {}

IoCompletionQueue::~IoCompletionQueue() {
    std::lock_guard lock(state_->machine.GetClock().Mutex());
    if (state_->submitted != state_->done.size())
        Verifier::BugCheck(
            "a completion queue destroyed while requests posting to it are in flight");
}

std::optional<IoCompletionQueue::Completion> IoCompletionQueue::Next(
    std::optional<uint64_t> deadline_ns) {
    Clock& clock = state_->machine.GetClock();
    std::unique_lock lock(clock.Mutex());
    if (!clock.Wait(
            lock, [&] { return !state_->done.empty(); }, deadline_ns, /*may_help=*/true)) {
        return std::nullopt;
    }
    const Completion completion = state_->done.front();
    state_->done.pop_front();
    --state_->submitted;
    return completion;
}

size_t IoCompletionQueue::Outstanding() const {
    std::lock_guard lock(state_->machine.GetClock().Mutex());
    return state_->submitted;
}

std::vector<std::u16string> EnabledDeviceInterfaces(Machine& machine, const GUID& category) {
    std::vector<std::u16string> result;
    const Registry& registry = machine.GetRegistry();
    for (const std::u16string& link : DeviceInterfaceLinks(registry, category, nullptr, false)) {
        std::u16string instance;
        std::u16string reference;
        if (!NT_SUCCESS(DeviceInterfaceTarget(registry, link, &instance, &reference)) ||
            !machine.Pnp().IsPresent(instance)) {
            continue;
        }
        std::u16string user_link(kUserPrefix);
        user_link += std::u16string_view(link).substr(kKernelPrefix.size());
        result.push_back(std::move(user_link));
    }
    return result;
}

UserFile::~UserFile() {
    Close();
}

UserFile::UserFile(UserFile&& other) noexcept
    : machine_(other.machine_.exchange(nullptr)),
      file_object_(other.file_object_.exchange(nullptr)) {}

UserFile& UserFile::operator=(UserFile&& other) noexcept {
    if (this != &other) {
        Close();
        machine_ = other.machine_.exchange(nullptr);
        file_object_ = other.file_object_.exchange(nullptr);
    }
    return *this;
}

NTSTATUS UserFile::Open(Machine& machine, std::u16string_view symbolic_link, UserFile* file) {
    file->Close();
    const Registry& registry = machine.GetRegistry();
    std::u16string instance;
    std::u16string reference;
    if (!NT_SUCCESS(DeviceInterfaceTarget(registry, symbolic_link, &instance, &reference)) ||
        !IsDeviceInterfaceEnabled(registry, symbolic_link)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    PDEVICE_OBJECT pdo = machine.Pnp().OpenInstance(instance);
    if (pdo == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The name the device sees is what follows the link: the reference string after a separator.
    std::u16string name;
    if (!reference.empty()) name = u"\\" + reference;
    FileRecord* record = NewRecord(pdo, name, nullptr, 0);
    if (record == nullptr) {
        machine.Pnp().Close(pdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = Create(machine, record);
    if (!NT_SUCCESS(status)) return status;
    file->machine_ = &machine;
    file->file_object_ = &record->file;
    return status;
}

NTSTATUS UserFile::OpenChild(std::u16string_view name, const void* parameters, size_t length,
                             UserFile* child) const {
    if (child == this) return STATUS_INVALID_PARAMETER;
    child->Close();
    Machine* machine = machine_.load();
    // The child's reference on its parent, taken first; given back if there is no child.
    FileRecord* parent = HoldFile(machine, file_object_, Hold::Reference);
    if (parent == nullptr) return STATUS_INVALID_HANDLE;
    NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;
    if (machine->Pnp().Open(parent->pdo)) {
        FileRecord* record = NewRecord(parent->pdo, name, parameters, length);
        if (record == nullptr) {
            machine->Pnp().Close(parent->pdo);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            record->file.RelatedFileObject = &parent->file;
            status = Create(*machine, record);
            if (NT_SUCCESS(status)) {
                record->parent = parent;
                child->machine_ = machine;
                child->file_object_ = &record->file;
                return status;
            }
        }
    }
    Release(*machine, parent);
    return status;
}

NTSTATUS UserFile::DeviceIoControl(ULONG code, const void* input, ULONG input_length, void* output,
                                   ULONG output_length, ULONG* returned) const {
    if (returned != nullptr) *returned = 0;
    // The request holds the file as long as it runs: a close on another thread sends its cleanup
    // at once, but the close itself (and the end of the filter or pin) waits for the request.
    Machine* machine = machine_.load();
    FileRecord* record = HoldFile(machine, file_object_, Hold::Reference);
    if (record == nullptr) return STATUS_INVALID_HANDLE;
    void* system_buffer = nullptr;
    PIRP irp = nullptr;
    NTSTATUS status =
        ControlIrp(record, code, input, input_length, output, output_length, &irp, &system_buffer);
    if (NT_SUCCESS(status)) {
        ULONG_PTR information = 0;
        status = SendAndWait(record->target, irp, &information);
        CopyBack(status, information, output, output_length, system_buffer);
        if (returned != nullptr) *returned = static_cast<ULONG>(information);
    }
    Release(*machine, record);
    return status;
}

NTSTATUS UserFile::Submit(ULONG code, const void* input, ULONG input_length, void* output,
                          ULONG output_length, IoCompletionQueue& queue, uint64_t key) const {
    Machine* machine = machine_.load();
    FileRecord* record = HoldFile(machine, file_object_, Hold::Submission);
    if (record == nullptr) return STATUS_INVALID_HANDLE;
    Clock& clock = machine->GetClock();
    void* system_buffer = nullptr;
    PIRP irp = nullptr;
    const NTSTATUS status =
        ControlIrp(record, code, input, input_length, output, output_length, &irp, &system_buffer);
    if (!NT_SUCCESS(status)) {
        EndSubmission(clock, record);
        return status;
    }
    auto* request = new Overlapped{
        {}, record, irp, queue.state_.get(), key, output, output_length, system_buffer, 0, false};
    IoSetCompletionRoutine(irp, CompleteOverlapped, request, TRUE, TRUE, TRUE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    {
        std::lock_guard lock(clock.Mutex());
        ++queue.state_->submitted;
        // On the file's list the request holds the file until it completes (Close waits for the
        // list to empty): the submission's own hold ends.
        InsertTailList(&record->overlapped, &request->link);
        --record->submitting;
    }
    return IoCallDriver(record->target, irp);
}

void UserFile::CancelIo() const {
    Machine* machine = machine_.load();
    if (machine == nullptr) return;
    Clock& clock = machine->GetClock();
    // Each request is held while it is cancelled, so that its completion, which may run at the
    // same time on another thread, leaves the IRP for the last holder to free. The file is looked
    // at only here, under the mutex a Close takes to let go of it.
    std::vector<Overlapped*> held;
    {
        std::lock_guard lock(clock.Mutex());
        const PFILE_OBJECT file = file_object_.load();
        if (file == nullptr) return;
        FileRecord* record = RecordOf(file);
        for (PLIST_ENTRY entry = record->overlapped.Flink; entry != &record->overlapped;
             entry = entry->Flink) {
            auto* request = CONTAINING_RECORD(entry, Overlapped, link);
            ++request->cancel_holds;
            held.push_back(request);
        }
    }
    for (Overlapped* request : held) (void)IoCancelIrp(request->irp);
    std::vector<Overlapped*> finished;
    {
        std::lock_guard lock(clock.Mutex());
        for (Overlapped* request : held) {
            if (--request->cancel_holds == 0 && request->completed) finished.push_back(request);
        }
    }
    for (Overlapped* request : finished) FreeOverlapped(request);
}

void UserFile::Close() {
    // A file never opened, or closed, has nothing to let go of (and its machine may be gone).
    Machine* machine = machine_.load();
    if (machine == nullptr || file_object_.load() == nullptr) return;
    Clock& clock = machine->GetClock();
    FileRecord* record = nullptr;
    {
        // Requests take the file under the same mutex (HoldFile): one that took it first holds
        // it, any later one finds it closed.
        std::lock_guard lock(clock.Mutex());
        const PFILE_OBJECT file = file_object_.exchange(nullptr);
        if (file == nullptr) return;  // closed on another thread meanwhile
        record = RecordOf(file);
    }
    // A cleanup cannot fail either: its IRP was set aside with the close's.
    (void)SendAndWait(record->target, FileIrp(record, IRP_MJ_CLEANUP), nullptr);
    // The close waits for the file's overlapped requests (the cleanup normally ended them),
    // those still being submitted included.
    {
        std::unique_lock lock(clock.Mutex());
        clock.Wait(
            lock,
            [&] {
                return IsListEmpty(&record->overlapped) != FALSE && record->posting == 0 &&
                       record->submitting == 0;
            },
            std::nullopt);
    }
    Release(*machine, record);
    machine_ = nullptr;
}

}  // namespace platform
