// The manageability service while dormant: the packet hooks pass everything on, a start
// with enable 0 switches the start report off, and the PHY-mode byte.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ndis/contract.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/me_link/homx.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"

namespace e2e {
namespace {

// Checks the manageability service, number 19, while it has no engine link, along with the plain
// function that maps band and modulation to a PHY-mode byte. Seen is registered as service 23 and
// notes in g_seen what comes out behind the dormant service. SubscriptionOf reads the event
// manager's list to show whether the service still listens for its start event. g_seen outlives a
// test, so it has to be cleared before a stack is started.
std::vector<std::pair<ULONG, PVOID>> g_seen;
NDIS_STATUS Seen(MacService*, FlowContext*, MacEvent* e) {
  g_seen.push_back({e->id, e->data ? *static_cast<PVOID*>(e->data) : nullptr});
  return NDIS_STATUS_SUCCESS;
}

EventSubscription* SubscriptionOf(FlowProcessor* fp, ULONG id, ULONG service) {
  for (EventSubscription* s = fp->eventManager->subscriptions[id]; s; s = s->next)
    if (s->serviceId == service) return s;
  return nullptr;
}

TEST(HomxTest, PhyModeByteFollowsBandAndModulation) {
  struct Case {
    ULONG band, modulation;
    UCHAR mode;
  };
  // The last two rows name a modulation or band without a mode, so the third argument, 9, comes
  // back as the fallback. In band 2 only modulation 1 gives 5; 0 and 2 both give 7.
  const Case cases[] = {{0, 0, 2}, {0, 1, 4}, {0, 2, 6}, {1, 0, 1}, {1, 7, 1}, {2, 1, 5}, {2, 0, 7}, {2, 2, 7},
                        {0, 3, 9}, {3, 0, 9}};
  for (const Case& c : cases) EXPECT_EQ(hOmxPhyMode(c.band, c.modulation, 9), c.mode) << c.band << "/" << c.modulation;
}

TEST(HomxTest, DormantServicePassesPacketsOnAndTakesAStartOffWithEnableZero) {
  g_seen.clear();
  {
    AssociatedStack s;
    ASSERT_TRUE(s.ok()) << s.error();
    FlowProcessor* up = s.upper();
    ASSERT_EQ(emRegisterHandlerForEvent(up->eventManager, HMAC_EV_RX_DATA_INDICATE_COMPLETE, 23, Seen),
              NDIS_STATUS_SUCCESS);
    // The token is no list: the receive service, which indicates what passes, sits out.
    emDisableHandlerForEvent(up->eventManager, HMAC_EV_RX_DATA_INDICATE_COMPLETE, 9);
    int token = 0;
    // The event carries the address of this pointer, not the packet itself; Seen reads one pointer
    // through it and so recovers &token.
    PVOID packet = &token;
    EXPECT_EQ(fpStartFlowWithEvent(up, HMAC_EV_OMX_RX_PACKET, 0, &packet, sizeof(packet)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].second, packet);
    EXPECT_EQ(fpStartFlowWithEvent(up, HMAC_EV_OMX_RX_PACKET, 1, nullptr, 0), static_cast<NDIS_STATUS>(0xC0010015));

    auto* omx = reinterpret_cast<OmxServiceRecord*>(scGetService(up->services, 19));
    const OmxStartRecord enabled{1, 1, 0};
    EXPECT_EQ(fpStartFlowWithEvent(up, HMAC_EV_OMX_START, 0, &enabled, sizeof(enabled)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(omx->started, 0) << "no engine link: stays dormant";
    ASSERT_TRUE(SubscriptionOf(up, HMAC_EV_OMX_START, 19));
    EXPECT_TRUE(SubscriptionOf(up, HMAC_EV_OMX_START, 19)->enabled);
    const OmxStartRecord off{0, 0, 0};
    EXPECT_EQ(fpStartFlowWithEvent(up, HMAC_EV_OMX_START, 0, &off, sizeof(off)), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(SubscriptionOf(up, HMAC_EV_OMX_START, 19)->enabled);
  }
  // Checked outside the block, after the stack's destructor, so violations raised while it goes
  // down count too.
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

}  // namespace
}  // namespace e2e
