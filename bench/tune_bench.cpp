// Wall-time cost of a tune: the complete tune of the driver (channel programming, the lock wait,
// parameter detection, the rate measurement, the settle) against the simulated sky, on virtual
// time. Its virtual time is the floor of its waits; what the wall clock shows is the machinery. For
// scale: one demodulator register read through the whole stack, and a bare cross-thread wake-up
// measured in the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/bridge.h"
#include "demod/demod.h"
#include "device/device.h"
#include "device/device_context.h"
#include "platform/clock/clock.h"
#include "platform/ks/ks_internal.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "sim/sky/sky.h"
#include "sim/usb/receiver.h"

namespace {

// A warm receiver under the default sky, started by the driver.
class StartedReceiver {
  public:
    StartedReceiver() {
        sim::LoadedSky loaded = sim::Sky::Load(sim::Sky::DefaultRegionPath());
        if (!loaded.sky) return;
        sim::ReceiverConfig config;
        config.front_end.sky = std::make_shared<const sim::Sky>(std::move(*loaded.sky));
        receiver_ = std::make_unique<sim::Receiver>(config);
        machine_.LoadDriver(u"vesk", DriverEntry);
        const int port = machine_.Pnp().Plug(*receiver_);
        machine_.Pnp().Settle();
        if (PDEVICE_OBJECT fdo = machine_.Pnp().StartedDevice(port)) {
            device_ = &static_cast<platform::KsDeviceExtension*>(fdo->DeviceExtension)->device;
        }
    }
    PKSDEVICE Device() const { return device_; }
    platform::Machine& Machine() { return machine_; }
    sim::Receiver& Receiver() { return *receiver_; }

  private:
    std::unique_ptr<sim::Receiver> receiver_;  // outlives the machine it is plugged into
    platform::Machine machine_;
    PKSDEVICE device_ = nullptr;
};

void BM_TuneLockingChannel(benchmark::State& state) {
    StartedReceiver rig;
    if (rig.Device() == nullptr) {
        state.SkipWithError("the receiver did not start");
        return;
    }
    DeviceContext* context = GetDeviceContext(rig.Device());
    context->Frequency = 490000;  // kHz: a DVB-T multiplex of the default region
    context->Bandwidth = 8;
    uint64_t virtual_ns = 0;
    uint64_t requests = 0;
    for (auto _ : state) {
        const uint64_t start_ns = rig.Machine().GetClock().NowNs();
        const uint64_t start_commands = rig.Receiver().Bridge().commands;
        TuneSequence(rig.Device());
        virtual_ns += rig.Machine().GetClock().NowNs() - start_ns;
        requests += rig.Receiver().Bridge().commands - start_commands;
    }
    if (context->LastChannel.FftMode != 1) state.SkipWithError("the tune did not lock");
    state.counters["virtual_ms"] = benchmark::Counter(static_cast<double>(virtual_ns) / 1e6,
                                                      benchmark::Counter::kAvgIterations);
    state.counters["bridge_requests"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TuneLockingChannel)->Unit(benchmark::kMillisecond);

void BM_DemodRegisterRead(benchmark::State& state) {
    StartedReceiver rig;
    if (rig.Device() == nullptr) {
        state.SkipWithError("the receiver did not start");
        return;
    }
    const USHORT address = GetDeviceContext(rig.Device())->DemodAddress[0];
    USHORT value = 0;
    for (auto _ : state) {
        ReadDemodRegister(rig.Device(), 0x01FD, &value, address);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DemodRegisterRead)->Unit(benchmark::kMicrosecond);

// The floor of any request that crosses to the host controller's thread and back: one wake-up
// there and one back, with nothing done in between.
void BM_CrossThreadWakeUp(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t asked = 0;
    uint64_t answered = 0;
    bool stop = false;
    std::thread peer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return stop || asked != answered; });
            if (stop) return;
            answered = asked;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        ++asked;
        cv.notify_all();
        cv.wait(lock, [&] { return answered == asked; });
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    cv.notify_all();
    peer.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CrossThreadWakeUp)->Unit(benchmark::kMicrosecond);

}  // namespace
