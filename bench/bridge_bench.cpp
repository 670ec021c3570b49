// Wall-time cost of the bridge road: one I2C read through the driver, the I/O manager, the bus's
// host-controller thread and the simulated bridge, and a whole cold bring-up. Virtual time makes
// the waits free; what is left is the machinery itself.
#include <benchmark/benchmark.h>

#include "bridge/bridge.h"
#include "device/device.h"
#include "platform/ks/ks_internal.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "sim/usb/receiver.h"

namespace {

constexpr USHORT kEeprom = 0xA2;

void BM_BridgeI2cRead(benchmark::State& state) {
    sim::Receiver receiver;  // warm, high speed
    platform::Machine machine;
    machine.LoadDriver(u"vesk", DriverEntry);
    int port = machine.Pnp().Plug(receiver);
    machine.Pnp().Settle();
    PDEVICE_OBJECT fdo = machine.Pnp().StartedDevice(port);
    if (fdo == nullptr) {
        state.SkipWithError("the receiver did not start");
        return;
    }
    PKSDEVICE device = &static_cast<platform::KsDeviceExtension*>(fdo->DeviceExtension)->device;
    const UCHAR address[] = {0x00, 0x10};
    UCHAR reply[2];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            I2cRead(device, address, sizeof(address), reply, sizeof(reply), kEeprom));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BridgeI2cRead);

void BM_ColdBringUp(benchmark::State& state) {
    for (auto _ : state) {
        sim::ReceiverConfig config;
        config.warm = false;
        sim::Receiver receiver(config);
        platform::Machine machine;
        machine.LoadDriver(u"vesk", DriverEntry);
        machine.Pnp().Plug(receiver);
        machine.Pnp().Settle();
        benchmark::DoNotOptimize(machine.ShutDown());
    }
}
BENCHMARK(BM_ColdBringUp)->Unit(benchmark::kMillisecond);

}  // namespace
