// wmxlnk linked in (its DriverEntry handed to the host) and bound to the simulated WiMAX
// adapter under a given name, with a handle open on its control device and bound to that
// adapter: the host the benchmark and the fuzz targets run it on.
#pragma once

#include <memory>
#include <string>

#include "platform/kernel/io.h"
#include "platform/ndis/host/protocol_host.h"
#include "platform/sched/sched.h"
#include "sim/wimax/wimax_adapter.h"
#include "wimax/protocol_driver/wmxlnk_driver.h"
#include "wimax/protocol_driver/wmxlnk_internal.h"

namespace wmxlnk_host {

struct BoundStack {
  std::unique_ptr<platform::ndis::host::Driver> miniport;
  std::unique_ptr<sim::wimax::WimaxHostAdapter> adapter;
  std::unique_ptr<platform::ndis::host::ProtocolDriver> wmxlnk;
  FILE_OBJECT* file = nullptr;
  WmxlnkOpenContext* context = nullptr;

  // Brings the host up with the adapter named name; bindsComplete also tells wmxlnk that
  // its binds are complete. False at the first step that fails.
  bool Start(const std::u16string& name, bool bindsComplete) {
    sched::Reset();
    std::string error;
    miniport = platform::ndis::host::Driver::FromEntry(sim::wimax::WimaxMiniportEntry, &error);
    adapter = std::make_unique<sim::wimax::WimaxHostAdapter>(*miniport);
    adapter->Initialize();
    adapter->Restart();
    wmxlnk = platform::ndis::host::ProtocolDriver::FromEntry(DriverEntry, &error);
    if (!wmxlnk) return false;
    platform::ndis::host::BindOptions options;
    options.adapter_name = name;
    if (wmxlnk->Bind(*adapter, options) != NDIS_STATUS_SUCCESS) return false;
    if (bindsComplete) wmxlnk->BindsComplete();
    if (platform::io::OpenFile(WMXLNK_LINK_NAME, &file) != STATUS_SUCCESS) return false;
    ULONG_PTR bytes = 0;
    platform::io::DeviceControl(file, IOCTL_WMXLNK_BIND_ADAPTER, name.data(), name.size() * 2, nullptr, 0, &bytes);
    context = WmxlnkFindAdapterByName(reinterpret_cast<const UCHAR*>(name.data()), name.size() * 2);
    return context != nullptr;
  }

  ~BoundStack() {
    if (context) WmxlnkDerefOpen(context);
    if (file) platform::io::CloseFile(file);
    if (wmxlnk) wmxlnk->Unload();
    adapter.reset();
    if (miniport) miniport->Unload();
  }
};

}  // namespace wmxlnk_host
