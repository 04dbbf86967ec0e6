// The QoS service on a running adapter. The program wraps hmacAlPtSetInformation: every
// internal command the upper MAC sends down is recorded (the oid and its buffer) and then
// goes on to the lower MAC. A test that needs an association with QoS sets the record's
// state as the association would (the association handlers are not part of this tree).
#pragma once

#include <functional>
#include <mutex>

#include "platform/ndis/nbl.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hrx.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace hqos_test {

using namespace hpolicy_test;
using Bytes = std::vector<uint8_t>;

struct Command {
  ULONG oid;
  Bytes buffer;
};
// What the wrapped hmacAlPtSetInformation saw, in order.
// Run once, inside the next cancel of the delayed event, before it is cancelled: a flow
// that races the canceller.
struct Cancels {
  static inline ULONG hookEvent = 0;
  static inline std::function<void()> hook;
};

// The ADDTS requests the timer's steps sent: the TSPEC's first byte and the peer, read
// when sent. The hook runs once, after the first is recorded.
struct AddtsSends {
  static inline std::vector<std::pair<uint8_t, Bytes>> seen;
  static inline std::function<void()> hook;
};
// The current PHY rate the service reads, when set (else the build's own answer).
struct PhyRate {
  static inline bool forced = false;
  static inline ULONG rate = 0;
};
// Run once, before the service lock is next taken while `when` holds.
struct LockTakes {
  static inline std::function<bool()> when;
  static inline std::function<void()> hook;
};
// Run once, on the next ADDTS indication to the host, before it goes out.
struct AddtsIndications {
  static inline std::function<void()> hook;
};

struct Commands {
  static inline std::mutex lock;
  static inline std::vector<Command> seen;
  // Run once, on the next command of the oid, after it is recorded and before it goes on:
  // a flow that races the sender.
  static inline ULONG hookOid = 0;
  static inline std::function<void()> hook;
  // A lower MAC that reports every buffer it took as read (the built one reports none).
  static inline bool reportRead = false;
  static void Clear() {
    std::lock_guard<std::mutex> g(lock);
    seen.clear();
    hook = nullptr;
    reportRead = false;
  }
  static std::vector<Command> Of(ULONG oid) {
    std::lock_guard<std::mutex> g(lock);
    std::vector<Command> out;
    for (const Command& c : seen)
      if (c.oid == oid) out.push_back(c);
    return out;
  }
  // The QoS service's power-save votes (voter 2) of one command: byte 0 of each.
  static std::vector<int> Votes(ULONG oid) {
    std::vector<int> out;
    for (const Command& c : Of(oid))
      if (c.buffer.size() == 8 && c.buffer[4] == kQosPowerVoterIndex) out.push_back(c.buffer[0]);
    return out;
  }
};

inline const UCHAR kAp[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
inline const UCHAR kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
inline const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A native 802.11 data frame to send: the header (to-DS, receiver first), LLC/SNAP, payload.
inline Bytes Frame(const UCHAR* receiver, uint16_t etherType, const Bytes& payload) {
  Bytes f = {0x08, 0x01, 0, 0};
  f.insert(f.end(), receiver, receiver + 6);
  f = f + Bytes{0x02, 0, 0, 0, 0, 0x99} + Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x66} + Bytes{0, 0};
  f = f + Bytes{0xAA, 0xAA, 0x03, 0, 0, 0, uint8_t(etherType >> 8), uint8_t(etherType)};
  return f + payload;
}
inline Bytes Ipv4(uint8_t tos) {
  return {0x45, tos, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0, 1, 0, 2, 0, 8, 0, 0};
}
inline Bytes Ipv6(uint8_t trafficClass) {
  Bytes ip = {uint8_t(0x60 | trafficClass >> 4), uint8_t(trafficClass << 4), 0, 0, 0, 8, 17, 64};
  for (int i = 0; i < 32; i++) ip.push_back(i == 15 || i == 31 ? 1 : 0);
  return ip + Bytes{0, 1, 0, 2, 0, 8, 0, 0};
}

// One frame as the transmit service offers it: its NBL, descriptor and header copy.
struct TxFrame {
  TxFrame(const Bytes& frame, ULONG wmm = 0) : nbl({frame}) {
    NDIS_NET_BUFFER_LIST_8021Q_INFO q{};
    q.WLanTagHeader.WMMInfo = wmm;
    NET_BUFFER_LIST_INFO(nbl.nbl(), Ieee8021QNetBufferListInfo) = q.Value;
    info.size = kTxPacketInfoSize;
    info.tsid = 0x1234;
    info.userPriority = 0x55;
    info.lifetime = 0xFFFFFFFF;
    std::memcpy(info.headerCopy, frame.data(), 24);
    length = 24;
    record = {info.headerCopy, kTxHeaderCopyBytes, &length, nbl.nbl(), &info.refused, &info};
  }
  platform::ndis::TestNbl nbl;
  TxPacketInfo info{};
  ULONG length = 0;
  TxClassifyRecord record{};
  bool Qos() const { return (info.headerCopy[0] & 0x80) != 0; }
  UCHAR Tid() const { return info.headerCopy[24] & 0xF; }
};

class QosTest : public PolicyTest {
 public:
  void Begin(std::function<void(ConfigStore&)> registry = nullptr) {
    Start(registry);
    Commands::Clear();
  }
  QosService* S() { return qosOf(scGetService(c_->upperFp->services, kQosServiceId)); }
  bool Subscribed(ULONG event) {
    for (EventSubscription* s = c_->upperFp->eventManager->subscriptions[event]; s; s = s->next)
      if (s->serviceId == kQosServiceId) return s->enabled != 0;
    return false;
  }
  NDIS_STATUS Call(EventHandler h, ULONG event, const void* data = nullptr, ULONG length = 0) {
    return InFlow([&](FlowContext* flow) {
      MacEvent e{event, 0, const_cast<void*>(data), length, nullptr};
      return h(&S()->head, flow, &e);
    });
  }
  NDIS_STATUS Classify(TxFrame& f) {
    return Call(hqosHandleTxQosClassification, HMAC_EV_TX_QOS_CLASSIFICATION, &f.record, sizeof(f.record));
  }
  // The state an association with QoS leaves (infrastructure unless told otherwise).
  void Associated(ULONG bssType = 1) {
    QosService* s = S();
    s->qosState = kQosStateActive;
    s->qosStyle = kQosStyleWmm;
    s->bssType = bssType;
    std::memcpy(s->apAddress, kAp, 6);
    hqosSubscribeConnectionEvents(s);  // as the attempt to connect did
  }
  void Acm(std::initializer_list<ULONG> acs) {
    for (AcParamRecord& r : S()->acParams) r.aciAifsn = 0;
    for (ULONG ac : acs) S()->acParams[ac].aciAifsn = static_cast<UCHAR>(ac << 5 | kAcParamAcm);
  }
  QosStationRecord* Station(const UCHAR* address) {
    QosStationRecord* sta = nullptr;
    UCHAR isNew = 0;
    EXPECT_EQ(prvFindOrAddSta(S(), S()->staTable, address, &sta, &isNew), NDIS_STATUS_SUCCESS);
    return sta;
  }
};

}  // namespace hqos_test
