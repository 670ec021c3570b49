// A pin's run state and its queue of frames as a graph and a minidriver meet them: a test
// minidriver of one output pin (recording its SetDeviceState steps, framing of its own) and one
// input pin (no SetDeviceState), driven through the user side of the I/O manager (KsSetPinState,
// KsReadStream and a completion queue) while the test fills frames through the stream-pointer
// calls, as a minidriver's USB completions do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ks.h"
#include "platform/clock/clock.h"
#include "platform/clock/machine_thread.h"
#include "platform/io/user_file.h"
#include "platform/kernel/verifier.h"
#include "platform/ks/ks_user.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/registry/device_interfaces.h"
#include "sim/usb/receiver.h"

namespace {

// The filter descriptor registers under this category, and SetUp finds the device by asking for
// the enabled interfaces of the same GUID, so both have to use this one constant.
constexpr GUID kCategory = {0x4B5A0101, 0x0001, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kReference = {0x4B5A0102, 0x0002, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kFormat = {0x4B5A0103, 0x0003, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
// Pin ids are indexes into kPins: 0 is its first entry and 1 its second. Reordering that table
// means changing these two with it.
constexpr ULONG kOutputPin = 0;
constexpr ULONG kInputPin = 1;
constexpr ULONG kFrame = 100;  // bytes of each test frame

using Step = std::pair<KSSTATE, KSSTATE>;  // to, from

// What the dispatch routines record and what they are told to do. The fixture owns it and the
// routines reach it through g_seen.
struct Seen {
    // Set by OutputCreate and nulled by OutputClose, so it is non-null just while the output pin
    // is open. Tests use it as the kernel-side handle for the stream-pointer calls.
    PKSPIN output = nullptr;
    std::vector<Step> steps;
    std::optional<KSSTATE> refuse;  // the step into this state is refused
    int output_closes = 0;
};
// The dispatch routines are plain functions with no context argument, so they find the running
// test's record here. It has to be set before a pin opens and stay set until the last pin has
// closed, since create and close both write through it.
Seen* g_seen = nullptr;

NTSTATUS OutputCreate(PKSPIN pin, PIRP) {
    g_seen->output = pin;
    return STATUS_SUCCESS;
}

NTSTATUS OutputClose(PKSPIN, PIRP) {
    g_seen->output = nullptr;
    ++g_seen->output_closes;
    return STATUS_SUCCESS;
}

NTSTATUS OutputSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
    // The class holds the filter's control mutex and runs at PASSIVE_LEVEL, as AVStream does.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The pin still shows the old state while the routine runs; the new one is stored only after
    // the step has succeeded.
    EXPECT_EQ(pin->DeviceState, from);
    // Recorded before the verdict, so a refused step shows up in steps too.
    g_seen->steps.emplace_back(to, from);
    // An empty optional compares unequal to any state, so nothing is refused until a test sets
    // refuse.
    return to == g_seen->refuse ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

// The slots are positional: create, close, then process, reset and set-data-format left null, then
// SetDeviceState. With no process routine the class has nobody to call for data, and the tests
// pull the frames themselves.
const KSPIN_DISPATCH kOutputDispatch = {OutputCreate, OutputClose, nullptr, nullptr, nullptr,
                                        OutputSetDeviceState, nullptr, nullptr, nullptr, nullptr};

// Fields not set here stay zero. Both ranges have the same minimum and maximum with a stepping of
// 0, so they admit exactly one frame size.
KSALLOCATOR_FRAMING_EX OutputFraming() {
    KSALLOCATOR_FRAMING_EX framing{};
    framing.CountItems = 1;
    framing.PinWeight = 7;
    framing.FramingItem[0].MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED;
    framing.FramingItem[0].Flags = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY;
    framing.FramingItem[0].Frames = 20;
    framing.FramingItem[0].PhysicalRange = {39'480, 39'480, 0};
    framing.FramingItem[0].FramingRange.Range = {39'480, 39'480, 0};
    return framing;
}
// The pin descriptor holds this object's address, not a copy, and the framing test compares a
// property's answer with it byte for byte.
const KSALLOCATOR_FRAMING_EX kFraming = OutputFraming();

// KSDATARANGE and KSDATAFORMAT are the same structure, which lets OpenPin use a copy of this range
// as the connection format.
KSDATARANGE MakeRange() {
    KSDATARANGE range{};
    range.FormatSize = sizeof(KSDATARANGE);
    range.MajorFormat = KSDATAFORMAT_TYPE_STREAM;
    range.SubFormat = kFormat;
    range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return range;
}
// Not const, because the descriptor's table holds PKSDATARANGE, a pointer to a mutable range.
KSDATARANGE kRange = MakeRange();
const PKSDATARANGE kRanges[] = {&kRange};

// Both dispatch and framing may be null: such a pin has no callbacks, or no allocator framing to
// report. The input pin is built that way.
KSPIN_DESCRIPTOR_EX PinDescriptor(const KSPIN_DISPATCH* dispatch, KSPIN_DATAFLOW flow,
                                  const KSALLOCATOR_FRAMING_EX* framing) {
    KSPIN_DESCRIPTOR_EX pin{};
    pin.Dispatch = dispatch;
    // Has to agree with the number of entries in kRanges.
    pin.PinDescriptor.DataRangesCount = 1;
    pin.PinDescriptor.DataRanges = kRanges;
    pin.PinDescriptor.DataFlow = flow;
    pin.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
    // One instance at a time: the output pin has to be closed before it can be opened again, as
    // the cancel, cleanup and stop test does.
    pin.InstancesPossible = 1;
    pin.AllocatorFraming = framing;
    return pin;
}
// The descriptors refer to one another by address (filter to pins, pins to ranges and framing), so
// they live at namespace scope and outlast any driver that was given them.
const KSPIN_DESCRIPTOR_EX kPins[] = {
    PinDescriptor(&kOutputDispatch, KSPIN_DATAFLOW_OUT, &kFraming),
    PinDescriptor(nullptr, KSPIN_DATAFLOW_IN, nullptr),
};

KSFILTER_DESCRIPTOR FilterDescriptor() {
    KSFILTER_DESCRIPTOR filter{};
    filter.Version = KSFILTER_DESCRIPTOR_VERSION;
    filter.ReferenceGuid = &kReference;
    filter.PinDescriptorsCount = RTL_NUMBER_OF(kPins);
    // The stride from one pin descriptor to the next. It has to be the size of the extended
    // structure, or the class would read the second pin from the wrong place.
    filter.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
    filter.PinDescriptors = kPins;
    filter.CategoriesCount = 1;
    filter.Categories = &kCategory;
    return filter;
}
const KSFILTER_DESCRIPTOR kFilter = FilterDescriptor();

// Creates the filter factory by hand when the device starts. The category's interface comes with
// the factory, so there is nothing to open before this has run, and a failure here fails the
// start.
NTSTATUS Start(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
    PKSFILTERFACTORY factory = nullptr;
    return KsCreateFilterFactory(device->FunctionalDeviceObject, &kFilter, nullptr, nullptr, 0,
                                 nullptr, nullptr, &factory);
}

const KSDEVICE_DISPATCH kDeviceDispatch = {nullptr, Start};
// Lists no filter descriptors (count 0, null table), because Start adds the one filter itself.
const KSDEVICE_DESCRIPTOR kDevice = {&kDeviceDispatch, 0, nullptr, 0, 0};

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    return KsInitializeDriver(driver, path, &kDevice);
}

// One frame of a graph's: its header and its bytes.
struct Frame {
    // header.Data points into the heap buffer of bytes. Moving a Frame hands that buffer over and
    // the pointer stays right; copying one would leave the copy's header pointing at the source's
    // buffer.
    explicit Frame(ULONG extent = kFrame) : bytes(extent) {
        header.Size = sizeof(header);
        header.FrameExtent = extent;
        header.Data = bytes.empty() ? nullptr : bytes.data();
        header.DataUsed = 0xDEAD;  // the class starts every frame empty
    }
    KSSTREAM_HEADER header{};
    std::vector<uint8_t> bytes;
};

// One thread plays both sides in most tests: it queues reads through pin_ and queue_ as an
// application, then fills them through seen_.output as the minidriver. Reads have to be back and
// their completions taken by the end of a test, or TearDown reports them.
class KsStream : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes first because opening the pin further down runs OutputCreate, which writes through
        // g_seen.
        g_seen = &seen_;
        sim::ReceiverConfig config;
        config.warm = true;
        receiver_ = std::make_unique<sim::Receiver>(config);
        ASSERT_EQ(machine_.LoadDriver(u"ksstream", Entry), STATUS_SUCCESS);
        machine_.Pnp().Plug(*receiver_);
        // The plug has to be worked through before the lookup: the interface exists only after
        // Start has created the factory.
        machine_.Pnp().Settle();
        auto links = platform::EnabledDeviceInterfaces(machine_, kCategory);
        ASSERT_EQ(links.size(), 1u);
        ASSERT_EQ(platform::UserFile::Open(machine_, links[0], &filter_), STATUS_SUCCESS);
        ASSERT_EQ(OpenPin(kOutputPin, &pin_), STATUS_SUCCESS);
        ASSERT_NE(seen_.output, nullptr);
    }
    // The pin closes before the filter it was opened on. An outstanding count of 0 means that each
    // read's completion was taken by the test, and the list from ShutDown has to be empty. g_seen
    // is cleared last because closing the pin still runs OutputClose.
    void TearDown() override {
        pin_.Close();
        filter_.Close();
        EXPECT_EQ(queue_.Outstanding(), 0u);
        EXPECT_EQ(machine_.ShutDown(), std::vector<std::string>{});
        g_seen = nullptr;
    }

    NTSTATUS OpenPin(ULONG id, platform::UserFile* pin) {
        // Zeroed ids inside the standard sets select plain streaming over the standard medium, and
        // a null PinToHandle leaves the pin unconnected to another pin, so the application itself
        // reads from it.
        KSPIN_CONNECT connect{};
        connect.Interface.Set = KSINTERFACESETID_Standard;
        connect.Medium.Set = KSMEDIUMSETID_Standard;
        connect.PinId = id;
        KSDATAFORMAT format = kRange;
        return platform::KsCreatePin(filter_, connect, &format, sizeof(format), pin);
    }

    KSSTATE State() {
        KSSTATE state = KSSTATE_STOP;
        EXPECT_EQ(platform::KsGetPinState(pin_, &state), STATUS_SUCCESS);
        return state;
    }

    // Queues frames, one read each, keys 0, 1, ...
    void Queue(std::vector<Frame>& frames) {
        // The key is the frame's index, so a completion's key leads back to its frame. The class
        // works on the caller's header in place, so the vector must not be resized or destroyed
        // until the reads are back.
        for (size_t i = 0; i < frames.size(); ++i)
            ASSERT_EQ(platform::KsReadStream(pin_, &frames[i].header, queue_, i), STATUS_PENDING);
    }

    // Writes `count` bytes of `value` at the leading edge and advances it.
    NTSTATUS Fill(ULONG count, uint8_t value, bool eject) {
        // The edge comes back null when no frame is queued or when the front one is already
        // locked. Both are failures here, so a test that expects null asks for the pointer
        // directly.
        PKSSTREAM_POINTER pointer =
            KsPinGetLeadingEdgeStreamPointer(seen_.output, KSSTREAM_POINTER_STATE_LOCKED);
        EXPECT_NE(pointer, nullptr);
        if (pointer == nullptr) return STATUS_NOT_FOUND;
        // The write is capped at the room left, while the advance below gets the uncapped count,
        // so a count that is too large can be refused without overrunning the buffer.
        std::memset(pointer->OffsetOut.Data, value,
                    std::min(count, pointer->OffsetOut.Remaining));
        // The 0 is the input side's count, which an output pin does not use. With eject the frame
        // completes even if it has room left; without it, only when its space is used up.
        return KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, count, eject ? TRUE : FALSE);
    }

