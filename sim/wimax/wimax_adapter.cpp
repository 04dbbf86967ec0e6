#include "sim/wimax/wimax_adapter.h"

namespace sim::wimax {
struct WimaxModel::Impl {};
void WimaxModel::SetQuery(NDIS_OID, const OidAnswer&) {}
void WimaxModel::SetSet(NDIS_OID, const OidAnswer&) {}
void WimaxModel::SetMethod(NDIS_OID, ULONG, const OidAnswer&) {}
void WimaxModel::SetPrivate(uint32_t, const OidAnswer&) {}
void WimaxModel::SetPrivateDefault(const OidAnswer&) {}
void WimaxModel::Clear() {}
std::vector<ReceivedRequest> WimaxModel::requests() const { return {}; }
size_t WimaxModel::pending_requests() const { return 0; }
void WimaxModel::Indicate(NDIS_STATUS, const std::vector<uint8_t>&, uint64_t, NDIS_PORT_NUMBER) {}
void WimaxModel::IndicateRaw(NDIS_OBJECT_HEADER, NDIS_STATUS, const std::vector<uint8_t>&, bool, uint64_t) {}
uint64_t WimaxModel::indications() const { return 0; }
NTSTATUS WimaxMiniportEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_NOT_IMPLEMENTED; }
namespace {
struct NullDevice : platform::ndis::BusDevice {
  ULONG ConfigRead(ULONG, void*, ULONG) override { return 0; }
  ULONG ConfigWrite(ULONG, const void*, ULONG) override { return 0; }
  ULONG RegisterRead(ULONG) override { return 0; }
  void RegisterWrite(ULONG, ULONG) override {}
  uint64_t WindowBase() const override { return 0; }
  ULONG WindowLength() const override { return 0; }
  bool LineAsserted() override { return false; }
  void SetMessageSignalled(bool) override {}
};
}  // namespace
WimaxHostAdapter::WimaxHostAdapter(platform::ndis::host::Driver& driver, const platform::ndis::host::AdapterOptions& options)
    : HostAdapter(driver, options, [](uint64_t) { return std::make_shared<NullDevice>(); }) {}
}  // namespace sim::wimax
