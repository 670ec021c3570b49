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

// The record of `file` (STATUS_INVALID_HANDLE for a closed one) and a device-control IRP for it
// with its buffers placed as `code`'s method wants them; a buffered request gets a system buffer
// (*system_buffer) holding the input.
NTSTATUS ControlIrp(PFILE_OBJECT file, ULONG code, const void* input, ULONG input_length,
                    void* output, ULONG output_length, FileRecord** file_record, PIRP* result,
                    void** system_buffer) {
    if (file == nullptr) return STATUS_INVALID_HANDLE;
    FileRecord* record = RecordOf(file);
    *file_record = record;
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
    const ULONG_PTR copied = error                         ? 0
                             : information < output_length ? information
                                                           : output_length;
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

IoCompletionQueue::IoCompletionQueue(Machine& machine)
    : state_(std::make_unique<State>(machine)) {}

IoCompletionQueue::~IoCompletionQueue() {
    std::lock_guard lock(state_->machine.GetClock().Mutex());
    if (state_->submitted != state_->done.size())
        Verifier::BugCheck("a completion queue destroyed while requests posting to it are in flight");
}

std::optional<IoCompletionQueue::Completion> IoCompletionQueue::Next(
    std::optional<uint64_t> deadline_ns) {
    Clock& clock = state_->machine.GetClock();
    std::unique_lock lock(clock.Mutex());
    if (!clock.Wait(lock, [&] { return !state_->done.empty(); }, deadline_ns)) return std::nullopt;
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
    : machine_(std::exchange(other.machine_, nullptr)),
      file_object_(std::exchange(other.file_object_, nullptr)) {}

UserFile& UserFile::operator=(UserFile&& other) noexcept {
    if (this != &other) {
        Close();
        machine_ = std::exchange(other.machine_, nullptr);
        file_object_ = std::exchange(other.file_object_, nullptr);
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
    if (file_object_ == nullptr) return STATUS_INVALID_HANDLE;
    FileRecord* parent = RecordOf(file_object_);
    if (!machine_->Pnp().Open(parent->pdo)) return STATUS_DEVICE_NOT_CONNECTED;
    FileRecord* record = NewRecord(parent->pdo, name, parameters, length);
    if (record == nullptr) {
        machine_->Pnp().Close(parent->pdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->file.RelatedFileObject = &parent->file;
    NTSTATUS status = Create(*machine_, record);
    if (!NT_SUCCESS(status)) return status;
    InterlockedIncrement(&parent->references);
    record->parent = parent;
    child->machine_ = machine_;
    child->file_object_ = &record->file;
    return status;
}

NTSTATUS UserFile::DeviceIoControl(ULONG code, const void* input, ULONG input_length, void* output,
                                   ULONG output_length, ULONG* returned) const {
    if (returned != nullptr) *returned = 0;
    FileRecord* record = nullptr;
    void* system_buffer = nullptr;
    PIRP irp = nullptr;
    NTSTATUS status = ControlIrp(file_object_, code, input, input_length, output, output_length,
                                 &record, &irp, &system_buffer);
    if (!NT_SUCCESS(status)) return status;
    ULONG_PTR information = 0;
    // The request holds the file as long as it runs: a close on another thread sends its cleanup
    // at once, but the close itself (and the end of the filter or pin) waits for the request.
    Machine& machine = *machine_;  // a close on another thread clears machine_
    InterlockedIncrement(&record->references);
    status = SendAndWait(record->target, irp, &information);
    Release(machine, record);
    CopyBack(status, information, output, output_length, system_buffer);
    if (returned != nullptr) *returned = static_cast<ULONG>(information);
    return status;
}

NTSTATUS UserFile::Submit(ULONG code, const void* input, ULONG input_length, void* output,
                          ULONG output_length, IoCompletionQueue& queue, uint64_t key) const {
    FileRecord* record = nullptr;
    void* system_buffer = nullptr;
    PIRP irp = nullptr;
    const NTSTATUS status = ControlIrp(file_object_, code, input, input_length, output,
                                       output_length, &record, &irp, &system_buffer);
    if (!NT_SUCCESS(status)) return status;
    auto* request = new Overlapped{{}, record, irp, queue.state_.get(), key, output,
                                   output_length, system_buffer, 0, false};
    IoSetCompletionRoutine(irp, CompleteOverlapped, request, TRUE, TRUE, TRUE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    Clock& clock = machine_->GetClock();
    {
        std::lock_guard lock(clock.Mutex());
        InsertTailList(&record->overlapped, &request->link);
        ++queue.state_->submitted;
    }
    // The request holds the file until it completes: Close waits for it (see Close).
    return IoCallDriver(record->target, irp);
}

void UserFile::CancelIo() const {
    if (file_object_ == nullptr) return;
    FileRecord* record = RecordOf(file_object_);
    Clock& clock = machine_->GetClock();
    // Each request is held while it is cancelled, so that its completion, which may run at the
    // same time on another thread, leaves the IRP for the last holder to free.
    std::vector<Overlapped*> held;
    {
        std::lock_guard lock(clock.Mutex());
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
    if (file_object_ == nullptr) return;
    FileRecord* record = RecordOf(std::exchange(file_object_, nullptr));
    // A cleanup cannot fail either: its IRP was set aside with the close's.
    (void)SendAndWait(record->target, FileIrp(record, IRP_MJ_CLEANUP), nullptr);
    // The close waits for the file's overlapped requests (the cleanup normally ended them).
    Clock& clock = machine_->GetClock();
    {
        std::unique_lock lock(clock.Mutex());
        clock.Wait(
            lock,
            [&] { return IsListEmpty(&record->overlapped) != FALSE && record->posting == 0; },
            std::nullopt);
    }
    Release(*machine_, record);
    machine_ = nullptr;
}

}  // namespace platform
