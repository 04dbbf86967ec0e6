// Block-ack sessions through the host: the stack associated with the helper's AP, made an
// HT WMM AP (the QoS dialect of the WMM tests), and what each end holds of a session: the
// upper session count (ordinal 46), the lower receive service's agreement per TID, the
// AP's sessions and the block-ack actions it heard. The AP's A-MPDUs are aired as one
// reception of the microcode's receiving side.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "platform/kernel/kernel.h"
#include "sim/air/ba_originator.h"
#include "sim/air/sim_ap.h"
#include "sim/ucode/rx_model.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mrx_reorder.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/mtid_context.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace e2e::block_ack {

using sim::air::ApAnswers;
using sim::air::BlockAckAction;
using sim::air::Mac;

inline const Mac kStranger = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x99};
constexpr uint32_t kApDataRate = 0x100 | 7;  // the AP's MPDUs: HT MCS 7
constexpr uint32_t kControlRate = 0x0D;      // block-ack requests: 6 Mbit/s OFDM

// The lower receive service's agreement of one TID with the AP.
struct RxAgreement {
  bool present = false;
  USHORT windowStart = 0;  // sequence number
  USHORT parameterSet = 0;
  ULONG timeoutTicks = 0;
  ULONG timerMs = 0;  // the service's tick
};

// The upper MAC's registry for block ack: QoS, both block-ack kinds, U-APSD; `more` adds
// rows of a test.
inline std::function<void(platform::ndis::ConfigStore&)> Registry(
    std::function<void(platform::ndis::ConfigStore&)> more = {}) {
  return [more](platform::ndis::ConfigStore& r) {
    r.SetInt("TGeEnableBits", 0x17);
    if (more) more(r);
  };
}

// The lower TID context of a TID with the AP.
struct TxContext {
  bool present = false;
  ULONG state = 0;
  UCHAR dialogToken = 0;
  USHORT sequenceControl = 0;
  bool session = false;  // it holds a block-ack resource
};

struct Scene {
  explicit Scene(StackOptions o = {}) : stack(o) {}

