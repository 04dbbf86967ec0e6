// Threaded: four senders on their own threads while completions come from the DPC
// workers; every list completes exactly once (the host reports a second completion).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/ndis/contract.h"
#include "platform/sched/sched.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/core/htx_internal.h"

namespace e2e {
namespace {

TEST(TsanTxTest, FourSendersDuringCompletionsCompleteEachListOnce) {
  constexpr unsigned kSenders = 4, kArrays = 20, kLists = 4;
  {
    StackOptions o;
    o.threaded = true;
    // Every list held until the air answers: its completion races the senders.
    o.registry = NeverCopySends;
    AssociatedStack s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
    DataFrameSpec d;
    d.sa = s.own();
    d.qos = true;
    d.payload = Ipv4Payload({10, 0, 0, 1}, 100);
    platform::ndis::host::SendSpec spec;
    spec.frame = DataFrame(d);
    spec.lists = kLists;
    std::atomic<unsigned> done{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kSenders; t++)
      threads.emplace_back([&, t] {
        auto mine = spec;
        mine.dispatch_level = t % 2 == 1;
        for (unsigned i = 0; i < kArrays; i++) s.host().Send(mine);
        done++;
      });
    // The clock moves while they send, so that completions race the sends.
    while (done.load() < kSenders) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    for (auto& t : threads) t.join();
    const uint64_t total = uint64_t{kSenders} * kArrays * kLists;
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return s.host().sends_completed() >= total; }, 5000))
        << s.host().sends_completed();
    EXPECT_EQ(s.host().sends_completed(), total);
    HtxService* h = htxOf(scGetService(s.upper()->services, 7));
    EXPECT_EQ(h->heldNbls, 0);
    EXPECT_EQ(h->internalPackets, 0);
    EXPECT_EQ(h->dataInFlight, 0);
    EXPECT_EQ(s.ap().Msdus().size(), total);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty())
      << (platform::ndis::Violations().empty() ? "" : platform::ndis::Violations().front().what);
}

// A test event of the upper MAC: its flow runs one handler of the transmit service, chosen
// by the event's data.
constexpr ULONG kTestCallEvent = 532;
enum TestCall : ULONG { kLearnAddresses, kStationFrame, kAccessPointFrame };
constexpr TestCall kCalls[] = {kLearnAddresses, kStationFrame, kAccessPointFrame};

NDIS_STATUS RunTestCall(MacService* s, FlowContext* f, MacEvent* e) {
  const TestCall call = *static_cast<const TestCall*>(e->data);
  if (call == kLearnAddresses) {
    MacEvent setup{HMAC_EV_NIC_SETUP_COMPLETE, 0, nullptr, 0, nullptr};
    return htxHandleNicSetupComplete(s, f, &setup);
  }
  TxDataFrameRequest r{};
  std::memcpy(r.destination, AssociatedStack::kBssid.data(), 6);
  r.flags = kTxPktFlagNullData;
  r.apPort = call == kAccessPointFrame ? 1 : 0;
  MacEvent frame{HMAC_EV_TX_DATA_FRAME, 0, &r, sizeof(r), nullptr};
  return htxHandleTxDataFrame(s, f, &frame);
}

// The addresses the set-up learns are written while driver-built frames of both ports take
// their source address from them: each side holds the service lock.
TEST(TsanTxTest, AddressesLearntAgainWhileDriverBuiltFramesTakeThem) {
  constexpr unsigned kRounds = 100;
  {
    StackOptions o;
    o.threaded = true;
    AssociatedStack s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(emRegisterHandlerForEvent(s.upper()->eventManager, kTestCallEvent, 7, RunTestCall), NDIS_STATUS_SUCCESS);
    std::atomic<unsigned> done{0};
    std::vector<std::thread> threads;
    for (const TestCall& call : kCalls)
      threads.emplace_back([&, c = &call] {
        for (unsigned i = 0; i < kRounds; i++)
          fpStartFlowWithEvent(s.upper(), kTestCallEvent, 0, c, sizeof(*c));
        done++;
      });
    while (done.load() < std::size(kCalls)) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    for (auto& t : threads) t.join();
    HtxService* h = htxOf(scGetService(s.upper()->services, 7));
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return h->internalPackets == 0; }, 5000)) << h->internalPackets;
    EXPECT_EQ(0, std::memcmp(h->stationAddress, s.own().data(), 6));
  }
  EXPECT_TRUE(platform::ndis::Violations().empty())
      << (platform::ndis::Violations().empty() ? "" : platform::ndis::Violations().front().what);
}

}  // namespace
}  // namespace e2e
