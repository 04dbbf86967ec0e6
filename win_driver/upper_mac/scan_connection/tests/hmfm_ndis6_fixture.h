// The management-frame service in the whole driver over the simulated adapter, on the
// virtual clock; frames come from the simulated access points' own encoders and enter
// through HMAC_EV_RX_MGMT_FRAME as the receive service will hand them over.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sim/air/sim_ap.h"
#include "sim/host/sim_host_adapter.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/miniport/ndis60/tests/wlanmp6_fixture.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"
#include "win_driver/upper_mac/scan_connection/hmfm_internal.h"

namespace hmfm_test {

using namespace wlanmp6_test;

// Events the service posts, recorded in order with a copy of their data.
struct Posted {
  ULONG id;
  std::vector<uint8_t> data;
};

class HmfmTest : public Wlanmp6Test {
 public:
  static inline std::vector<Posted> posted;
  static constexpr ULONG kRecorderService = 20;  // a placeholder row's id

  void SetUp() override;
  void TearDown() override;
  void Start(std::function<void(ConfigStore&)> registry = nullptr);
  FlowProcessor* Fp() { return c_->upperFp; }
  Mib* Upper() { return c_->upperFp->mib; }
  HmfmService* Service() { return hmfmOf(scGetService(c_->upperFp->services, kHmfmServiceId)); }
  void Record(ULONG eventId);
  std::vector<ULONG> PostedIds() const;
  // A received frame through the service's receive dispatch; the handler's status.
  NDIS_STATUS Rx(std::vector<uint8_t> frame, UCHAR channel = 6, bool band24 = true, UCHAR signal = 50);
  // The description of a key, copied under the table's locker; false when absent.
  bool Entry(const MibBssKey& key, BssDescription* out);
  static MibBssKey Key(const uint8_t bssid[6], const std::vector<uint8_t>& ssid, ULONG band = 0);
  ULONG Count();
  // Every element list node of every entry points into that entry's stored bodies, and
  // no list holds more than 25.
  bool NodesInsideBodies();
  // The ordinal the visibility filter reads (the policy's).
  void SetOrdinal(ULONG ordinal, ULONG value) { mibOrdTblSet(Upper()->ordTable, ordinal, value); }
  // Runs an OID event of the upper MAC in a flow of its own.
  NDIS_STATUS Oid(ULONG eventId, OidEventRequest* r);

  std::unique_ptr<Driver> driver_;
  std::unique_ptr<SimHostAdapter> adapter_;
  MiniportAdapterContext* c_ = nullptr;
  std::vector<std::vector<uint8_t>> frames_;  // kept alive for the flows
};

}  // namespace hmfm_test
