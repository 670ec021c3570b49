// The filter's two pins as a capture graph connects and runs them: the antenna input pin and the
// transport output pin created in the formats the data intersection gives, both walked
// STOP -> ACQUIRE -> PAUSE -> RUN and back in the order a graph gives its filters the states, and
// a downstream allocator's frames kept queued on the output pin while it runs.
//
// Every call goes through the I/O manager: call from a thread of the machine.
//
// Usage:
//
//     PinStream stream(session.Machine());
//     if (std::string error = stream.Create(graph); !error.empty()) ...
//     MapPids(graph, pids, true);                 // before the first run, as a graph does
//     if (std::string error = stream.Start(); !error.empty()) ...
//     while (...) {
//         stream.Wait(until_ns, [&](const PinFrame& frame) {
//             Use(frame.data, frame.discontinuity);
//             return true;                        // give the frame back to the pin
//         });
//     }
//     stream.Stop();
//     stream.Drain([&](const PinFrame& frame) { Use(frame.data, ...); return false; });
//     stream.Close();                             // or let it go out of scope
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "bdamedia.h"
#include "host/graph.h"
#include "platform/io/user_file.h"

namespace vesk::host {

// What one completed frame of the output pin holds.
struct PinFrame {
    std::span<const uint8_t> data;     // the bytes the pin filled (DataUsed); valid during the call
    bool discontinuity = false;        // the pin flagged data lost before this frame
    NTSTATUS status = STATUS_SUCCESS;  // cancelled at a stop, the frame may still hold data
};

// Called with each completed frame that holds data (or completed well). Returns whether the frame
// goes back to the pin.
using PinFrameSink = std::function<bool(const PinFrame&)>;

class PinStream {
  public:
    // A frame holds 210 packets: what one full transfer of the stream endpoint brings.
    static constexpr ULONG kFrameSize = 39'480;
    // Frames kept queued on the output pin: enough that the pin always has one while the caller
    // handles the others.
    static constexpr size_t kFrames = 8;

    explicit PinStream(platform::Machine& machine);
    // Closes the pins; stop them first.
    ~PinStream();
    PinStream(const PinStream&) = delete;
    PinStream& operator=(const PinStream&) = delete;

    // Creates the antenna input pin and the transport output pin, each in its intersected format.
    // Returns an error message, empty on success.
    std::string Create(const Graph& graph);
    // ACQUIRE, PAUSE, the allocator's frames on the output pin, RUN.
    std::string Start();
    // PAUSE, ACQUIRE, STOP. The pin gives back the frames it held; Drain takes them.
    std::string Stop();
    // Waits until `until_ns` on the machine's clock for a completed frame and hands it to `sink`.
    // A frame that completed well goes back to the pin when the sink says so. Returns whether a
    // frame completed.
    bool Wait(uint64_t until_ns, const PinFrameSink& sink);
    // Takes back every frame the pin still holds, cancelling those still out; each that holds data
    // goes to `sink` (its answer is not asked: nothing goes back).
    void Drain(const PinFrameSink& sink);
    // Closes the output pin, then the input pin.
    void Close();

    // The first failure to give the pin a frame while it ran; empty if none.
    const std::string& Error() const { return error_; }

  private:
    struct Frame;
    std::string QueueFrames();
    void Take(const platform::IoCompletionQueue::Completion& completion, const PinFrameSink& sink,
              bool requeue);

    platform::UserFile antenna_;
    platform::UserFile transport_;
    platform::IoCompletionQueue queue_;
    std::unique_ptr<Frame[]> frames_;
    std::string error_;
};

// "setting the pins to RUN failed: STATUS_...".
std::string RequestFailure(const std::string& what, NTSTATUS status);

}  // namespace vesk::host
