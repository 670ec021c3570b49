/*
 * Answers the host's transfers as one USB device. Control requests go to the standard handler, the
 * loader while cold, or the status request while warm; bulk OUT carries commands to the bridge
 * program, and bulk IN fetches its replies or the stream. A loader write that releases the CPU has
 * the memory image checked, and an accepted image makes the device warm, which adds the endpoints;
 * either way it detaches and comes back. State changes under mutex_, while detach and attach are
 * passed to the port after the lock is released. Running counts tell the fault plan which
 * occurrence is at hand.
 */
#include "sim/usb/receiver.h"

#include <cstdio>

#include "sim/bridge/program_image.h"

namespace sim {

namespace {

// Used both for the configuration descriptor, in this order, and by BulkReady, so the endpoints
// announced and those accepted stay the same.
constexpr uint8_t WARM_ENDPOINTS[] = {EP_COMMAND_OUT, EP_REPLY_IN, EP_UNUSED_OUT, EP_STREAM_IN};

// A string descriptor of bLength 2: present, but empty.
const std::vector<uint8_t> EMPTY_STRING_DESCRIPTOR = {0x02, DESCRIPTOR_STRING};

// What the descriptor faults leave: the device descriptor up to bMaxPacketSize0, the configuration
// descriptor up to wTotalLength and bNumInterfaces, the language list with half a language id.
constexpr size_t DEVICE_SHORT_LENGTH = 8;
constexpr size_t CONFIG_SHORT_LENGTH = 6;
constexpr uint8_t LANGUAGES_ODD_LENGTH = 3;

// Compares the eight setup bytes and not the data sent with them, so a retry is known by its setup
// alone.
bool SameSetup(const wire::SetupPacket& a, const wire::SetupPacket& b) {
    return a.bmRequestType == b.bmRequestType && a.bRequest == b.bRequest && a.wValue == b.wValue &&
           a.wIndex == b.wIndex && a.wLength == b.wLength;
}

// GET_DESCRIPTOR (USB 2.0, table 9-4), as a device answers it: standard, device to host.
constexpr uint8_t GET_DESCRIPTOR_REQUEST_TYPE = 0x80;
constexpr uint8_t GET_DESCRIPTOR = 6;

// The descriptors the descriptor faults change, as wValue of GET_DESCRIPTOR names them.
constexpr uint16_t DeviceRequest() {
    // The type goes in the high byte and the index in the low one: the device descriptor is
    // 0x0100, string 3 is 0x0303.
    return static_cast<uint16_t>(DESCRIPTOR_DEVICE << 8);
}
constexpr uint16_t ConfigurationRequest() {
    return static_cast<uint16_t>(DESCRIPTOR_CONFIGURATION << 8);
}
constexpr uint16_t StringRequest(uint8_t index) {
    return static_cast<uint16_t>(DESCRIPTOR_STRING << 8 | index);
}

wire::ControlReply Stall() {
    return {wire::Handshake::Stall, {}};
}

// High byte first, unlike the descriptors: status bytes 01 23 mean version 0x0123. ReleaseCpu
// writes them in the same order.
uint16_t StatusVersion(const StatusBytes& status) {
    return static_cast<uint16_t>((status[3] << 8) | status[4]);
}

// The digits are a minimum width: 4 with two digits gives "04", and a wider value is not cut.
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "%0*X", digits, value);
    return text;
}

// Descriptor types whose stall is the normal answer of a device that runs at one speed only.
constexpr uint8_t DESCRIPTOR_DEVICE_QUALIFIER = 6;
constexpr uint8_t DESCRIPTOR_OTHER_SPEED_CONFIGURATION = 7;

// The eight setup bytes as people read them: "80 06 0304 0409 00FF".
std::string SetupText(const wire::SetupPacket& setup) {
    return Hex(setup.bmRequestType, 2) + " " + Hex(setup.bRequest, 2) + " " + Hex(setup.wValue, 4) +
           " " + Hex(setup.wIndex, 4) + " " + Hex(setup.wLength, 4);
}