    // The completions there are now (none is waited for: the clock may not move).
    std::vector<platform::IoCompletionQueue::Completion> Completions() {
        std::vector<platform::IoCompletionQueue::Completion> all;
        const uint64_t now = machine_.GetClock().NowNs();
        while (auto completion = queue_.Next(now)) all.push_back(*completion);
        return all;
    }

    std::vector<std::string> TakeFindings() {
        // Copied before Clear empties the verifier, so findings a test provoked on purpose do not
        // linger.
        std::vector<std::string> findings = machine_.GetVerifier().Violations();
        machine_.GetVerifier().Clear();
        return findings;
    }

    // Members are destroyed from the bottom up: the queue and the user files go before the machine
    // they belong to, and the record the callbacks write to goes last. queue_ is built from
    // machine_, so it has to be declared after it.
    Seen seen_;
    platform::Machine machine_;
    std::unique_ptr<sim::Receiver> receiver_;
    platform::UserFile filter_;
    platform::UserFile pin_;
    platform::IoCompletionQueue queue_{machine_};
};

// Keeps the order of the completions, so comparing the result checks their order and number as
// well as which reads came back.
std::vector<uint64_t> Keys(const std::vector<platform::IoCompletionQueue::Completion>& all) {
    std::vector<uint64_t> keys;
    for (const auto& completion : all) keys.push_back(completion.key);
    return keys;
}

