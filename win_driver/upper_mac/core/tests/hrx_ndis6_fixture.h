// The upper receive road through the host: received packets injected where the lower MAC
// hands them up, with the lower MAC's part (the done word, the returns) recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/host/sim_host_adapter.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/miniport/ndis60/tests/wlanmp6_fixture.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hrx.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

namespace wlanmp6_test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline const Mac kBssid{0x02, 0xAA, 0xAA, 0xAA, 0xAA, 0x01};
inline const Mac kStation{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const Mac kPeer{0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
inline const Mac kGroup{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// An 802.11 frame: frame control, duration, three addresses, sequence control, an optional
// QoS control, then the body.
inline Bytes Frame(uint8_t fc0, uint8_t fc1, const Mac& a1, const Mac& a2, const Mac& a3, const Bytes& body,
                   int qos = -1) {
  Bytes f{fc0, fc1, 0, 0};
  f.insert(f.end(), a1.begin(), a1.end());
  f.insert(f.end(), a2.begin(), a2.end());
  f.insert(f.end(), a3.begin(), a3.end());
  f.push_back(0x10);
  f.push_back(0x00);
  if (qos >= 0) {
    f.push_back(static_cast<uint8_t>(qos));
    f.push_back(0);
  }
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
inline Bytes Llc(size_t payload, uint8_t fill = 0x5A) {
  Bytes b{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
  b.resize(8 + payload, fill);
  return b;
}
// One A-MSDU subframe: DA, SA, big-endian length, body (an LLC first), padding to 4.
inline Bytes Subframe(const Mac& da, const Mac& sa, size_t body, bool pad = true, int claimed = -1) {
  Bytes s(da.begin(), da.end());
  s.insert(s.end(), sa.begin(), sa.end());
  const size_t length = claimed >= 0 ? size_t(claimed) : body;
  s.push_back(static_cast<uint8_t>(length >> 8));
  s.push_back(static_cast<uint8_t>(length));
  Bytes b = Llc(body >= 8 ? body - 8 : 0);
  b.resize(body);
  s.insert(s.end(), b.begin(), b.end());
  while (pad && s.size() % 4) s.push_back(0);
  return s;
}

// A packet as the lower MAC lends it: its head, receive information and buffer.
struct InjectedPacket {
  MacPacket head{};
  RxPacketInfo info{};
  Bytes buffer;
  ULONG done = 0;      // the done word while the indication ran
  bool endedAtOnce = false;
};

// What the lower MAC saw: done words after the indicate call, packets given back.
struct LowerSide {
  static inline std::mutex m;
  static inline std::vector<const MacPacket*> givenBack;
};

inline NDIS_STATUS RecordGiveBack(MacService*, FlowContext*, MacEvent* event) {
  std::lock_guard<std::mutex> g(LowerSide::m);
  LowerSide::givenBack.push_back(static_cast<MmacReturnRecord*>(event->data)->packet);
  return NDIS_STATUS_SUCCESS;
}

class HrxTest : public Wlanmp6Test {
 public:
  void SetUp() override {
    Wlanmp6Test::SetUp();
    LowerSide::givenBack.clear();
    std::string error;
    driver_ = Driver::FromEntry(DriverEntry, &error);
    ASSERT_TRUE(driver_) << error;
  }
  void TearDown() override {
    if (adapter_) {
      adapter_->ReturnHeld();
      Drain();
      if (adapter_->state() != AdapterState::Halted) adapter_->Halt();
    }
    adapter_.reset();
    packets_.clear();
    if (driver_) driver_->Unload();
    driver_.reset();
    EXPECT_TRUE(Violations().empty()) << Describe(Violations());
    Wlanmp6Test::TearDown();
  }
  void Start(ReturnPolicy policy = ReturnPolicy::AtOnce) {
    adapter_ = std::make_unique<SimHostAdapter>(*driver_, Options());
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
    Settle();
    c_ = static_cast<MiniportAdapterContext*>(adapter_->context());
    adapter_->SetReturnPolicy(policy);
    ASSERT_EQ(emRegisterHandlerForEvent(c_->lowerFp->eventManager, MMAC_EV_RX_RETURN_PACKET, 1, RecordGiveBack),
              NDIS_STATUS_SUCCESS);
  }
  MibOrdinalTable* Ord() { return c_->upperFp->mib->ordTable; }
  MacService* Rx() { return scGetService(c_->upperFp->services, kHrxServiceId); }
  void SubscribeUpper(ULONG event, ULONG serviceId, EventHandler h) {
    ASSERT_EQ(emRegisterHandlerForEvent(c_->upperFp->eventManager, event, serviceId, h), NDIS_STATUS_SUCCESS);
  }
  void SetLowerOrdinal(USHORT ordinal, ULONG value) {
    ASSERT_EQ(mmacAlMpSetOrdinal(c_->lowerFp, ordinal, 0, &value, sizeof(value)), NDIS_STATUS_SUCCESS);
  }
  InjectedPacket* Make(const Bytes& frame, ULONG port = 0, ULONG flags = 0) {
    auto p = std::make_unique<InjectedPacket>();
    // The lower MAC's buffers are larger than their frames (the FCS follows the frame).
    p->buffer = frame;
    p->buffer.resize(frame.size() + 8, 0xFC);
    p->info.frame = p->buffer.data();
    p->info.frameLength = static_cast<ULONG>(frame.size());
    p->info.port = port;
    p->info.flags = flags;
    p->head.info = &p->info;
    packets_.push_back(std::move(p));
    return packets_.back().get();
  }
  // Hands the packets up as one array, as the lower receive service does.
  NDIS_STATUS Inject(std::vector<InjectedPacket*> packets) {
    PacketQueue queue{};
    for (InjectedPacket* p : packets) {
      p->done = 0;
      p->head.freeAtOnce = &p->done;
      EXPECT_EQ(packetQueuePushBack(&queue, &p->head), NDIS_STATUS_SUCCESS);
    }
    const NDIS_STATUS status = hmacAlPtIndicateReceivePacket(c_->upperFp, &queue);
    for (InjectedPacket* p : packets) {
      p->endedAtOnce = p->done == 1;
      p->head.freeAtOnce = nullptr;
    }
    return status;
  }
  NDIS_STATUS Inject(InjectedPacket* p) { return Inject(std::vector<InjectedPacket*>{p}); }
  // Runs the host's queued returns.
  static void Drain() {
    for (int i = 0; i < 20; i++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
  }
  // Times the lower MAC got the packet back: by its done word, or given back later.
  size_t Ends(const InjectedPacket* p) {
    std::lock_guard<std::mutex> g(LowerSide::m);
    size_t n = p->endedAtOnce ? 1 : 0;
    for (const MacPacket* q : LowerSide::givenBack) n += q == &p->head;
    return n;
  }
  std::vector<ReceiveRecord> Receives() { return adapter_->receives(); }

  std::unique_ptr<Driver> driver_;
  std::unique_ptr<SimHostAdapter> adapter_;
  MiniportAdapterContext* c_ = nullptr;
  std::deque<std::unique_ptr<InjectedPacket>> packets_;
};

}  // namespace wlanmp6_test