// Looks at the request and descriptor type so that Control can leave these stalls out of the
// refusal log.
bool SingleSpeedAnswer(const wire::SetupPacket& setup) {
    const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    return setup.bRequest == GET_DESCRIPTOR &&
           (type == DESCRIPTOR_DEVICE_QUALIFIER || type == DESCRIPTOR_OTHER_SPEED_CONFIGURATION);
}

}  // namespace

// The clock callbacks hold this object's address and the bus is given those of its members, so the
// receiver must stay where it was built. The parameter is moved from first, so the other
// initialisers read config_, which has to be declared ahead of the members built from it.
Receiver::Receiver(ReceiverConfig config)
    : config_(std::move(config)),
      refusals_([this] { return NowNs(); }),
      eeprom_([this] { return NowNs(); }),
      front_end_(config_.front_end, [this] { return NowNs(); }),
      bridge_(bus_, config_.speed, &refusals_),
      stream_(wire::BulkPacketSize(config_.speed)),
      status_(config_.status) {
    bus_.SetRefusalLog(&refusals_);
    bus_.Attach(Eeprom::ADDRESS, &eeprom_);
    front_end_.AttachTo(bus_);
    // Comes last because a warm start reads the version out of status_ and starts the bridge.
    PowerOn();
}

Receiver::~Receiver() = default;

// Takes no lock: the constructor has no rivals yet, and Connect already holds mutex_. The status
// bytes, the fault plan and the counts of program starts and rejected images are left as they are,
// so they run on across power cycles.
void Receiver::PowerOn() {
    loader_.PowerOn();
    loader_writes_ = 0;
    stream_.PowerOn();
    stuck_setup_.reset();
    standard_.Reset();
    // A program loaded over USB is lost with the power; the device is warm again only if its
    // configuration says it starts so.
    warm_ = config_.warm;
    if (warm_) {
        bridge_.Start(StatusVersion(status_));
    } else {
        bridge_.Stop();
    }
    vanished_ = false;
    reattach_pending_ = false;
    control_transfers_ = 0;
    descriptor_requests_.clear();
}

// Reads the port without taking mutex_, because callers such as StreamIn already hold it. Each
// reading is stored, though the method is const, to have a time to give when no port is there.
uint64_t Receiver::NowNs() const {
    // The EEPROM asks during bus transactions; between connections the clock stands still.
    if (wire::Port* port = port_.load()) last_now_ns_ = port->NowNs();
    return last_now_ns_;
}

// A null port means disconnected. Losing power is only noted then; the reset itself waits for the
// next connection, so State still shows how the device was when the cable was pulled.
void Receiver::Connect(wire::Port* port) {
    std::lock_guard lock(mutex_);
    if (port == nullptr) {
        // A host controller may also disconnect a device that re-enumerates by itself; only a
        // disconnect nobody asked for is a cable pull.
        if (!reattach_pending_) unplugged_ = true;
        port_ = nullptr;
        return;
    }
    // PowerOn also clears vanished_, so plugging in again brings back a device that had left the
    // bus.
    if (unplugged_) {
        PowerOn();
        unplugged_ = false;
    }
    port_ = port;
    // The awaited return has happened: from here a disconnect counts as a cable pull again. The
    // transfer and descriptor counts restart too, so faults on them are numbered within one
    // connection.
    reattach_pending_ = false;
    control_transfers_ = 0;
    descriptor_requests_.clear();
}

// Unlike a power cycle, this keeps the program, the loader's memory and the fault counts. It
// clears the state of the standard requests and forgets a hung transfer.
void Receiver::BusReset() {
    std::lock_guard lock(mutex_);
    standard_.Reset();
    stuck_setup_.reset();
    reattach_pending_ = false;
}

// Called with mutex_ released, so a port that reacts by calling Connect can take it. Detach goes
// before the attach that is timed after it; with no port the events are dropped.
void Receiver::Apply(const BusEvents& events) {
    wire::Port* port = port_.load();
    if (port == nullptr) return;
    if (events.detach) port->Detach();
    if (events.reattach) port->AttachAfter(RE_ENUMERATION_NS);
}

