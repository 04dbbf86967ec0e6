#include "sim/host/sim_host_adapter.h"

#include <string>

#include "platform/sched/sched.h"

namespace sim::host {

namespace {

// The device and its models in one block; the models go first. A run that broke one of
// the device's rules does not end quietly: the breaches are fatal when the device goes.
struct DeviceWithModels {
  DeviceWithModels(device::Family family, uint64_t window_base) : device(family, window_base) {}
  ~DeviceWithModels() {
    const std::string breaches = device.DescribeTeardownBreaches();
    if (!breaches.empty()) sched::Fatal("the driver broke the device's rules:\n%s", breaches.c_str());
  }
  device::SimAdapter device;
  std::shared_ptr<void> models;
};

}  // namespace

SimDeviceSlot::SimDeviceSlot(const SimAdapterOptions& options)
    : family_(options.family), models_(options.device_models) {}

platform::ndis::host::DeviceFactory SimDeviceSlot::Factory() {
  return [this](uint64_t window_base) -> std::shared_ptr<platform::ndis::BusDevice> {
    auto held = std::make_shared<DeviceWithModels>(family_, window_base);
    if (models_) held->models = models_(held->device);
    simDevice_ = &held->device;
    return std::shared_ptr<platform::ndis::BusDevice>(held, &held->device);
  };
}

SimHostAdapter::SimHostAdapter(platform::ndis::host::Driver& driver, const SimAdapterOptions& options)
    : SimDeviceSlot(options), HostAdapter(driver, options, Factory()) {}

}  // namespace sim::host
