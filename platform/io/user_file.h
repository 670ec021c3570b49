// What an application has of the I/O manager: the enabled device interfaces of a category, a
// handle on one (CreateFile), objects opened below a handle (a pin below a filter, as KsCreatePin
// does), device-control requests on a handle (DeviceIoControl) and the close.
//
// Every request is an IRP from the I/O manager to the top of the device's stack, built and
// completed as on Windows (file object in the stack location, METHOD_NEITHER buffers for the KS
// requests), so the verifier, the IRP tracker and the fault injection see it. The calling thread
// must belong to the machine (it is one of the machine's threads, or it joined with a
// MachineThreadScope); a request that the driver pends is waited for on the machine's clock. A
// file may be closed on one thread while requests on it run on others, as a handle may: a request
// that took the file first runs to its end, one that comes after finds it closed.
//
// Usage:
//
//     auto links = platform::EnabledDeviceInterfaces(machine, KSCATEGORY_BDA_NETWORK_TUNER);
//     platform::UserFile filter;
//     NTSTATUS status = platform::UserFile::Open(machine, links.at(0), &filter);
//     ULONG returned = 0;
//     status = filter.DeviceIoControl(IOCTL_KS_PROPERTY, &request, sizeof request,
//                                     &value, sizeof value, &returned);
//     filter.Close();   // or let it go out of scope
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ntddk.h"

namespace platform {

class Machine;

// The symbolic links (\\?\...) of the enabled interfaces of `category`, of present devices, in
// registration order.
std::vector<std::u16string> EnabledDeviceInterfaces(Machine& machine, const GUID& category);

// Where overlapped requests report their end, as an I/O completion port does: any number of
// requests on any number of files post to one queue, and a thread takes the completions one at a
// time, in the order they happened, waiting on the machine's clock. The queue must outlive the
// requests posted to it (a file's Close waits for its requests).
class IoCompletionQueue {
  public:
    struct Completion {
        uint64_t key = 0;  // what the submitter gave with the request
        NTSTATUS status = STATUS_SUCCESS;
        ULONG_PTR information = 0;
    };

    explicit IoCompletionQueue(Machine& machine);
    ~IoCompletionQueue();
    IoCompletionQueue(const IoCompletionQueue&) = delete;
    IoCompletionQueue& operator=(const IoCompletionQueue&) = delete;

    // The oldest completion not yet taken; waits for one until `deadline_ns` on the machine's clock
    // (without a deadline, until one comes). None when the deadline passed first.
    std::optional<Completion> Next(std::optional<uint64_t> deadline_ns = std::nullopt);
    // Requests submitted to this queue whose completion has not been taken yet.
    size_t Outstanding() const;

  private:
    friend class UserFile;
    struct State;
    std::unique_ptr<State> state_;
};

class UserFile {
  public:
    UserFile() = default;
    ~UserFile();
    UserFile(UserFile&& other) noexcept;
    UserFile& operator=(UserFile&& other) noexcept;
    UserFile(const UserFile&) = delete;
    UserFile& operator=(const UserFile&) = delete;

    // Opens the device behind an interface's symbolic link: IRP_MJ_CREATE to the top of its
    // stack, the file name being the interface's reference string. STATUS_OBJECT_NAME_NOT_FOUND
    // for a link that is not registered, enabled or whose device is gone; otherwise what the
    // driver answered.
    static NTSTATUS Open(Machine& machine, std::u16string_view symbolic_link, UserFile* file);

    // Opens an object below this one: IRP_MJ_CREATE with this file as the related file object
    // and `name` followed by `parameters` as the file name (how a pin is created below a filter).
    NTSTATUS OpenChild(std::u16string_view name, const void* parameters, size_t length,
                       UserFile* child) const;

    // A device-control request; for METHOD_NEITHER codes the input goes as Type3InputBuffer and
    // the output as UserBuffer, as the I/O manager passes them. *returned is IoStatus.Information
    // (also for a warning such as STATUS_BUFFER_OVERFLOW).
    NTSTATUS DeviceIoControl(ULONG code, const void* input, ULONG input_length, void* output,
                             ULONG output_length, ULONG* returned) const;

    // An overlapped device-control request: sent as DeviceIoControl sends it, but the call does not
    // wait. Every accepted request posts exactly one completion with `key` to `queue` (also one the
    // driver completed inside the call); the buffers must stay valid until it is taken. Returns
    // STATUS_PENDING while the request is in flight, otherwise its final status (and a completion
    // is posted all the same).
    NTSTATUS Submit(ULONG code, const void* input, ULONG input_length, void* output,
                    ULONG output_length, IoCompletionQueue& queue, uint64_t key) const;
    // Cancels every request of this file still in flight (IoCancelIrp on each), as CancelIo does;
    // their completions still arrive, with whatever status the driver gives them.
    void CancelIo() const;

    // IRP_MJ_CLEANUP and IRP_MJ_CLOSE; a closed or empty file does nothing.
    void Close();

    bool IsOpen() const { return file_object_.load() != nullptr; }

  private:
    // A request and a Close may come from different threads: a request takes the file under the
    // machine clock's mutex, where Close lets go of it (see user_file.cpp).
    std::atomic<Machine*> machine_{nullptr};
    std::atomic<PFILE_OBJECT> file_object_{nullptr};
};

}  // namespace platform