// Builds the whole set afresh for each standard request, so it follows warm_ and the configured
// texts. `asked` is the wValue of a GET_DESCRIPTOR, or 0 for other requests, and `request` is its
// count, starting at 1.
DescriptorSet Receiver::Descriptors(uint16_t asked, uint64_t request) {
    // A descriptor fault changes only the descriptor asked for, counted by the requests for it,
    // and fires as that descriptor goes out.
    auto fault = [&](FaultKind kind, uint16_t descriptor) -> std::optional<Fault> {
        // Fire is not called for the other descriptors, so building the set for one request does
        // not use up a fault meant for another.
        return asked == descriptor ? faults_.Fire(kind, request) : std::nullopt;
    };
    DescriptorSet set;
    // An empty text gets index 0 in the device descriptor, which tells the host that there is no
    // such string to ask for.
    const bool has_serial = !config_.serial.empty();
    set.device = BuildDeviceDescriptor({
        .vendor_id = config_.vendor_id,
        .product_id = config_.product_id,
        .bcd_device = warm_ ? bridge_.State().program_version : COLD_BCD_DEVICE,
        .manufacturer_index = config_.manufacturer.empty() ? uint8_t{0} : STRING_MANUFACTURER,
        .product_index = config_.product.empty() ? uint8_t{0} : STRING_PRODUCT,
        .serial_index = has_serial ? STRING_SERIAL : uint8_t{0},
    });

    // A cold device offers an interface without endpoints, 18 bytes of configuration in all.
    const std::span<const uint8_t> endpoints =
        warm_ ? std::span<const uint8_t>(WARM_ENDPOINTS) : std::span<const uint8_t>();
    set.endpoints.assign(endpoints.begin(), endpoints.end());
    set.configuration = BuildConfigurationDescriptor(
        endpoints, static_cast<uint16_t>(wire::BulkPacketSize(config_.speed)));
    // The order matters when several faults meet: the resize works on an intact configuration, the
    // defect goes into the resized bytes and stays whole, and the cut to 6 bytes comes last.
    if (auto resize = fault(FaultKind::ConfigSize, ConfigurationRequest())) {
        ResizeConfiguration(set.configuration, static_cast<uint16_t>(resize->argument));
    }
    if (auto defect = fault(FaultKind::ConfigMalformed, ConfigurationRequest())) {
        BreakConfiguration(set.configuration, defect->Defect());
    }
    if (fault(FaultKind::ConfigShort, ConfigurationRequest())) {
        // Cut without a new total: a warm device still claims 46 bytes in wTotalLength while 6 are
        // there.
        set.configuration.resize(CONFIG_SHORT_LENGTH);
    }
    // bLength goes on saying 18 while 8 bytes are sent.
    if (fault(FaultKind::DeviceShort, DeviceRequest())) set.device.resize(DEVICE_SHORT_LENGTH);

    set.languages = config_.languages;
    // Indexed by string number; the entry of a text that is not configured stays empty.
    set.strings.resize(STRING_SERIAL + 1);
    set.strings[0] = fault(FaultKind::NoLanguages, StringRequest(0))
                         ? EMPTY_STRING_DESCRIPTOR
                         : BuildLanguageDescriptor(config_.languages);
    // The size check skips a list already emptied by the fault above, or one without languages.
    // With the single language 0x0409, 04 03 09 04 becomes 03 03 09.
    if (fault(FaultKind::LanguagesOdd, StringRequest(0)) &&
        set.strings[0].size() > LANGUAGES_ODD_LENGTH) {
        set.strings[0].resize(LANGUAGES_ODD_LENGTH);
        set.strings[0][0] = LANGUAGES_ODD_LENGTH;
    }
    if (!config_.manufacturer.empty()) {
        set.strings[STRING_MANUFACTURER] = BuildStringDescriptor(Utf8ToUtf16(config_.manufacturer));
    }
    if (!config_.product.empty()) {
        set.strings[STRING_PRODUCT] = BuildStringDescriptor(Utf8ToUtf16(config_.product));
    }
    if (has_serial) {
        std::vector<uint8_t>& serial = set.strings[STRING_SERIAL];
        serial = BuildStringDescriptor(Utf8ToUtf16(config_.serial));
        // The odd-length fault is asked about only when the short one does not fire, so one
        // request uses up at most one of the two.
        if (fault(FaultKind::SerialShort, StringRequest(STRING_SERIAL))) {
            serial = EMPTY_STRING_DESCRIPTOR;
        } else if (fault(FaultKind::SerialOdd, StringRequest(STRING_SERIAL))) {
            // The last byte of the last code unit is missing, and bLength says so.
            serial.pop_back();
            // The serial "A1" goes from 06 03 41 00 31 00 to 05 03 41 00 31.
            serial[0] = static_cast<uint8_t>(serial.size());
        }
    }
    return set;
}

