#include "host/pin_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "host/info.h"
#include "platform/ks/ks_user.h"

namespace vesk::host {

namespace {

// Each step of a run goes to the output pin first and then to the input pin, so that the side
// that consumes data is ready before the side that feeds it; a stop goes the other way round,
// feeding side first. This is the order a graph's filters get their state changes in (downstream
// first on the way up, upstream first on the way down), applied to the filter's own two pins.
NTSTATUS Step(const platform::UserFile& antenna, const platform::UserFile& transport, KSSTATE state,
              bool up) {
    const platform::UserFile* order[] = {&transport, &antenna};
    if (!up) std::swap(order[0], order[1]);
    for (const platform::UserFile* pin : order) {
        if (NTSTATUS status = platform::KsSetPinState(*pin, state); !NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

const char* StateName(KSSTATE state) {
    switch (state) {
        case KSSTATE_STOP:
            return "STOP";
        case KSSTATE_ACQUIRE:
            return "ACQUIRE";
        case KSSTATE_PAUSE:
            return "PAUSE";
        case KSSTATE_RUN:
            return "RUN";
    }
    return "?";
}

// The format a pin factory takes, as the data intersection answers for its own ranges (what a
// downstream filter of the same media type offers).
NTSTATUS Intersect(const Graph& graph, const PinFactory& factory, std::vector<uint8_t>* format) {
    // KSP_PIN's tail (the pin factory, a reserved word), then the ranges as a KSMULTIPLE_ITEM.
    std::vector<uint8_t> tail(2 * sizeof(ULONG) + sizeof(KSMULTIPLE_ITEM));
    std::memcpy(tail.data(), &factory.id, sizeof(ULONG));
    for (const std::vector<uint8_t>& range : factory.data_ranges) {
        tail.insert(tail.end(), range.begin(), range.end());
        tail.resize((tail.size() + 7) & ~size_t{7});
    }
    const KSMULTIPLE_ITEM list{static_cast<ULONG>(tail.size() - 2 * sizeof(ULONG)),
                               static_cast<ULONG>(factory.data_ranges.size())};
    std::memcpy(tail.data() + 2 * sizeof(ULONG), &list, sizeof(list));
    return graph.GetSized(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, std::nullopt, tail,
                          format);
}

}  // namespace

std::string RequestFailure(const std::string& what, NTSTATUS status) {
    return what + " failed: " + StatusName(status);
}

// One frame of the downstream allocator: its header and its memory, which stay put while the
// pin holds it.
struct PinStream::Frame {
    KSSTREAM_HEADER header{};
    std::unique_ptr<uint8_t[]> data = std::make_unique<uint8_t[]>(kFrameSize);
    bool queued = false;
};

PinStream::PinStream(platform::Machine& machine)
    : queue_(machine), frames_(std::make_unique<Frame[]>(kFrames)) {}

PinStream::~PinStream() {
    Close();
}

void PinStream::Close() {
    transport_.Close();
    antenna_.Close();
}

std::string PinStream::Create(const Graph& graph) {
    const Topology topology = graph.Enumerate();
    const PinFactory* input = nullptr;
    const PinFactory* output = nullptr;
    for (const PinFactory& factory : topology.pins) {
        if (factory.data_flow == KSPIN_DATAFLOW_IN && input == nullptr) input = &factory;
        if (factory.data_flow == KSPIN_DATAFLOW_OUT && output == nullptr) output = &factory;
    }
    if (input == nullptr || output == nullptr)
        return "the filter has no input and output pin factory";
    for (auto [factory, pin, name] : {std::tuple{input, &antenna_, "antenna input pin"},
                                      std::tuple{output, &transport_, "transport output pin"}}) {
        std::vector<uint8_t> format;
        if (NTSTATUS status = Intersect(graph, *factory, &format); !NT_SUCCESS(status))
            return RequestFailure(std::string("the data intersection of the ") + name, status);
        if (NTSTATUS status = graph.CreatePin(factory->id, format, pin); !NT_SUCCESS(status))
            return RequestFailure(std::string("creating the ") + name, status);
    }
    return {};
}

std::string PinStream::QueueFrames() {
    for (size_t i = 0; i < kFrames; ++i) {
        Frame& frame = frames_[i];
        if (frame.queued) continue;
        frame.header = {};
        frame.header.Size = sizeof(KSSTREAM_HEADER);
        frame.header.FrameExtent = kFrameSize;
        frame.header.Data = frame.data.get();
        frame.queued = true;
        // A refusal still posts its completion; the frame comes back with it.
        const NTSTATUS status = platform::KsReadStream(transport_, &frame.header, queue_, i);
        if (!NT_SUCCESS(status) && status != STATUS_PENDING)
            return RequestFailure("giving the output pin a frame", status);
    }
    return {};
}

std::string PinStream::Start() {
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) {
        if (NTSTATUS status = Step(antenna_, transport_, state, true); !NT_SUCCESS(status))
            return RequestFailure(std::string("setting the pins to ") + StateName(state), status);
    }
    // The allocator's frames are on the pin before it runs, as a graph's are.
    if (std::string error = QueueFrames(); !error.empty()) return error;
    if (NTSTATUS status = Step(antenna_, transport_, KSSTATE_RUN, true); !NT_SUCCESS(status))
        return RequestFailure("setting the pins to RUN", status);
    return {};
}

std::string PinStream::Stop() {
    // A step that fails does not end the stop: both pins are taken on down to STOP, so that
    // neither is closed while it runs. The first failure is the one told.
    std::string error;
    for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) {
        for (const platform::UserFile* pin : {&antenna_, &transport_}) {
            if (NTSTATUS status = platform::KsSetPinState(*pin, state);
                !NT_SUCCESS(status) && error.empty())
                error = RequestFailure(std::string("setting the pins to ") + StateName(state), status);
        }
    }
    return error;
}

void PinStream::Take(const platform::IoCompletionQueue::Completion& completion,
                     const PinFrameSink& sink, bool requeue) {
    Frame& frame = frames_[completion.key];
    frame.queued = false;
    bool give_back = false;
    // A frame cancelled at a stop may still hold data: it is handed on like any other.
    if (NT_SUCCESS(completion.status) || frame.header.DataUsed != 0) {
        const size_t used = std::min<size_t>(frame.header.DataUsed, kFrameSize);
        const PinFrame delivered{
            {frame.data.get(), used},
            (frame.header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0,
            completion.status};
        give_back = sink(delivered);
    }
    // A frame that failed is not given back at once: a pin that refuses frames would refuse it
    // again. It goes back with the next run.
    if (requeue && give_back && NT_SUCCESS(completion.status) && error_.empty()) {
        if (std::string error = QueueFrames(); !error.empty()) error_ = error;
    }
}

bool PinStream::Wait(uint64_t until_ns, const PinFrameSink& sink) {
    std::optional<platform::IoCompletionQueue::Completion> completion = queue_.Next(until_ns);
    if (!completion) return false;
    Take(*completion, sink, true);
    return true;
}

void PinStream::Drain(const PinFrameSink& sink) {
    // The pin gives back the frames it held at STOP; any that are still out are cancelled.
    if (queue_.Outstanding() != 0) transport_.CancelIo();
    while (queue_.Outstanding() != 0) {
        if (auto completion = queue_.Next()) Take(*completion, sink, false);
    }
}

}  // namespace vesk::host
