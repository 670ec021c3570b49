// A thread of the machine: counted by the clock as running from before it starts until its body
// returns, so that virtual time cannot move while it works (see clock.h).
//
// Usage:
//
//     platform::MachineThread worker(machine.GetClock(), [&] { SendRequests(); });
//     worker.Join();   // a wait of the machine: time may move while the worker waits too
#pragma once

#include <functional>
#include <thread>

namespace platform {

class Clock;

class MachineThread {
  public:
    MachineThread(Clock& clock, std::function<void()> body);
    // Joins the thread if nobody did.
    ~MachineThread();
    MachineThread(const MachineThread&) = delete;
    MachineThread& operator=(const MachineThread&) = delete;

    // Waits for the body to return, as a wait of the machine when the caller is one of its threads.
    void Join();

  private:
    Clock& clock_;
    bool finished_ = false;  // under the clock's mutex
    std::thread thread_;
};

// Makes the calling (already running) thread one of the machine's for the scope's life.
class MachineThreadScope {
  public:
    explicit MachineThreadScope(Clock& clock);
    ~MachineThreadScope();
    MachineThreadScope(const MachineThreadScope&) = delete;
    MachineThreadScope& operator=(const MachineThreadScope&) = delete;

  private:
    Clock& clock_;
};

}  // namespace platform