// Decides in a fixed order: a vanished device is silent, a retry of a hung transfer is NAKed
// again, then the transfer is counted and may hang, and after that its type picks the handler.
wire::ControlReply Receiver::Control(const wire::SetupPacket& setup, std::span<const uint8_t> out) {
    BusEvents events;
    wire::ControlReply reply;
    {
        // The inner block releases the lock before Apply calls the port.
        std::lock_guard lock(mutex_);
        if (vanished_) return {wire::Handshake::Silence, {}};
        // The host controller retries a NAKed transfer: the same transfer, not a new one.
        if (stuck_setup_ && SameSetup(*stuck_setup_, setup)) return {wire::Handshake::Nak, {}};
        // A different setup shows that the host has given up the hung transfer, so it is
        // forgotten, and the same setup sent later counts as new.
        stuck_setup_.reset();
        const uint64_t transfer = ++control_transfers_;
        // Checked before the request is handled, so a hung transfer changes neither the device nor
        // the loader's memory.
        if (faults_.Fire(FaultKind::ControlNak, transfer)) return Hang(setup);
        if (setup.Type() == wire::REQUEST_TYPE_STANDARD) {
            // The descriptors that faults change start at 0x0100, so 0 matches none of them.
            uint16_t asked = 0;  // no descriptor
            uint64_t request = 0;
            if (setup.bmRequestType == GET_DESCRIPTOR_REQUEST_TYPE &&
                setup.bRequest == GET_DESCRIPTOR) {
                asked = setup.wValue;
                // Counted by wValue alone: a host that reads 9 bytes of the configuration and then
                // all of it makes requests 1 and 2 for 0x0200, whatever the lengths.
                request = ++descriptor_requests_[asked];
            }
            reply = standard_.Handle(setup, Descriptors(asked, request));
            // The handler has already decided to stall; this only chooses whether the refusal is
            // worth logging.
            if (reply.handshake == wire::Handshake::Stall && !SingleSpeedAnswer(setup)) {
                RefuseControl(setup, "a standard request the device does not take");
            }
        } else if (setup.Type() == wire::REQUEST_TYPE_VENDOR) {
            reply = VendorRequest(setup, out, events);
        } else {
            // Class and reserved requests end here.
            reply = Stall();
            RefuseControl(setup, "the device has no class requests");
        }
    }
    Apply(events);
    return reply;
}

// Keeps the setup so that Control goes on NAKing its retries, until another setup, a bus reset or
// a power-on clears it.
wire::ControlReply Receiver::Hang(const wire::SetupPacket& setup) {
    stuck_setup_ = setup;
    return {wire::Handshake::Nak, {}};
}

void Receiver::RefuseControl(const wire::SetupPacket& setup, const char* why) {
    refusals_.Add(RefusalKind::ControlRequest, SetupText(setup) + " stalled: " + why);
}

