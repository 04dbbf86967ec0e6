// The access-category queues' parameter sets from several processors at once: RXONs and
// burst sets derive the defaults, QoS requests set them explicitly, the diagnostic snapshot reads them and
// triggers re-evaluate the queues (ThreadSanitizer reports a race or an inverted lock
// order otherwise).
#include <thread>
#include <vector>

#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/data_path/tests/mtx_fixture.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace mtxtest {
namespace {

TEST_F(MtxTest, QueueParametersRace) {
  Start(Family::Tolvar);
  AddStation(kPeer, 0);
  SetRxonSent(0x20);
  FlowProcessor* lower = fp();
  std::vector<std::thread> threads;
  threads.emplace_back([lower] {
    for (int i = 0; i < 300; i++) {
      fpStartFlowWithEvent(lower, MMAC_EV_RXON_CMD_SENT, 0, nullptr, 0);
      ULONG value = static_cast<ULONG>(i & 1);
      OidEventRequest r{};
      r.oid = OID_VOKRA_VOKRA_PACKET_BURST;
      r.buffer = &value;
      r.bufferLength = sizeof(value);
      r.kind = kOidKindPrivateSet;
      fpStartFlowWithEvent(lower, MMAC_EV_OID_PACKET_BURST, 0, &r, sizeof(r));
    }
  });
  threads.emplace_back([lower] {
    UCHAR request[38] = {};
    request[4 + 6] = 0x10;  // a TXOP for background
    for (int i = 0; i < 300; i++) {
      OidEventRequest r{};
      r.oid = MMAC_CMD_QOS_PARAMETERS;
      r.buffer = request;
      r.bufferLength = sizeof(request);
      r.kind = kOidKindPrivateSet;
      fpStartFlowWithEvent(lower, MMAC_EV_QOS_PARAMETERS, 0, &r, sizeof(r));
    }
  });
  threads.emplace_back([lower] {
    std::vector<UCHAR> buffer(228);
    for (int i = 0; i < 300; i++) {
      ULONG written = 0, needed = 0;
      OidEventRequest r{};
      r.oid = OID_SV_AC_QUEUE;
      r.buffer = buffer.data();
      r.bufferLength = 228;
      r.bytesWritten = &written;
      r.bytesNeeded = &needed;
      r.kind = kOidKindPrivateQuery;
      fpStartFlowWithEvent(lower, MMAC_EV_OID_SV_AC_QUEUE, 0, &r, sizeof(r));
      MschedTriggerRecord trigger{0, 0};
      fpStartFlowWithEvent(lower, MMAC_EV_TRIGGER_TID_SCHEDULING, 0, &trigger, sizeof(trigger));
    }
  });
  for (auto& t : threads) t.join();
  auto* s = reinterpret_cast<MmacSchedulerContext*>(fpGetServiceName(lower, "MmacScheduler"));
  ASSERT_NE(s, nullptr);
  // After the first explicit request the RXONs keep its sets.
  EXPECT_EQ(s->useDefaultQos, 0);
  EXPECT_EQ(s->acQueues[1].txopLimit, 16u);
}

}  // namespace
}  // namespace mtxtest
