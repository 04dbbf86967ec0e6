// Every row of the binding's routing tables, sent through the host, reaches its internal
// OID or its handler: the upper MAC's OID road is wrapped by a recorder (at link time), so
// what arrives there is seen row by row. The first matching row wins; the 0 rows end the
// tables.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/host/sim_host_adapter.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/miniport/ndis60/mp_oid_maps.h"
#include "win_driver/miniport/ndis60/tests/wlanmp6_fixture.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

struct RoutedCall {
  ULONG oid;
  USHORT kind;
  bool operator==(const RoutedCall&) const = default;
};
bool g_recording = false;
std::vector<RoutedCall> g_routed;

// The linker's names for hmacAlMpOidRequestWithPort and its wrapper (the wrap works on
// the mangled symbol).
#define WRAPPED_OID_ROAD "_Z26hmacAlMpOidRequestWithPortP13FlowProcessorPK15OidEventRequest"
NDIS_STATUS realOidRoad(FlowProcessor* fp, const OidEventRequest* r) __asm__("__real_" WRAPPED_OID_ROAD);
NDIS_STATUS recordingOidRoad(FlowProcessor* fp, const OidEventRequest* r) __asm__("__wrap_" WRAPPED_OID_ROAD);
// While recording, the upper road answers every request with success and writes nothing,
// so no diagnostic OID touches driver memory and no request reaches a MAC.
NDIS_STATUS recordingOidRoad(FlowProcessor* fp, const OidEventRequest* r) {
  if (!g_recording) return realOidRoad(fp, r);
  g_routed.push_back({r->oid, r->kind});
  return NDIS_STATUS_SUCCESS;
}

namespace wlanmp6_test {
namespace {

constexpr ULONG kBuffer = 64;

class OidRouteTest : public Wlanmp6Test {
 protected:
  void SetUp() override {
    Wlanmp6Test::SetUp();
    std::string error;
    driver_ = Driver::FromEntry(DriverEntry, &error);
    ASSERT_TRUE(driver_) << error;
    SimAdapterOptions o = Options();
    o.registry = [](ConfigStore& c) { c.SetInt("DiagnosticsEnabled", 1); };
    adapter_ = std::make_unique<SimHostAdapter>(*driver_, o);
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    Settle();
    context_ = static_cast<MiniportAdapterContext*>(adapter_->context());
    g_routed.clear();
    g_recording = true;
  }
  void TearDown() override {
    g_recording = false;
    if (adapter_) adapter_->Halt();
    adapter_.reset();
    if (driver_) driver_->Unload();
    driver_.reset();
    EXPECT_TRUE(Violations().empty()) << Describe(Violations());
    Wlanmp6Test::TearDown();
  }
  // What the upper road received for one request.
  template <typename Send>
  std::vector<RoutedCall> Routed(Send send) {
    g_routed.clear();
    send();
    return g_routed;
  }
  static bool HasEnvelope(ULONG oid) {
    return (oid & 0xFFFFFF00) == 0x10000000 || (oid >> 16) == 0xFF10 || (oid >> 16) == 0xFFA0;
  }
  // A query inside the method OID, as a management tool sends it.
  void PrivateQuery(ULONG oid) { adapter_->PrivateMethod(oid, kOidKindPublicQuery, {}, kBuffer, HasEnvelope(oid)); }
  static USHORT PrivateKind(ULONG oid) { return (oid >> 24) == 0xFF ? kOidKindPrivateQuery : kOidKindPublicQuery; }