// Tests the reasons from the outside in, so the log names the first thing the host has to put
// right. BulkReady goes before the halt check, which keeps an unknown endpoint from being reported
// as halted. The answer is a stall in each case.
wire::Handshake Receiver::RefuseBulk(uint8_t endpoint, bool in) {
    std::string why;
    if (!warm_) {
        why = "a bridge without its program has no endpoints";
    } else if (standard_.Configuration() == 0) {
        why = "the configuration is not set";
    } else if (BulkReady(endpoint) && standard_.Halted(endpoint)) {
        why = "the endpoint is halted until the host clears it";
    } else {
        why = "no such endpoint";
    }
    refusals_.Add(RefusalKind::Endpoint, std::string(in ? "bulk IN on " : "bulk OUT on ") +
                                             Hex(endpoint, 2) + " stalled: " + why);
    return wire::Handshake::Stall;
}

// The loader's request is served only while cold; once the program runs, the same request falls
// through to the refusal at the end, as does the status request sent to a cold device.
wire::ControlReply Receiver::VendorRequest(const wire::SetupPacket& setup,
                                           std::span<const uint8_t> out, BusEvents& events) {
    if (setup.bRequest == Loader::REQUEST && !warm_) {
        if (!setup.DeviceToHost()) {
            // Each write is counted before it is carried out, so the write that hangs leaves
            // memory untouched. The count runs from power-on and is not restarted by a new
            // connection.
            if (faults_.Fire(FaultKind::LoaderNak, ++loader_writes_)) return Hang(setup);
            switch (loader_.Write(setup.wValue, out)) {
                case Loader::Outcome::Refused:
                    refusals_.Add(RefusalKind::Loader,
                                  SetupText(setup) + " stalled: " + std::to_string(out.size()) +
                                      " bytes at " + Hex(setup.wValue, 4) +
                                      " leave program memory and miss the CPU control register");
                    return Stall();
                case Loader::Outcome::CpuReleased:
                    // The write is acknowledged whether or not the image is accepted; the host
                    // learns the result from how the device comes back.
                    ReleaseCpu(events);
                    break;
                case Loader::Outcome::Done:
                    break;
            }
            return {wire::Handshake::Ack, {}};
        }
        auto bytes = loader_.Read(setup.wValue, setup.wLength);
        if (!bytes) {
            refusals_.Add(RefusalKind::Loader,
                          SetupText(setup) +
                              " stalled: a read outside program memory and the "
                              "CPU control register");
            return Stall();
        }
        return {wire::Handshake::Ack, std::move(*bytes)};
    }
    if (setup.bRequest == STATUS_REQUEST && warm_ && setup.DeviceToHost()) {
        // A shorter request gets the first bytes, a longer one just the STATUS_LENGTH bytes there
        // are.
        const size_t length = std::min<size_t>(setup.wLength, STATUS_LENGTH);
        return {wire::Handshake::Ack,
                std::vector<uint8_t>(status_.begin(), status_.begin() + length)};
    }
    RefuseControl(setup, warm_ ? "the bridge program answers only its status request (04, in)"
                               : "the loader answers only its own request (A0)");
    return Stall();
}

