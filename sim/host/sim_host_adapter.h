// The NDIS host's adapter on a simulated adapter: the host sees the device only as a
// BusDevice (platform/ndis/miniport.h); this side builds the simulated adapter of the
// chosen chip generation, hangs the models on it and keeps it typed for the tests and
// tools that drive it.
#pragma once

#include <functional>
#include <memory>

#include "platform/ndis/host/host.h"
#include "sim/device/sim_adapter.h"

namespace sim::host {

// The host's options and the simulator's own.
struct SimAdapterOptions : platform::ndis::host::AdapterOptions {
  device::Family family = device::Family::CalvexA;
  // Models that sit on the simulated device (microcode, DMA); what it returns lives as
  // long as the device and goes before it.
  std::function<std::shared_ptr<void>(device::SimAdapter&)> device_models;
};

// Where the device factory leaves the simulated adapter it built. A base of
// SimHostAdapter so that it exists before the host adapter's constructor calls the factory.
class SimDeviceSlot {
 protected:
  explicit SimDeviceSlot(const SimAdapterOptions& options);
  // Builds the simulated adapter and its models for the host, and records it here.
  platform::ndis::host::DeviceFactory Factory();

  device::SimAdapter* simDevice_ = nullptr;

 private:
  device::Family family_;
  std::function<std::shared_ptr<void>(device::SimAdapter&)> models_;
};

// A host adapter over a simulated adapter that it builds (see HostAdapter for the calls).
class SimHostAdapter : private SimDeviceSlot, public platform::ndis::host::HostAdapter {
 public:
  SimHostAdapter(platform::ndis::host::Driver& driver, const SimAdapterOptions& options);

  // The simulated adapter the host adapter sits on; lives as long as this object.
  device::SimAdapter& device() { return *simDevice_; }
};

}  // namespace sim::host