  std::unique_ptr<Driver> driver_;
  std::unique_ptr<SimHostAdapter> adapter_;
  MiniportAdapterContext* context_ = nullptr;
};

TEST_F(OidRouteTest, EveryPublicRowReachesItsInternalOid) {
  ULONG rows = 0;
  for (const AdlOidMapRow* row = kAdlPublicOidMap; row->oid; ++row, ++rows) {
    const AdlOidMapRow* first = adlFindOidRow(kAdlPublicOidMap, row->oid);
    const auto calls = Routed([&] { adapter_->Query(row->oid, kBuffer); });
    EXPECT_EQ(calls, (std::vector<RoutedCall>{{first->internalOid, kOidKindPublicQuery}})) << row->name;
  }
  EXPECT_EQ(rows, 100u);
}

TEST_F(OidRouteTest, EveryDiagnosticRowReachesItsInternalOid) {
  ULONG rows = 0;
  for (const AdlSvOidMapRow* row = kAdlSvOidMap; row->oid; ++row, ++rows) {
    const AdlSvOidMapRow* first = adlFindOidRow(kAdlSvOidMap, row->oid);
    const auto calls = Routed([&] { adapter_->Query(row->oid, kBuffer); });
    EXPECT_EQ(calls, (std::vector<RoutedCall>{{first->internalOid, kOidKindPrivateQuery}})) << row->name;
  }
  EXPECT_EQ(rows, 76u);
}

TEST_F(OidRouteTest, EveryPrivateRowReachesItsInternalOid) {
  ULONG rows = 0;
  for (const AdlOidMapRow* row = kAdlPrivateOidMap; row->oid; ++row, ++rows) {
    // A diagnostic OID in this map is served by the diagnostic map.
    ULONG expected = adlFindOidRow(kAdlPrivateOidMap, row->oid)->internalOid;
    if ((row->oid >> 16) == 0xFF40) {
      const AdlSvOidMapRow* sv = adlFindOidRow(kAdlSvOidMap, row->oid);
      expected = sv ? sv->internalOid : 0;
    }
    const auto calls = Routed([&] { PrivateQuery(row->oid); });
    if (expected) {
      EXPECT_EQ(calls, (std::vector<RoutedCall>{{expected, PrivateKind(row->oid)}})) << row->name;
    } else {
      EXPECT_TRUE(calls.empty()) << row->name;
    }
  }
  EXPECT_EQ(rows, 162u);
}

TEST_F(OidRouteTest, EveryLegacyRowReachesItsHandlerOrItsInternalOid) {
  const auto handlerRow = [](ULONG oid) -> const AdlOidHandlerRow* {
    for (const AdlOidHandlerRow* table : {kAdlLegacyHandlerTable1, kAdlLegacyHandlerTable2})
      if (const AdlOidHandlerRow* row = adlFindOidRow(table, oid)) return row;
    return nullptr;
  };
  // A handler row: the request through the host makes the same native requests as the
  // handler called directly with the same request.
  const auto direct = [&](const AdlOidHandlerRow* row) {
    std::vector<UCHAR> buffer(kBuffer, 0);
    ULONG written = 0, needed = 0;
    OidEventRequest r{row->oid, buffer.data(), kBuffer, 0, &written, nullptr, &needed, PrivateKind(row->oid), 0, 1};
    return Routed([&] { row->handler(context_, &r); });
  };
  ULONG handlers = 0;
  for (const AdlOidHandlerRow* table : {kAdlLegacyHandlerTable1, kAdlLegacyHandlerTable2}) {
    for (const AdlOidHandlerRow* row = table; row->oid; ++row) {
      if (!row->handler || handlerRow(row->oid) != row) continue;
      handlers++;
      const auto viaHost = Routed([&] { PrivateQuery(row->oid); });
      EXPECT_EQ(viaHost, direct(row)) << row->name;
    }
  }
  EXPECT_GT(handlers, 0u);

  ULONG rows = 0;
  for (const AdlOidMapRow* row = kAdlLegacyOidMap; row->oid; ++row, ++rows) {
    if (adlFindOidRow(kAdlPrivateOidMap, row->oid)) continue;  // the private map comes first
    const AdlOidHandlerRow* h = handlerRow(row->oid);
    if (h && h->handler) continue;  // served by its handler, above
    const auto calls = Routed([&] { PrivateQuery(row->oid); });
    EXPECT_EQ(calls, (std::vector<RoutedCall>{{adlFindOidRow(kAdlLegacyOidMap, row->oid)->internalOid,
                                               PrivateKind(row->oid)}}))
        << row->name;
  }
  EXPECT_EQ(rows, 62u);
}

}  // namespace
}  // namespace wlanmp6_test
