/*
 * Builds the simulated machine a command runs on, plugs the receiver into it, and writes the files
 * back at the end. The constructor prepares the registry, capture, sky, receiver and bus faults
 * before it loads the driver, and stops at the first failure with its reason in error_.
 * PlugAndSettle() then brings the device up, and Finish() shuts the machine down and saves. In
 * between, observers on the registry and the bus collect what happens, and the accessors read it
 * back. Callers check Error() before they use the machine, receiver or sky, since a failed setup
 * can leave these null.
 */
#include "host/session.h"

#include <system_error>

#include "platform/clock/clock.h"
#include "platform/registry/registry_file.h"
#include "platform/usb/pcap_writer.h"
#include "platform/usb/usb_bus.h"
#include "sim/fault/fault_plan.h"

// The driver's image entry point, which the machine's loader calls as the kernel would. The host
// knows nothing else of the driver.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);

namespace vesk::host {

namespace {

// Each URB becomes two events with the same id, one at submission and one at completion. Data
// travels with the event at which it exists: OUT data with the submission, IN data with the
// completion.
platform::UsbmonEvent ToUsbmonEvent(const platform::UrbRecord& record, bool completion) {
    platform::UsbmonEvent event;
    event.id = record.id;
    // A URB the bus refused inside the call ends with an error event, as usbmon shows a failed
    // submission.
    event.type = !completion                   ? platform::UsbmonEventType::Submission
                 : record.failed_at_submission ? platform::UsbmonEventType::Error
                                               : platform::UsbmonEventType::Completion;
    event.transfer = record.kind == platform::UrbRecord::Kind::Bulk
                         ? platform::UsbmonTransfer::Bulk
                         : platform::UsbmonTransfer::Control;
    // A control transfer runs on endpoint 0, so only the direction bit is left to set: 0x80 for
    // IN, 0x00 for OUT.
    event.endpoint = record.kind == platform::UrbRecord::Kind::Bulk ? record.endpoint
                                                                    : (record.in ? 0x80 : 0x00);
    event.device = static_cast<uint8_t>(record.device_address);
    if (!completion && record.kind != platform::UrbRecord::Kind::Bulk) event.setup = record.setup;
    event.status = completion ? record.status : STATUS_PENDING;
    event.usbd_status = completion ? record.usbd_status : USBD_STATUS_PENDING;
    if (completion) {
        // An IN completion reports the bytes that arrived, not those asked for: a bulk IN of 512
        // bytes that brought 188 has length 512 at submission and 188 here.
        event.urb_length = record.in ? static_cast<uint32_t>(record.data.size()) : record.requested;
        if (record.in) event.data = record.data;
        event.timestamp_ns = record.complete_ns;
    } else {
        event.urb_length = record.requested;
        if (!record.in) event.data = record.data;
        event.timestamp_ns = record.submit_ns;
    }
    return event;
}

// How the bus fails the URB a refuse fault names: a host controller out of resources.
constexpr NTSTATUS kRefusal = STATUS_INSUFFICIENT_RESOURCES;

}  // namespace

// A bare name is tried in the working directory first, so a local file wins over an installed one
// of the same name. The name is used as given; no extension is added.
std::filesystem::path RegionPath(const std::filesystem::path& given) {
    if (given.empty()) return sim::Sky::DefaultRegionPath();
    std::error_code error;
    if (given.has_parent_path() || std::filesystem::exists(given, error)) return given;
    return sim::Sky::DefaultRegionPath().parent_path() / given;
}

// Defined here so that session.h needs no pcap header. The destructor must stay in this file too,
// because unique_ptr needs the complete type to delete it.
struct Session::Capture {
    std::unique_ptr<platform::UsbmonPcapWriter> writer;
};

Session::Session(const Options& options) : options_(options) {
    platform::MachineOptions machine_options;
    machine_options.real_time = options.real_time;
    // Paced like the air, a stream would otherwise wake two threads at every transfer.
    machine_options.transfers_in_waiting_threads = options.real_time;
    machine_ = std::make_unique<platform::Machine>(machine_options);

    // A file that does not exist is no error: the run starts from the machine's own registry, and
    // Finish() creates the file.
    std::error_code exists_error;
    if (std::filesystem::exists(options.registry, exists_error)) {
        if (auto load_error =
                platform::LoadRegistryFile(machine_->GetRegistry(), options.registry)) {
            error_ = "registry file: " + load_error->ToString() + " (left untouched)";
            return;
        }
    }
    // Installed after the file is loaded, so the loaded values do not appear among the recorded
    // events.
    machine_->GetRegistry().SetObserver([this](const platform::RegistryEvent& event) {
        std::lock_guard lock(registry_events_mutex_);
        registry_events_.push_back(
            {machine_->GetClock().NowNs(), machine_->GetClock().NextSequence(), event});
    });

    if (!options.usb_capture.empty()) {
        capture_ = std::make_unique<Capture>();
        std::string capture_error;
        capture_->writer = platform::UsbmonPcapWriter::Create(options.usb_capture, &capture_error);
        if (!capture_->writer) {
            error_ = "--usb-capture: " + capture_error;
            return;
        }
        // The observer borrows the writer, which capture_ owns. Finish() clears the observer
        // before the last flush.
        platform::UsbmonPcapWriter* writer = capture_->writer.get();
        machine_->Usb().SetTrafficObserver(
            [writer](const platform::UrbRecord& record, bool completion) {
                writer->Write(ToUsbmonEvent(record, completion));
            });
    }

    sim::LoadedSky loaded = sim::Sky::Load(RegionPath(options.sky), options.sky_overlay);
    if (!loaded.sky) {
        error_ = "sky: " + loaded.error;
        return;
    }
    sky_ = std::make_shared<const sim::Sky>(std::move(*loaded.sky));
    sim::ReceiverConfig receiver_config = options.receiver;
    receiver_config.front_end.sky = sky_;
    receiver_ = std::make_unique<sim::Receiver>(receiver_config);
    // The receiver gets the whole plan and acts on its own kinds; the bus takes the refusal.
    receiver_->SetFaults(options.faults);
    if (!options.eeprom.empty()) {
        if (auto eeprom_error = receiver_->EepromChip().Load(options.eeprom)) {
            error_ = "--sim-eeprom: " + *eeprom_error + " (left untouched)";
            return;
        }
    }
    // Told to the bus before the driver loads, so that even the driver's first URB can be refused.
    for (const sim::Fault& fault : options.faults.Faults()) {
        if (fault.kind == sim::FaultKind::Refuse) {
            machine_->Usb().FailSubmission(*fault.at, kRefusal);
        }
    }

    NTSTATUS status = machine_->LoadDriver(u"vesk", DriverEntry);
    if (!NT_SUCCESS(status)) error_ = "the driver did not load";
}

// After a failed setup nothing is saved, which keeps the user's files untouched. The message from
// Finish() is lost here, so a caller that wants it calls Finish() itself.
Session::~Session() {
    if (machine_ && error_.empty()) Finish();
}

void Session::PlugAndSettle() {
    port_ = machine_->Pnp().Plug(*receiver_);
    machine_->Pnp().Settle();
}

// Works on a copy of the receiver's plan. Refusals happen in the bus, so the receiver does not
// mark them as fired; they are marked in the copy before the rest are listed.
std::vector<std::string> Session::FaultsNeverFired() const {
    sim::FaultPlan plan = receiver_->Faults();
    const auto faults = plan.Faults();
    for (size_t i = 0; i < faults.size(); ++i) {
        if (faults[i].kind == sim::FaultKind::Refuse && BusRefused(*faults[i].at)) {
            plan.RecordFired(i);
        }
    }
    std::vector<std::string> never;
    for (const sim::Fault& fault : plan.NeverFired()) never.push_back(sim::FaultText(fault));
    return never;
}

bool Session::BusRefused(uint64_t nth) const {
    // The bus takes one refusal at a time: the last one it was told of.
    return machine_->Usb().FailedSubmission() == nth;
}

uint64_t Session::NowNs() const {
    return machine_->GetClock().NowNs();
}

// The deadline is taken under the clock's mutex: at 5,000,000 ns a pause of 2,000,000 ends at
// 7,000,000. The predicate checks the time again, so waking early does not end the pause.
void Session::Pause(uint64_t ns) {
    platform::Clock& clock = machine_->GetClock();
    std::unique_lock lock(clock.Mutex());
    const uint64_t until = clock.NowNs() + ns;
    clock.Wait(
        lock, [&] { return clock.NowNs() >= until; }, until);
}

// port_ is -1 until PlugAndSettle() sets it, and the bus is not asked before then.
std::optional<wire::Speed> Session::LinkSpeed() const {
    return port_ > 0 ? machine_->Usb().PortSpeed(port_) : std::nullopt;
}

// Order matters: the machine shuts down with both observers still in place, so the removal is
// recorded too, and the registry and EEPROM are saved only afterwards, with their final contents.
// One failed step does not stop the next; the messages add up. A second call returns empty and
// writes nothing.
std::string Session::Finish() {
    if (finished_ || !machine_) return {};
    finished_ = true;
    std::string error;
    for (const std::string& finding : machine_->ShutDown()) error += "machine: " + finding + "\n";
    machine_->GetRegistry().SetObserver(nullptr);
    std::error_code directory_error;
    if (options_.registry.has_parent_path()) {
        std::filesystem::create_directories(options_.registry.parent_path(), directory_error);
    }
    if (auto save_error = platform::SaveRegistryFile(machine_->GetRegistry(), options_.registry)) {
        error += "registry file: " + save_error->ToString() + "\n";
    }
    if (!options_.eeprom.empty()) {
        if (auto eeprom_error = receiver_->EepromChip().Save(options_.eeprom))
            error += "--sim-eeprom: " + *eeprom_error + "\n";
    }
    machine_->Usb().SetTrafficObserver(nullptr);
    if (capture_ && capture_->writer) {
        capture_->writer->Flush();
        if (!capture_->writer->Error().empty())
            error += "--usb-capture: " + capture_->writer->Error() + "\n";
    }
    return error;
}

std::vector<platform::PnpEvent> Session::PnpEvents() const {
    return machine_->Pnp().Events();
}
std::vector<platform::UrbRecord> Session::Traffic(uint64_t after_id) const {
    return machine_->Usb().Traffic(after_id);
}

uint64_t Session::LastTrafficId() const {
    return machine_->Usb().LastTrafficId();
}
// Returns a copy made under the lock, because the observer may append from a thread of the machine
// meanwhile.
std::vector<TimedRegistryEvent> Session::RegistryEvents() const {
    std::lock_guard lock(registry_events_mutex_);
    return registry_events_;
}

}  // namespace vesk::host
