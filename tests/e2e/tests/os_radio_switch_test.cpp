// The hardware radio switch through the host while connected: the microcode's card-state
// notification, the lower MAC's PHY-state report, and what the OS is told.
// The lower RF-kill service is not built: a double in its row answers the card-state
// notification as the service does in outline: MIB_RF_KILL_STATE, MMAC_EV_RADIO_OFF or
// MMAC_EV_RADIO_ON to the lower services, then the PHY-state status (hardware-on byte,
// software-on byte) to the upper MAC.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "tests/e2e/tests/os_connect_scene.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/msys.h"

namespace e2e::os {
namespace {

constexpr ULONG kRfKillSlot = 14;
constexpr ULONG kAssocStatusRadioOff = 3;  // DOT11_ASSOC_STATUS_RADIO_OFF

std::atomic<int> g_cardStates{0};

// The card-state notification: the hardware switch's state kept in MIB_RF_KILL_STATE and the
// lower services told the radio goes off or on.
NDIS_STATUS RfKillCardState(MacService*, FlowContext* flow, MacEvent* e) {
  if (!e->data || e->length < sizeof(MmacNotificationRecord)) return STATUS_UNSUCCESSFUL;
  const auto* n = static_cast<const MmacNotificationRecord*>(e->data);
  if (!n->packet || n->length < 8) return STATUS_UNSUCCESSFUL;
  ULONG flags = 0;
  std::memcpy(&flags, n->packet + 4, 4);
  const bool hardwareOn = (flags & 0x05) == 0;
  mibOrdTblSet(flow->fp->mib->ordTable, MIB_RF_KILL_STATE, hardwareOn ? 0 : 1);
  g_cardStates++;
  return cfCreateAndPostEvent(flow, hardwareOn ? MMAC_EV_RADIO_ON : MMAC_EV_RADIO_OFF, 0, nullptr, 0);
}
// Once the lower services have the radio's new state: the PHY state reported upward.
NDIS_STATUS RfKillReport(MacService*, FlowContext* flow, MacEvent* e) {
  UCHAR state[2] = {static_cast<UCHAR>(e->id == MMAC_EV_RADIO_ON ? 1 : 0), 1};
  mmacAlMpIndicateStatus(flow->fp, MMAC_STATUS_PHY_STATE_CHANGED, state, sizeof(state));
  return NDIS_STATUS_SUCCESS;
}

TEST(OsRadioSwitchTest, SwitchOffWhileConnectedThenOnAgain) {
  OsLink l;
  ASSERT_TRUE(l.ok()) << l.stack.error();
  ASSERT_EQ(emRegisterHandlerForEvent(l.stack.lower()->eventManager, MMAC_EV_NTF_CARD_STATE, kRfKillSlot,
                                      RfKillCardState),
            NDIS_STATUS_SUCCESS);
  for (ULONG id : {MMAC_EV_RADIO_OFF, MMAC_EV_RADIO_ON})
    ASSERT_EQ(emRegisterHandlerForEvent(l.stack.lower()->eventManager, id, kRfKillSlot, RfKillReport),
              NDIS_STATUS_SUCCESS);
  const auto r = l.Connect();
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
  ASSERT_TRUE(l.Connected()) << l.Text(r.connectMark);

  // Switched off: the link state says disconnected, then the disassociation with
  // DOT11_ASSOC_STATUS_RADIO_OFF; the AP hears nothing (the radio is off).
  size_t mark = l.Mark();
  const size_t heard = l.stack.ap().Heard().size();
  g_cardStates = 0;
  l.stack.microcode().SetRadioSwitch(false);
  ASSERT_TRUE(OsLink::Wait([&] { return l.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark).has_value(); }, 3000))
      << l.Text(mark);
  EXPECT_EQ(g_cardStates.load(), 1);
  EXPECT_EQ(l.Names(mark), (std::vector<std::string>{"link state", "disassociation"})) << l.Text(mark);
  ASSERT_NO_FATAL_FAILURE(l.ExpectLinkDownAndDisassociation(mark, kAssocStatusRadioOff));
  EXPECT_EQ(l.Ord(MIB_MEDIA_CONNECT_STATUS), 1u);
  // While off nothing more is told and nothing tried.
  AssociatedStack::Run(3000);
  EXPECT_EQ(l.Names(mark).size(), 2u) << l.Text(mark);
  EXPECT_EQ(l.stack.ap().Heard().size(), heard);

  // Switched on: the policy matches again and connects to the AP on its own, reported as a
  // roaming block (the OS's connection ended with the disassociation).
  mark = l.Mark();
  l.stack.microcode().SetRadioSwitch(true);
  ASSERT_TRUE(OsLink::Wait([&] { return l.Last(NDIS_STATUS_DOT11_ROAMING_COMPLETION, mark).has_value(); }, 5000))
      << l.Text(mark);
  EXPECT_EQ(g_cardStates.load(), 2);
  EXPECT_EQ(l.Names(mark), (std::vector<std::string>{"roaming start", "association start", "association completion",
                                                     "link state", "roaming completion"}))
      << l.Text(mark);
  EXPECT_TRUE(OsLink::Wait([&] { return l.Associated(); }, 1000));
  EXPECT_EQ(l.Ord(MIB_MEDIA_CONNECT_STATUS), 0u);
}

}  // namespace
}  // namespace e2e::os