// ---------------------------------------------------------------------------------------------
// Run states

TEST_F(KsStream, ASetWalksThePinOneStepAtATimeInBothDirections) {
    struct Case {
        KSSTATE from;
        KSSTATE to;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {KSSTATE_STOP,
         KSSTATE_RUN,
         {{KSSTATE_ACQUIRE, KSSTATE_STOP},
          {KSSTATE_PAUSE, KSSTATE_ACQUIRE},
          {KSSTATE_RUN, KSSTATE_PAUSE}}},
        {KSSTATE_RUN, KSSTATE_PAUSE, {{KSSTATE_PAUSE, KSSTATE_RUN}}},
        {KSSTATE_PAUSE,
         KSSTATE_STOP,
         {{KSSTATE_ACQUIRE, KSSTATE_PAUSE}, {KSSTATE_STOP, KSSTATE_ACQUIRE}}},
        {KSSTATE_STOP, KSSTATE_STOP, {}},
        {KSSTATE_ACQUIRE, KSSTATE_RUN, {{KSSTATE_PAUSE, KSSTATE_ACQUIRE}, {KSSTATE_RUN, KSSTATE_PAUSE}}},
    };
    for (const Case& c : cases) {
        // Brings the pin to the starting state whatever the previous case left; the steps this
        // takes are cleared before the walk under test. For STOP to RUN the walk is three calls,
        // for STOP to STOP none.
        ASSERT_EQ(platform::KsSetPinState(pin_, c.from), STATUS_SUCCESS);
        seen_.steps.clear();
        EXPECT_EQ(platform::KsSetPinState(pin_, c.to), STATUS_SUCCESS);
        EXPECT_EQ(seen_.steps, c.steps) << c.from << " -> " << c.to;
        EXPECT_EQ(State(), c.to);
    }
    // KSSTATE_RUN is 3, so 4 is the first value past the enumeration. It goes through the raw
    // property call because KsSetPinState takes a KSSTATE, and the pin has to stay in RUN, where
    // the last case left it.
    ULONG beyond_run = 4;  // no state
    ULONG returned = 0;
    EXPECT_EQ(platform::KsProperty(pin_,
                                   platform::KsRequest(KSPROPSETID_Connection,
                                                       KSPROPERTY_CONNECTION_STATE,
                                                       KSPROPERTY_TYPE_SET),
                                   &beyond_run, sizeof(beyond_run), &returned),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(State(), KSSTATE_RUN);
}

TEST_F(KsStream, ARefusedStepEndsTheWalkWhereThePinGotTo) {
    // STOP to ACQUIRE succeeds and ACQUIRE to PAUSE is refused. The pin stays in ACQUIRE: the step
    // to RUN is not tried and nothing is walked back.
    seen_.refuse = KSSTATE_PAUSE;
    EXPECT_EQ(platform::KsSetPinState(pin_, KSSTATE_RUN), STATUS_DEVICE_BUSY);
    EXPECT_EQ(seen_.steps,
              (std::vector<Step>{{KSSTATE_ACQUIRE, KSSTATE_STOP}, {KSSTATE_PAUSE, KSSTATE_ACQUIRE}}));
    EXPECT_EQ(State(), KSSTATE_ACQUIRE);
}

TEST_F(KsStream, APinWithoutSetDeviceStateJustChangesState) {
    platform::UserFile input;
    ASSERT_EQ(OpenPin(kInputPin, &input), STATUS_SUCCESS);
    EXPECT_EQ(platform::KsSetPinState(input, KSSTATE_RUN), STATUS_SUCCESS);
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(platform::KsGetPinState(input, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_RUN);
    // The output pin's routine must not have been called on the input pin's behalf.
    EXPECT_TRUE(seen_.steps.empty());
}

TEST_F(KsStream, TheConnectionFramingIsTheDescriptorsAndAnswersASizeQuery) {
    const auto request = platform::KsRequest(
        KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, KSPROPERTY_TYPE_GET);
    ULONG returned = 0;
    // No buffer at all: the answer is an overflow status together with the size a caller has to
    // allocate.
    EXPECT_EQ(platform::KsProperty(pin_, request, nullptr, 0, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, sizeof(KSALLOCATOR_FRAMING_EX));
    KSALLOCATOR_FRAMING_EX framing{};
    EXPECT_EQ(platform::KsProperty(pin_, request, &framing, sizeof(framing), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof(framing));
    EXPECT_EQ(std::memcmp(&framing, &kFraming, sizeof(framing)), 0);

    platform::UserFile input;  // no framing of its own
    ASSERT_EQ(OpenPin(kInputPin, &input), STATUS_SUCCESS);
    EXPECT_EQ(platform::KsProperty(input, request, &framing, sizeof(framing), &returned),
              STATUS_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// Reads

TEST_F(KsStream, ABadReadIsRefusedAndQueuesNothing) {
    struct Case {
        const char* what;
        ULONG length;  // bytes of headers given
        // Null when the headers are good and only the length is wrong.
        void (*spoil)(KSSTREAM_HEADER*);
        NTSTATUS status;
    };
    const Case cases[] = {
        {"no header", 0, nullptr, STATUS_INVALID_BUFFER_SIZE},
        {"part of a header", sizeof(KSSTREAM_HEADER) - 8, nullptr, STATUS_INVALID_BUFFER_SIZE},
        {"a header and a half", sizeof(KSSTREAM_HEADER) * 3 / 2, nullptr,
         STATUS_INVALID_BUFFER_SIZE},
        {"a short Size", sizeof(KSSTREAM_HEADER), [](KSSTREAM_HEADER* h) { h->Size = 40; },
         STATUS_INVALID_PARAMETER},
        {"no data for an extent", sizeof(KSSTREAM_HEADER),
         [](KSSTREAM_HEADER* h) { h->Data = nullptr; }, STATUS_INVALID_PARAMETER},
        {"a bad second header", 2 * sizeof(KSSTREAM_HEADER),
         [](KSSTREAM_HEADER* h) { h[1].Size = 0; }, STATUS_INVALID_PARAMETER},
    };
    uint64_t key = 0;
    for (const Case& c : cases) {
        Frame frames[2];
        // One read carries its headers back to back, so they are copied into an array; their Data
        // pointers still lead to the buffers in frames.
        KSSTREAM_HEADER headers[2] = {frames[0].header, frames[1].header};
        if (c.spoil != nullptr) c.spoil(headers);
        // A refused read still posts a completion with the same status, so the queue has to be
        // emptied for each case.
        EXPECT_EQ(pin_.Submit(IOCTL_KS_READ_STREAM, nullptr, 0, headers, c.length, queue_, ++key),
                  c.status)
            << c.what;
        const auto all = Completions();
        ASSERT_EQ(all.size(), 1u) << c.what;
        EXPECT_EQ(all[0].status, c.status) << c.what;
        EXPECT_EQ(KsPinGetLeadingEdgeStreamPointer(seen_.output, KSSTREAM_POINTER_STATE_LOCKED),
                  nullptr)
            << c.what;
    }
    // An input pin takes no reads.
    platform::UserFile input;
    ASSERT_EQ(OpenPin(kInputPin, &input), STATUS_SUCCESS);
    Frame frame;
    EXPECT_EQ(platform::KsReadStream(input, &frame.header, queue_, 99),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Keys(Completions()), std::vector<uint64_t>{99});
}

// The leading edge walks the frames in order; a frame completes when its space is used up or it
// is ejected; an advance past what is left counts nothing.
TEST_F(KsStream, FramesAreFilledInOrderThroughTheLeadingEdge) {
    EXPECT_EQ(KsPinGetLeadingEdgeStreamPointer(seen_.output, KSSTREAM_POINTER_STATE_LOCKED),
              nullptr);
    std::vector<Frame> frames(4);
    Queue(frames);  // frames are taken before the pin runs
    EXPECT_EQ(queue_.Outstanding(), 4u);

    PKSSTREAM_POINTER pointer =
        KsPinGetLeadingEdgeStreamPointer(seen_.output, KSSTREAM_POINTER_STATE_LOCKED);
    ASSERT_NE(pointer, nullptr);
    EXPECT_EQ(pointer->StreamHeader, &frames[0].header);
    // On an output pin, Offset is an alias of OffsetOut.
    EXPECT_EQ(pointer->Offset, &pointer->OffsetOut);
    EXPECT_EQ(pointer->OffsetOut.Data, frames[0].bytes.data());
    EXPECT_EQ(pointer->OffsetOut.Remaining, kFrame);
    // Locked once at a time: a second lock finds none.
    EXPECT_EQ(KsPinGetLeadingEdgeStreamPointer(seen_.output, KSSTREAM_POINTER_STATE_LOCKED),
              nullptr);
    // Refused, but the lock is released all the same: Fill below can take the pointer again, and
    // it starts at byte 0.
    EXPECT_EQ(KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, kFrame + 1, FALSE),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Completions().empty());

    EXPECT_EQ(Fill(30, 0xA1, false), STATUS_SUCCESS);  // part of frame 0, which stays
    pointer = KsPinGetLeadingEdgeStreamPointer(seen_.output, KSSTREAM_POINTER_STATE_LOCKED);
    ASSERT_NE(pointer, nullptr);
    // The position survives an unlock: 30 bytes are in, so the next write starts at byte 30 with
    // 70 left.
    EXPECT_EQ(pointer->OffsetOut.Data, frames[0].bytes.data() + 30);
    EXPECT_EQ(pointer->OffsetOut.Remaining, kFrame - 30);
    KsStreamPointerUnlock(pointer, FALSE);
    EXPECT_TRUE(Completions().empty());

    EXPECT_EQ(Fill(kFrame - 30, 0xA2, false), STATUS_SUCCESS);  // the rest: complete, no eject
    EXPECT_EQ(Fill(40, 0xB1, true), STATUS_SUCCESS);            // frame 1 ejected part-filled
    EXPECT_EQ(Fill(0, 0, true), STATUS_SUCCESS);                // frame 2 ejected empty
    const auto all = Completions();
    EXPECT_EQ(Keys(all), (std::vector<uint64_t>{0, 1, 2}));
    for (const auto& completion : all) {
        EXPECT_EQ(completion.status, STATUS_SUCCESS);
        // Information counts the bytes of headers returned, not of data; the data count is in each
        // header's DataUsed.
        EXPECT_EQ(completion.information, sizeof(KSSTREAM_HEADER));
    }
    EXPECT_EQ(frames[0].header.DataUsed, kFrame);
    // Byte 29 is the last of the first fill and byte 30 the first of the second, so the two met
    // without a gap or an overlap.
    EXPECT_EQ(frames[0].bytes[29], 0xA1);
    EXPECT_EQ(frames[0].bytes[30], 0xA2);
    EXPECT_EQ(frames[1].header.DataUsed, 40u);
    EXPECT_EQ(frames[2].header.DataUsed, 0u);
    // Nothing was written to frame 3, yet its count is 0 and no longer 0xDEAD, so it was reset
    // without waiting for the leading edge to reach it.
    EXPECT_EQ(frames[3].header.DataUsed, 0u);
    EXPECT_EQ(queue_.Outstanding(), 1u);
    // Brings the last read back before frames goes out of scope.
    pin_.CancelIo();
    EXPECT_EQ(Keys(Completions()), std::vector<uint64_t>{3});
}

TEST_F(KsStream, AReadOfSeveralFramesCompletesWhenItsLastFrameIs) {
    Frame frames[2];
    // Both headers travel in one read with a single key, 7, so there is one completion for the two
    // frames.
    KSSTREAM_HEADER headers[2] = {frames[0].header, frames[1].header};
    ASSERT_EQ(pin_.Submit(IOCTL_KS_READ_STREAM, nullptr, 0, headers, sizeof(headers), queue_, 7),
              STATUS_PENDING);
    EXPECT_EQ(Fill(kFrame, 1, false), STATUS_SUCCESS);
    EXPECT_TRUE(Completions().empty());
    EXPECT_EQ(Fill(5, 2, true), STATUS_SUCCESS);
    const auto all = Completions();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].status, STATUS_SUCCESS);
    EXPECT_EQ(all[0].information, sizeof(headers));
    EXPECT_EQ(headers[0].DataUsed, kFrame);
    EXPECT_EQ(headers[1].DataUsed, 5u);
}

// However a queued frame goes back early, one that holds data keeps it (STATUS_SUCCESS), an empty
// one is cancelled.
TEST_F(KsStream, QueuedFramesGoBackOnCancelCleanupAndStop) {
    enum class How { CancelIo, Close, Stop };
    for (How how : {How::CancelIo, How::Close, How::Stop}) {
        SCOPED_TRACE(static_cast<int>(how));
        // The round that closed the pin leaves none, so the next one opens it anew, and
        // OutputCreate records the new pin.
        if (!pin_.IsOpen()) {
            ASSERT_EQ(OpenPin(kOutputPin, &pin_), STATUS_SUCCESS);
        }
        ASSERT_EQ(platform::KsSetPinState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
        std::vector<Frame> frames(2);
        Queue(frames);
        // 30 of 100 bytes: frame 0 holds data but is unfinished, and frame 1 is untouched. That
        // gives one frame of each kind for the three ways back.
        ASSERT_EQ(Fill(30, 0xC0, false), STATUS_SUCCESS);
        if (how == How::CancelIo) pin_.CancelIo();
        if (how == How::Close) pin_.Close();  // waits until its reads are back
        if (how == How::Stop) {
            ASSERT_EQ(platform::KsSetPinState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
        }
        const auto all = Completions();
        ASSERT_EQ(Keys(all), (std::vector<uint64_t>{0, 1}));
        EXPECT_EQ(all[0].status, STATUS_SUCCESS);
        EXPECT_EQ(frames[0].header.DataUsed, 30u);
        EXPECT_EQ(all[1].status, STATUS_CANCELLED);
        EXPECT_EQ(frames[1].header.DataUsed, 0u);
        // Null after the close, when there is no pin left to ask.
        if (seen_.output != nullptr) {
            EXPECT_EQ(KsPinGetLeadingEdgeStreamPointer(seen_.output, KSSTREAM_POINTER_STATE_LOCKED),
                      nullptr);
        }
        if (pin_.IsOpen()) {
            ASSERT_EQ(platform::KsSetPinState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
        }
    }
    // Only the Close round has closed a pin so far; the reopened one closes in TearDown, after
    // this check.
    EXPECT_EQ(seen_.output_closes, 1);
}

// A cancel (or a stop) while the minidriver holds the frame waits for the unlock, and then
// keeps what the minidriver wrote.
TEST_F(KsStream, AFrameCancelledWhileLockedGoesBackAtTheUnlock) {
    struct Case {
        bool stop;     // a stop instead of a cancel
        ULONG filled;  // what the minidriver writes before it unlocks
        NTSTATUS status;
    };
    const Case cases[] = {{false, 10, STATUS_SUCCESS},
                          {false, 0, STATUS_CANCELLED},
                          {true, 10, STATUS_SUCCESS}};
    for (const Case& c : cases) {
        ASSERT_EQ(platform::KsSetPinState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
        std::vector<Frame> frames(2);
        Queue(frames);
        PKSSTREAM_POINTER pointer =
            KsPinGetLeadingEdgeStreamPointer(seen_.output, KSSTREAM_POINTER_STATE_LOCKED);
        ASSERT_NE(pointer, nullptr);
        if (c.stop) {
            // Has to return while the frame is still locked: this same thread holds the lock, so a
            // stop that waited for it would never end.
            ASSERT_EQ(platform::KsSetPinState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
        } else {
            pin_.CancelIo();
        }
        EXPECT_EQ(Keys(Completions()), std::vector<uint64_t>{1});  // the unlocked one at once
        // The pointer stays usable after the cancel. The frame goes back here although it is
        // neither full nor ejected: with 10 bytes it succeeds with DataUsed 10, with none it is
        // cancelled.
        EXPECT_EQ(KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, c.filled, FALSE),
                  STATUS_SUCCESS);
        const auto all = Completions();
        ASSERT_EQ(Keys(all), std::vector<uint64_t>{0});
        EXPECT_EQ(all[0].status, c.status);
        EXPECT_EQ(frames[0].header.DataUsed, c.filled);
        // Returns to STOP so that the next case starts from the same state; after a case that
        // stopped the pin this changes nothing.
        ASSERT_EQ(platform::KsSetPinState(pin_, KSSTATE_STOP), STATUS_SUCCESS);
    }
}

TEST_F(KsStream, MisusedStreamPointersAreFindings) {
    std::vector<Frame> frames(1);
    Queue(frames);
    PKSSTREAM_POINTER pointer =
        KsPinGetLeadingEdgeStreamPointer(seen_.output, KSSTREAM_POINTER_STATE_LOCKED);
    ASSERT_NE(pointer, nullptr);
    KsStreamPointerUnlock(pointer, FALSE);
    EXPECT_TRUE(TakeFindings().empty());
    // The pointer was released just above, so this unlock and the advance after it are both
    // misuse. Each leaves one finding, and the advance must not complete the frame even though it
    // asks for an eject.
    KsStreamPointerUnlock(pointer, FALSE);
    EXPECT_EQ(KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, 1, TRUE),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TakeFindings(),
              (std::vector<std::string>{
                  "KsStreamPointerUnlock of a pointer that is not locked",
                  "KsStreamPointerAdvanceOffsetsAndUnlock of a pointer that is not locked"}));
    EXPECT_EQ(frames[0].header.DataUsed, 0u);  // nothing counted
    pin_.CancelIo();
    EXPECT_EQ(Keys(Completions()), std::vector<uint64_t>{0});
}

// ---------------------------------------------------------------------------------------------
// The completion queue and the clock

TEST_F(KsStream, CompletionsComeInTheOrderTheyHappenedAndNextKeepsItsDeadline) {
    platform::Clock& clock = machine_.GetClock();
    const uint64_t start = clock.NowNs();
    // Nothing is queued, so the wait can only time out; 2'000'000 ns is 2 ms of the machine's
    // clock.
    EXPECT_FALSE(queue_.Next(start + 2'000'000).has_value());
    EXPECT_EQ(clock.NowNs(), start + 2'000'000);  // the wait ran to its deadline and no further

    std::vector<Frame> frames(1);
    Queue(frames);  // key 0, pending
    // A request the driver completes inside the call posts its completion all the same.
    KSSTATE state = KSSTATE_RUN;
    const auto request = platform::KsRequest(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                             KSPROPERTY_TYPE_GET);
    EXPECT_EQ(pin_.Submit(IOCTL_KS_PROPERTY, request.data(), static_cast<ULONG>(request.size()),
                          &state, sizeof(state), queue_, 5),
              STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_STOP);
    // A request that has completed still counts until its completion is taken from the queue: one
    // is pending and one is done.
    EXPECT_EQ(queue_.Outstanding(), 2u);
    ASSERT_EQ(Fill(kFrame, 0, false), STATUS_SUCCESS);
    // Key 5 was submitted after key 0 but completed first, inside its own Submit, so it comes out
    // first.
    EXPECT_EQ(Keys(Completions()), (std::vector<uint64_t>{5, 0}));
    EXPECT_EQ(queue_.Outstanding(), 0u);
}

// The host controller, a graph thread waiting in Next and the main thread waiting for both: time
// moves only when all of them wait, and then exactly to the next deadline.
TEST_F(KsStream, TimeMovesRightWithACompletionThreadAGraphThreadAndTheMainThreadAllWaiting) {
    platform::Clock& clock = machine_.GetClock();
    const uint64_t start = clock.NowNs();
    std::vector<Frame> frames(1);
    Queue(frames);
    uint64_t timed_out_at = 0;
    uint64_t completed_at = 0;
    std::optional<platform::IoCompletionQueue::Completion> completion;
    platform::MachineThread graph(clock, [&] {
        // The frame arrives only at 5 ms, so this wait gives up at 2 ms. The next one has no
        // deadline and ends with the completion.
        if (!queue_.Next(start + 2'000'000)) timed_out_at = clock.NowNs();
        completion = queue_.Next();
        completed_at = clock.NowNs();
    });
    platform::MachineThread completions(clock, [&] {
        // Never signalled, so waiting on it is simply a sleep until the timeout.
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER five_ms;
        // Negative means relative, in units of 100 ns: 50'000 of them are 5 ms.
        five_ms.QuadPart = -50'000;
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &five_ms);
        KIRQL irql;
        // Raised only after the wait, since a thread must not block at DISPATCH_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);  // as a USB completion runs
        EXPECT_EQ(Fill(kFrame, 0x47, false), STATUS_SUCCESS);
        KeLowerIrql(irql);
    });
    // Both threads write to this function's locals, so the results may be read only after the
    // joins.
    graph.Join();
    completions.Join();
    EXPECT_EQ(timed_out_at, start + 2'000'000);
    EXPECT_EQ(completed_at, start + 5'000'000);
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(completion->status, STATUS_SUCCESS);
    EXPECT_EQ(frames[0].header.DataUsed, kFrame);
}

// Frames filled at DISPATCH_LEVEL on another thread while the application cancels: every read
// comes back exactly once, with data or cancelled, and nothing is left locked or leaked.
TEST_F(KsStream, CompletionsRacingCancelIoLeaveEveryReadAccountedFor) {
    constexpr int kRounds = 200;
    constexpr size_t kDepth = 8;
    ASSERT_EQ(platform::KsSetPinState(pin_, KSSTATE_RUN), STATUS_SUCCESS);
    std::atomic<bool> done{false};
    platform::Clock& clock = machine_.GetClock();
    platform::MachineThread filler(clock, [&] {
        // Read once; the pin stays open until the filler has been joined.
        PKSPIN pin = seen_.output;
        while (!done.load()) {
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            // Null is normal here: the loop spins through the moments when no frame is queued.
            if (PKSSTREAM_POINTER pointer =
                    KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED)) {
                // At 60 bytes a turn a 100-byte frame takes two, 60 and then 40, so a cancel can
                // also land on one that is part-filled.
                const ULONG n = std::min<ULONG>(pointer->OffsetOut.Remaining, 60);
                std::memset(pointer->OffsetOut.Data, 0x5A, n);
                EXPECT_EQ(KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, n, FALSE),
                          STATUS_SUCCESS);
            }
            KeLowerIrql(irql);
        }
    });
    std::vector<Frame> frames(kDepth);
    size_t with_data = 0;
    size_t cancelled = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < kDepth; ++i) {
            // Safe to replace, because the previous round took back all eight reads. The fresh
            // header also restores the 0xDEAD marker, so a count checked below belongs to this
            // round.
            frames[i] = Frame();
            ASSERT_EQ(platform::KsReadStream(pin_, &frames[i].header, queue_, i), STATUS_PENDING);
        }
        // Once the filler is at work on this round's frames, cancel the rest under it.
        std::vector<bool> seen(kDepth, false);
        for (size_t i = 0; i < kDepth; ++i) {
            // The first completion is awaited before the cancel, so only the filler can have
            // caused it. From then on the cancel and the filler compete for the other seven.
            if (i == 1) pin_.CancelIo();
            auto completion = queue_.Next();
            ASSERT_TRUE(completion.has_value());
            ASSERT_LT(completion->key, kDepth);
            EXPECT_FALSE(seen[completion->key]);
            seen[completion->key] = true;
            // Read only once the frame's completion is in hand; before that the filler may still
            // be changing it.
            const ULONG used = frames[completion->key].header.DataUsed;
            if (completion->status == STATUS_SUCCESS) {
                EXPECT_GT(used, 0u);
                ++with_data;
            } else {
                EXPECT_EQ(completion->status, STATUS_CANCELLED);
                EXPECT_EQ(used, 0u);
                ++cancelled;
            }
        }
    }
    done = true;
    // Joined before the test ends, because the filler uses the pin that TearDown closes.
    filler.Join();
    EXPECT_EQ(with_data + cancelled, kRounds * kDepth);
    // The completion awaited before each round's cancel carries data, so 200 rounds give at least
    // 200 of the 1600 reads with data.
    EXPECT_GE(with_data, static_cast<size_t>(kRounds));
}

}  // namespace