// Runs under mutex_ and leaves the bus work to the caller through `events`. An accepted image and
// a refused one both re-enumerate; they differ in whether the device returns warm or cold.
void Receiver::ReleaseCpu(BusEvents& events) {
    const ProgramImageCheck check = CheckProgramImage(loader_.Memory());
    // Numbers the CPU releases across power cycles: after one start and two rejections the next
    // image is the 4th.
    const uint64_t image = program_starts_ + images_rejected_ + 1;
    // An image that fails its check never reaches Fire: it raises the number but does not use up
    // the fault.
    if (check.valid && !faults_.Fire(FaultKind::RejectImage, image)) {
        warm_ = true;
        // Keeps the version where StatusVersion finds it when a device configured as warm powers
        // on.
        status_[3] = static_cast<uint8_t>(check.version >> 8);
        status_[4] = static_cast<uint8_t>(check.version);
        bridge_.Start(check.version);
        ++program_starts_;
    } else {
        // Garbage in program memory: the CPU crashes and the loader takes over again, so the
        // device keeps showing up cold.
        ++images_rejected_;
        last_rejection_ = check.valid ? "refused by the reject-image fault" : check.problem;
        // Sets the reset bit again. Left clear, a host that simply writes 0 once more would make
        // no change from 1 to 0, and Loader::Write would not report a release. The memory keeps
        // the refused image.
        loader_.HoldCpu();
    }
    // The device returns as a new one, without its old configuration and with its control and
    // descriptor counts restarted.
    standard_.Reset();
    control_transfers_ = 0;
    descriptor_requests_.clear();
    // Set under the lock, before the port is told to detach, so that Connect does not take the
    // coming disconnect for a cable pull and wipe the program just started.
    reattach_pending_ = true;
    events.detach = true;
    events.reattach = true;
}

// Covers both directions and does not look at halts, which callers check for themselves.
bool Receiver::BulkReady(uint8_t endpoint) const {
    if (!warm_ || standard_.Configuration() == 0) return false;
    for (uint8_t address : WARM_ENDPOINTS) {
        if (address == endpoint) return true;
    }
    return false;
}

wire::Handshake Receiver::BulkOut(uint8_t endpoint, std::span<const uint8_t> packet) {
    BusEvents events;
    wire::Handshake handshake = wire::Handshake::Stall;
    {
        std::lock_guard lock(mutex_);
        if (vanished_) return wire::Handshake::Silence;
        // A halted endpoint refuses in the USB engine: the program never sees the packet.
        if (!BulkReady(endpoint) || standard_.Halted(endpoint)) return RefuseBulk(endpoint, false);
        // The endpoint exists, so it does not stall, but it never takes a packet: the host sees
        // NAKs without end.
        if (endpoint == EP_UNUSED_OUT) return wire::Handshake::Nak;
        // BulkReady lets the IN endpoints of the table through as well; they are turned away here.
        if (endpoint != EP_COMMAND_OUT) return RefuseBulk(endpoint, false);

        switch (bridge_.Command(packet, faults_)) {
            case BridgeProgram::Outcome::Accepted:
                handshake = wire::Handshake::Ack;
                break;
            case BridgeProgram::Outcome::Stalled:
                // The program halts the endpoint; it stays so until the host clears the halt.
                standard_.Halt(endpoint);
                handshake = wire::Handshake::Stall;
                break;
            case BridgeProgram::Outcome::Vanished:
                // Detach without a later attach: the device answers nothing until PowerOn clears
                // the flag.
                vanished_ = true;
                events.detach = true;
                handshake = wire::Handshake::Silence;
                break;
        }
    }
    Apply(events);
    return handshake;
}

wire::InResult Receiver::BulkIn(uint8_t endpoint, std::span<uint8_t> packet) {
    std::lock_guard lock(mutex_);
    if (std::optional<wire::InResult> refusal = InRefusal(endpoint)) return *refusal;
    // InRefusal has left two endpoints possible, so what is not a reply is the stream.
    if (endpoint == EP_REPLY_IN) return bridge_.Reply(packet);
    return StreamIn(packet);
}

wire::InRun Receiver::BulkInRun(uint8_t endpoint, std::span<uint8_t> buffer, size_t packet_size) {
    if (endpoint != EP_STREAM_IN) return Device::BulkInRun(endpoint, buffer, packet_size);
    // A transfer of the stream is 77 tokens: one lock, and one look at the clock and the rest of
    // the receiver, for all of them. Nothing else changes while the lock is held, and the clock
    // stands still for a transfer's tokens (on the real clock the run is over in microseconds).
    std::lock_guard lock(mutex_);
    if (std::optional<wire::InResult> refusal = InRefusal(endpoint)) return {0, refusal};
    const uint64_t now_ns = NowNs();
    // A source that has been set replaces stream_ altogether, so the gate is not built, and
    // StreamSent and the chunk faults do not see these bytes.
    if (bridge_.HasStreamSource()) {
        return wire::RunTokens(buffer, packet_size, [&](std::span<uint8_t> packet) {
            return bridge_.Stream(packet, now_ns);
        });
    }
    const StreamGate gate = Gate(now_ns);
    return wire::RunTokens(buffer, packet_size,
                           [&](std::span<uint8_t> packet) { return StreamToken(packet, gate); });
}

