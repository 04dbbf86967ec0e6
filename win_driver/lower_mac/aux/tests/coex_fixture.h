// The coexistence service in a lower MAC over the simulated adapter. The system service's
// start-up loads the table and is granted RF_ON; Start() closes that grant and forgets what
// it recorded, so the tests' own requests start from nothing open.
#pragma once

#include <string>
#include <vector>

#include "sim/ucode/coex_model.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/aux/coex.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace coextest {

using sim::ucode::CoexArbiter;

// The view record's fields the tests read.
struct View {
  std::vector<UCHAR> bytes;
  ULONG U32(ULONG at) const { return ULONG(bytes[at]) | ULONG(bytes[at + 1]) << 8 | ULONG(bytes[at + 2]) << 16 |
                                     ULONG(bytes[at + 3]) << 24; }
  UCHAR rfOnState() const { return bytes[kCoexVornStates]; }
  UCHAR scanState() const { return bytes[kCoexVornStates + 2]; }
  UCHAR connectState() const { return bytes[kCoexVornStates + 3]; }
  UCHAR debugState() const { return bytes[kCoexVornStates + 5]; }
  ULONG counter(ULONG kind) const { return U32(kCoexVornCounters + 4 * kind); }
  ULONG ownership() const { return U32(4); }
  ULONG currentMode() const { return U32(16); }
};

class CoexTest : public mmactest::MmacTest {
 public:
  // Lower-MAC events the service posted to its neighbours, in order.
  static std::vector<ULONG>& Posted();

 protected:
  // Builds an adapter (CalvexC unless said) with the registry values, brings it up, closes
  // the start-up's RF_ON and loads the table again.
  void Start(ULONG enabled, ULONG mode = 0, const std::string& forcedVector = "",
             sim::device::Family family = sim::device::Family::CalvexC);

  // One flow of the event (stopping at a failure, whose status it returns), then the
  // time the command queue needs to hand what the flow sent to the model.
  NDIS_STATUS Post(ULONG eventId, const void* data = nullptr, ULONG length = 0) {
    const NDIS_STATUS s = fpStartFlowWithEvent(fp(), eventId, 1, data, length);
    Settle();
    return s;
  }
  void Settle() { Run(kSettleUs); }
  static constexpr uint64_t kSettleUs = 500;
  // The OID entries, then Settle().
  NDIS_STATUS Set(ULONG oid, void* buffer, ULONG length, ULONG* read, ULONG* needed) {
    const NDIS_STATUS s = mmacAlMpSetInformation(fp(), oid, buffer, length, read, needed);
    Settle();
    return s;
  }
  NDIS_STATUS Query(ULONG oid, void* buffer, ULONG length, ULONG* written, ULONG* needed) {
    return mmacAlMpQueryInformation(fp(), oid, buffer, length, written, needed);
  }
  NDIS_STATUS SetMode(ULONG mode) {
    ULONG read = 0, needed = 0;
    return Set(OID_VOKRA_COEX_SYSTEM_MODE, &mode, sizeof(mode), &read, &needed);
  }
  NDIS_STATUS Request(UCHAR code, UCHAR flow = RF_ON_INIT_FLOW) {
    CoexRfRequest r{code, flow};
    return Post(MMAC_EV_COEX_REQUEST_RF_LOCAL, &r, sizeof(r));
  }
  NDIS_STATUS Release(UCHAR code) {
    CoexRfRequest r{code, 0};
    return Post(MMAC_EV_COEX_RELEASE_RF_LOCAL, &r, sizeof(r));
  }
  // The coexistence notification as the DPC's upcall hands it over.
  void Notify(ULONG status, ULONG mask);
  View ReadView();

  sim::ucode::CoexModel& model() { return nic().microcode.commands().Coex(); }
  // Statuses that went up with their code only.
  std::vector<ULONG> UpperCodes() const;
  ULONG CountUpper(ULONG code) const;
  // The payload of the last status of that code.
  std::vector<UCHAR> LastUpperBytes(ULONG code) const;
};

}  // namespace coextest
