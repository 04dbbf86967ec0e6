#include "platform/ndis/host/protocol_host.h"

namespace platform::ndis::host {
struct ProtocolDriver::Impl {
  DRIVER_OBJECT object{};
  NDIS_PROTOCOL_DRIVER_CHARACTERISTICS handlers{};
};
ProtocolDriver::ProtocolDriver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProtocolDriver::~ProtocolDriver() = default;
std::unique_ptr<ProtocolDriver> ProtocolDriver::Load(const std::string&, std::string* error) {
  if (error) *error = "not built yet";
  return nullptr;
}
std::unique_ptr<ProtocolDriver> ProtocolDriver::FromEntry(DRIVER_ENTRY, std::string* error) {
  if (error) *error = "not built yet";
  return nullptr;
}
PDRIVER_OBJECT ProtocolDriver::driver_object() { return &impl_->object; }
const NDIS_PROTOCOL_DRIVER_CHARACTERISTICS& ProtocolDriver::handlers() const { return impl_->handlers; }
std::u16string ProtocolDriver::name() const { return {}; }
NDIS_STATUS ProtocolDriver::Bind(HostAdapter&, const BindOptions&) { return NDIS_STATUS_FAILURE; }
NDIS_STATUS ProtocolDriver::Unbind(HostAdapter&) { return NDIS_STATUS_FAILURE; }
bool ProtocolDriver::Bound(HostAdapter&) const { return false; }
NDIS_STATUS ProtocolDriver::BindsComplete() { return NDIS_STATUS_FAILURE; }
NDIS_STATUS ProtocolDriver::Pause(HostAdapter&) { return NDIS_STATUS_FAILURE; }
NDIS_STATUS ProtocolDriver::Restart(HostAdapter&) { return NDIS_STATUS_FAILURE; }
NDIS_STATUS ProtocolDriver::SetPower(HostAdapter&, NDIS_DEVICE_POWER_STATE) { return NDIS_STATUS_FAILURE; }
NDIS_STATUS ProtocolDriver::PnPEvent(HostAdapter*, NET_PNP_EVENT_CODE, std::vector<uint8_t>) {
  return NDIS_STATUS_FAILURE;
}
size_t ProtocolDriver::OutstandingRequests(HostAdapter&) const { return 0; }
std::vector<ProtocolDriver::SentRequest> ProtocolDriver::sent_requests(HostAdapter&) const { return {}; }
void ProtocolDriver::Unload() {}
}  // namespace platform::ndis::host