// Returns nothing when the token may go on. Silence is tested first, since a device gone from the
// bus cannot stall, and the endpoint test is needed because BulkReady also passes the OUT
// endpoints.
std::optional<wire::InResult> Receiver::InRefusal(uint8_t endpoint) {
    if (vanished_) return wire::InResult{wire::Handshake::Silence, 0, std::nullopt};
    if (!BulkReady(endpoint) || standard_.Halted(endpoint) ||
        (endpoint != EP_REPLY_IN && endpoint != EP_STREAM_IN)) {
        return wire::InResult{RefuseBulk(endpoint, true), 0, std::nullopt};
    }
    return std::nullopt;
}

// Makes the checks itself instead of calling InRefusal, which would log a refusal for what is only
// a question about time. An empty result means that no time can be told.
std::optional<uint64_t> Receiver::InCompleteAt(uint8_t endpoint, size_t bytes) {
    std::lock_guard lock(mutex_);
    if (vanished_ || endpoint != EP_STREAM_IN || !BulkReady(endpoint) ||
        standard_.Halted(endpoint)) {
        return std::nullopt;
    }
    const uint64_t now_ns = NowNs();
    if (bridge_.HasStreamSource()) return bridge_.StreamCompleteAt(bytes, now_ns);
    return stream_.CompleteAt(bytes, Gate(now_ns));
}

// The single-token way to the stream: clock and gate are read anew each time, where BulkInRun
// reads them once for the run.
wire::InResult Receiver::StreamIn(std::span<uint8_t> packet) {
    const uint64_t now_ns = NowNs();
    if (bridge_.HasStreamSource()) return bridge_.Stream(packet, now_ns);
    return StreamToken(packet, Gate(now_ns));
}

wire::InResult Receiver::StreamToken(std::span<uint8_t> packet, const StreamGate& gate) {
    wire::InResult result = stream_.In(packet, gate, faults_);
    // A stalled stream stays halted until the host clears it, as a refused command does.
    if (result.handshake == wire::Handshake::Stall) standard_.Halt(EP_STREAM_IN);
    return result;
}

// Gathers what the stream endpoint must know about the rest of the receiver at one moment. What is
// not filled in keeps its default, which reads as a closed gate.
StreamGate Receiver::Gate(uint64_t now_ns) const {
    StreamGate gate;
    gate.now_ns = now_ns;
    gate.bridge_sending = bridge_.Sending();
    gate.output_starts = bridge_.OutputStarts();
    // The count is tested before Demod(0) is touched. While the bridge is not sending, the
    // demodulator is not asked, as the endpoint drops its data on bridge_sending alone.
    if (gate.bridge_sending && front_end_.DemodulatorCount() != 0) {
        const Demodulator& demod = front_end_.Demod(0);
        const OutputState output = demod.Output();
        gate.demod_output = output.enabled;
        gate.pid_filter = output.pid_filter;
        gate.slots = output.slots;
        if (output.enabled) {
            const ReceptionState reception = demod.ReceptionStatus();
            // Without lock the pointer stays null, and the endpoint then NAKs with a time to look
            // again.
            if (reception.locked) gate.locked = reception.signal;
        }
        gate.seed = front_end_.Air().Seed();
    }
    return gate;
}

StreamTally Receiver::StreamSent() const {
    std::lock_guard lock(mutex_);
    return stream_.Sent();
}

// Swaps the plan but not the receiver's counts: the new plan is matched against transfers numbered
// from where they stand, not from one.
void Receiver::SetFaults(FaultPlan plan) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(plan);
}