  // Associated with the HT WMM AP, the OS's packet filter set: true when it all worked.
  bool Up() {
    if (!stack.ok()) return false;
    stack.ap().UpdateConfig([](sim::air::ApConfig& a) {
      a.ht = 1;
      a.wmm = false;
      a.qos.dialect = sim::air::ApQosDialect::kWmm;
    });
    if (stack.Associate() != NDIS_STATUS_SUCCESS) return false;
    AssociatedStack::Run(200);
    if (QosOf()->qosState != kQosStateActive) return false;
    const ULONG filter = 0x1 | 0x8 | 0x00020000 | 0x00040000;
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &filter, 4);
    return stack.host().Set(0x0001010E, bytes).status == NDIS_STATUS_SUCCESS;
  }

  QosService* QosOf() { return qosOf(scGetService(stack.upper()->services, kQosServiceId)); }
  ULONG Count() { return static_cast<ULONG>(mibOrdTblGet(stack.upper()->mib->ordTable, kQosOrdBlockAckSessions)); }

  RxAgreement Agreement(uint8_t tid) {
    RxAgreement a;
    Mib* mib = stack.lower()->mib;
    MibLockRequest request{};
    request.staTable = mib->staTable;
    imibAquireTblLock(mib, &request, 1, "test");
    void* record = nullptr;
    void* field = nullptr;
    if (mibStaTblGetExact(mib->staTable, AssociatedStack::kBssid.data(), 0, &record) == NDIS_STATUS_SUCCESS &&
        mibStaTblGetFld(mib->staTable, kMmacStaFieldRx, record, &field) == NDIS_STATUS_SUCCESS && field) {
      const RxTidRecord& r = static_cast<StationRxPart*>(field)->tids[tid];
      a.present = r.swpb != nullptr;
      if (r.swpb) a.windowStart = static_cast<USHORT>(r.swpb->windowStart >> 4);
      a.parameterSet = r.baParameterSet;
      a.timeoutTicks = r.timeoutTicks;
    }
    imibReleaseTblLock(mib, &request, 1, "test");
    a.timerMs = mrxOf(scGetService(stack.lower()->services, kMrxServiceId))->qosTimerMs;
    return a;
  }

  TxContext Tid(uint8_t tid) {
    TxContext t;
    Mib* mib = stack.lower()->mib;
    MibLockRequest request{};
    request.staTable = mib->staTable;
    imibAquireTblLock(mib, &request, 1, "test");
    void* record = nullptr;
    void* field = nullptr;
    if (mibStaTblGetExact(mib->staTable, AssociatedStack::kBssid.data(), 0, &record) == NDIS_STATUS_SUCCESS &&
        mibStaTblGetFld(mib->staTable, kMmacStaFieldTx, record, &field) == NDIS_STATUS_SUCCESS && field) {
      const TidContext& c = static_cast<StationTxField*>(field)->tid[tid];
      t.present = true;
      t.state = c.state;
      t.dialogToken = c.dialogToken;
      t.sequenceControl = c.sequenceControl;
      t.session = c.baResource != nullptr;
    }
    imibReleaseTblLock(mib, &request, 1, "test");
    return t;
  }

  // OID_ZWLAN_MMAC_ADDBA through the host for `tid` with the AP ("tlcAutoAggregation" 0):
  // the link-quality service asks the scheduler for the lower originator session.
  NDIS_STATUS StartLowerSession(uint8_t tid) {
    std::vector<uint8_t> addba(12, 0);
    addba[0] = static_cast<uint8_t>(tid << 2);
    std::memcpy(addba.data() + 6, AssociatedStack::kBssid.data(), 6);
    const NDIS_STATUS status = stack.host().PrivateMethod(0xFF000711, kOidKindPrivateSet, addba, 0, false).status;
    AssociatedStack::Run(20);
    return status;
  }
  // OID_ZWLAN_MMAC_INITIATOR_DELBA through the host: the lower session of `tid` ended.
  NDIS_STATUS EndLowerSession(uint8_t tid) {
    std::vector<uint8_t> delba(10, 0);
    delba[1] = static_cast<uint8_t>(tid << 4);
    std::memcpy(delba.data() + 4, AssociatedStack::kBssid.data(), 6);
    const NDIS_STATUS status = stack.host().PrivateMethod(0xFF000712, kOidKindPrivateSet, delba, 0, false).status;
    AssociatedStack::Run(20);
    return status;
  }

  // Agreements the receive service holds, all stations.
  LONG Installed() {
    return InterlockedCompareExchange(&mrxOf(scGetService(stack.lower()->services, kMrxServiceId))->baInstalled, 0, 0);
  }

  // The block-ack actions the AP heard from the station from the `from`-th on.
  std::vector<BlockAckAction> Heard(size_t from = 0) {
    const auto all = stack.ap().BlockAcksHeard();
    return from < all.size() ? std::vector<BlockAckAction>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end())
                             : std::vector<BlockAckAction>{};
  }

  // The AP's MPDUs of `tid` with these sequence numbers as one A-MPDU on the air.
  void Ampdu(uint8_t tid, const std::vector<uint16_t>& sequences, bool retry = false) {
    const sim::air::BaOriginator peer(AssociatedStack::kBssid, stack.own(), tid);
    stack.receiver().Burst(
        [&] {
          for (uint16_t q : sequences) stack.medium().Send(stack.channel(), kApDataRate, peer.Mpdu(q, retry));
        },
        true);
    AssociatedStack::Run(5);
  }
  void Bar(uint8_t tid, uint16_t ssn) {
    const sim::air::BaOriginator peer(AssociatedStack::kBssid, stack.own(), tid);
    stack.medium().Send(stack.channel(), kControlRate, peer.Bar(ssn));
    AssociatedStack::Run(5);
  }

  // The sequence numbers that the AP's MPDUs carried in their payloads (BaOriginator's
  // marking behind LLC/SNAP 0x88B5), as the host received them, from the `from`-th on.
  std::vector<int> Indicated(size_t from = 0) {
    static constexpr uint8_t kMark[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
    std::vector<int> out;
    const auto& receives = stack.host().receives();
    for (size_t i = from; i < receives.size(); i++) {
      const auto& d = receives[i].data;
      const auto at = std::search(d.begin(), d.end(), kMark, kMark + 8);
      if (at == d.end() || d.end() - at < 10) continue;
      out.push_back(at[8] | at[9] << 8);
    }
    return out;
  }

  AssociatedStack stack;
};

}  // namespace e2e::block_ack