// Returns a copy, which the caller can read after the lock is gone.
FaultPlan Receiver::Faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

// The version in bytes 3 and 4 lasts until ReleaseCpu accepts an image and writes its own there.
void Receiver::SetStatusBytes(const StatusBytes& status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

StatusBytes Receiver::Status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

BridgeState Receiver::Bridge() const {
    std::lock_guard lock(mutex_);
    return bridge_.State();
}

// The lock keeps the source from changing in the middle of a BulkInRun.
void Receiver::SetStreamSource(StreamSource* source) {
    std::lock_guard lock(mutex_);
    bridge_.SetStreamSource(source);
}

// Copies everything under one lock, so the fields belong to the same moment.
ReceiverState Receiver::State() const {
    std::lock_guard lock(mutex_);
    ReceiverState state;
    state.warm = warm_;
    state.vanished = vanished_;
    state.address = standard_.Address();
    state.configuration = standard_.Configuration();
    state.control_transfers = control_transfers_;
    state.program_starts = program_starts_;
    state.images_rejected = images_rejected_;
    state.last_rejection = last_rejection_;
    state.status = status_;
    state.bridge = bridge_.State();
    return state;
}

// Takes no lock itself, because State, Faults and StreamSent each take mutex_. The parts of the
// text can therefore come from slightly different moments.
std::string Receiver::Describe() const {
    const ReceiverState state = State();
    const FaultPlan faults = Faults();
    const BridgeState& bridge = state.bridge;

    std::string text = "receiver " + Hex(config_.vendor_id, 4) + ":" + Hex(config_.product_id, 4);
    text += config_.serial.empty() ? ", no serial" : ", serial \"" + config_.serial + "\"";
    text += config_.speed == wire::Speed::High ? ", high speed\n" : ", full speed\n";

    if (state.vanished) {
        text += "state: gone from the bus\n";
    } else if (state.warm) {
        text += "state: warm, program version " + Hex(bridge.program_version, 4) + "\n";
    } else {
        text += "state: cold, waiting for a program";
        // Shown while cold once an image has been refused; the reason outlives a power cycle, as
        // PowerOn does not clear it.
        if (state.images_rejected != 0) text += " (last image: " + state.last_rejection + ")";
        text += "\n";
    }
    text += "usb: address " + std::to_string(state.address) + ", configuration " +
            std::to_string(state.configuration) + "\n";
    if (bridge.running) {
        text += std::string("bridge: ") + (bridge.powered ? "powered" : "powered down") +
                ", output " + (bridge.output_on ? "on" : "off") + ", " +
                std::to_string(bridge.commands) + " commands, " + std::to_string(bridge.i2c_reads) +
                " I2C reads, " + std::to_string(bridge.i2c_writes) + " I2C writes, " +
                std::to_string(bridge.i2c_nacks) + " NACKs, " +
                std::to_string(bridge.pause_notices) + " pause notices, " +
                std::to_string(bridge.rejected) + " rejected\n";
    }
    const StreamTally sent = StreamSent();
    // Counts what stream_ has sent, so the line is missing when the data came from a source set by
    // SetStreamSource.
    if (sent.bytes != 0) {
        text += "stream: " + std::to_string(sent.bytes) + " bytes, " +
                std::to_string(sent.ts_packets) + " transport packets sent\n";
    }
    text += "status bytes:";
    for (uint8_t byte : state.status) text += " " + Hex(byte, 2);
    text += "\nI2C chips at:";
    for (uint8_t address : bus_.Addresses()) text += " 0x" + Hex(address, 2);
    text += "\n" + front_end_.Describe();
    text += "faults: " + (faults.Empty() ? std::string("none") : faults.ToString()) + "\n";
    const std::vector<Refusal> refusals = Refusals();
    if (!refusals.empty()) {
        text += "refused: " + std::to_string(refusals.size()) + ", the last " +
                ToString(refusals.back()) + "\n";
    }
    return text;
}

}  // namespace sim
