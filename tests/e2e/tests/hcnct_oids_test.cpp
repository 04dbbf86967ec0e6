// The connection manager's OIDs through the host and its HT actions over the air: the
// association information after an association and a reassociation, the preamble and
// 802.11n switches while associated, the association entry, and the serving AP's notify
// channel width and SM power-save actions, some forged from another address.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/ndis/contract.h"
#include "sim/air/sim_ap.h"
#include "sim/ucode/alive_microcode.h"
#include "tests/e2e/tests/hcnct_scenario.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"

namespace e2e {
namespace {

using namespace hcnct;
using platform::ndis::host::OidResult;
using sim::air::HtAction;

// Compares what the driver reports through the host with what the simulated AP heard and sent. The
// query tests parse the answers with `At16` and `At32`, the switch tests set a private OID and
// wait for the link to end or stay, and the `HtAir` fixture has the AP send action frames and
// checks the negotiated group and the requests passed to the lower MAC. Posted events and
// termination reasons add up over a test, so expected lists include the earlier steps.
constexpr NDIS_OID kAssociationInformation = 0x0D01011F;
constexpr NDIS_OID kMediaConnectStatus = 0x00010114;
constexpr NDIS_OID kPreambleMode = 0xFF100029;
constexpr NDIS_OID k11nMode = 0xFF10013A;
constexpr NDIS_OID kChannelMode52 = 0xFF10013B;
constexpr NDIS_OID kChannelMode24 = 0xFF100153;
constexpr size_t kPrivateHeader = 8;  // {inner OID, kind} before the answer

// Gives 0 when the four bytes are not all in the buffer, so an empty answer fails the checks for
// non-zero fields instead of reading out of bounds.
ULONG At32(const std::vector<uint8_t>& b, size_t at) {
  ULONG v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}
USHORT At16(const std::vector<uint8_t>& b, size_t at) {
  USHORT v = 0;
  if (at + 2 <= b.size()) std::memcpy(&v, b.data() + at, 2);
  return v;
}
std::vector<uint8_t> Word(ULONG v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// The legacy association information on the private road; the answer without the header.
struct AssocInfo {
  NDIS_STATUS status;
  // Both counts include the 8 bytes of `kPrivateHeader`, while `b` starts behind them; the tests
  // add the header to compare.
  UINT written, needed;
  std::vector<uint8_t> b;
};
AssocInfo QueryAssocInfo(Link& l, ULONG length) {
  const OidResult r = l.stack.host().PrivateMethod(kAssociationInformation, 1, {}, length, false);
  AssocInfo a{r.status, r.bytes_written, r.bytes_needed, {}};
  // An answer of 8 bytes or fewer carries no record, and `b` stays empty.
  if (r.buffer.size() > kPrivateHeader) a.b.assign(r.buffer.begin() + kPrivateHeader, r.buffer.end());
  return a;
}

// The (re)association request's elements as the AP took them, encoded again.
std::vector<uint8_t> HeardElements(Link& l, uint16_t fc) {
  const auto heard = l.Heard(fc);
  // Uses the newest frame of that type. No frame, or one without a decoded association body, gives
  // an empty list, which the caller has to check.
  if (heard.empty() || !heard.back().assoc) return {};
  return sim::air::EncodeElements(heard.back().assoc->elements);
}
// The elements of the AP's last (re)association response as aired.
std::vector<uint8_t> AnsweredElements(Link& l) {
  // Walks the AP's answers from the newest back and takes the first that decodes as an association
  // response, skipping other kinds of frame. The lambda returns a reversed copy that lives for the
  // whole loop.
  for (auto& f : [&] {
         auto a = l.stack.ap().Answered();
         std::reverse(a.begin(), a.end());
         return a;
       }()) {
    const auto r = sim::air::DecodeAssocResponse(f);
    if (r) return sim::air::EncodeElements(r->elements);
  }
  return {};
}

// Checks the record field by field against the AP's view, then again after a reassociation, where
// the request part has one more field. The link sits in an inner block so that its teardown is
// over before the violations are read.
TEST(HcnctOidsHost, AssociationInformationOfAnAssociationThenOfAReassociation) {
  {
    Link l;
    ASSERT_TRUE(l.stack.ok()) << l.stack.error();
    const AssocInfo none = QueryAssocInfo(l, 1024);
    EXPECT_EQ(none.status, NDIS_STATUS_SUCCESS);
    // Before an association the query succeeds with the header alone, 8 bytes written and no
    // record.
    EXPECT_EQ(none.written, kPrivateHeader);
    ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);

    const AssocInfo first = QueryAssocInfo(l, 4096);
    ASSERT_EQ(first.status, NDIS_STATUS_SUCCESS);
    const std::vector<uint8_t>& b = first.b;
    const std::vector<uint8_t> request = HeardElements(l, sim::air::kFcAssocRequest);
    const std::vector<uint8_t> response = AnsweredElements(l);
    ASSERT_FALSE(request.empty());
    ASSERT_FALSE(response.empty());
    EXPECT_EQ(At32(b, 0), 40u);
    EXPECT_EQ(At16(b, 4), 3);  // capability and listen interval
    const auto heard = l.Heard(sim::air::kFcAssocRequest).back().assoc;
    // Capability and listen interval are compared with the request as the AP decoded it, not with
    // constants.
    EXPECT_EQ(At16(b, 6), heard->capability);
    EXPECT_EQ(At16(b, 8), heard->listenInterval);
    EXPECT_EQ(At32(b, 16), request.size());
    // The request's elements start right behind the 40-byte head.
    EXPECT_EQ(At32(b, 20), 40u);
    EXPECT_EQ(At16(b, 24), 7);
    EXPECT_EQ(At16(b, 28), 0);  // status
    // On the air the two top bits of an association ID are set, so ID 1 may appear as 0xC001; the
    // mask leaves 1.
    EXPECT_EQ(At16(b, 30) & 0x3FFF, 1);
    EXPECT_EQ(At32(b, 32), response.size());
    // The response's elements follow the request's without a gap: with 60 bytes of request they
    // start at 100.
    EXPECT_EQ(At32(b, 36), 40 + request.size());
    // Must stop the test when the record is too short, because the ranges built below would run
    // past its end.
    ASSERT_GE(b.size(), 40 + request.size() + response.size());
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.begin() + 40 + request.size()), request);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40 + request.size(), b.begin() + 40 + request.size() + response.size()),
              response);
    const UINT whole = static_cast<UINT>(40 + request.size() + response.size());
    EXPECT_EQ(first.written, kPrivateHeader + whole);

    // Too short by one byte: the bytes needed.
    const AssocInfo shortOne = QueryAssocInfo(l, whole - 1);
    EXPECT_EQ(shortOne.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(shortOne.needed, kPrivateHeader + whole);

    // A reassociation to the same AP: 7 fields, the previous BSSID.
    AssociatedStack::Run(300);
    // An attempt made while still associated to the same AP goes out as a reassociation request.
    ASSERT_EQ(l.stack.Attempt(), NDIS_STATUS_SUCCESS);
    // Waits for the second success event; the first belongs to the association above.
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return PostedOf(HMAC_EV_ASSOCIATION_SUCCESS).size() == 2; }, 500));
    const AssocInfo again = QueryAssocInfo(l, 4096);
    ASSERT_EQ(again.status, NDIS_STATUS_SUCCESS);
    // The value 3 from before plus bit 4, which marks the previous AP's address at offsets 10 to
    // 15.
    EXPECT_EQ(At16(again.b, 4), 7);
    EXPECT_EQ(std::vector<uint8_t>(again.b.begin() + 10, again.b.begin() + 16),
              std::vector<uint8_t>(AssociatedStack::kBssid.begin(), AssociatedStack::kBssid.end()));
    const std::vector<uint8_t> reRequest = HeardElements(l, sim::air::kFcReassocRequest);
    EXPECT_EQ(At32(again.b, 16), reRequest.size());
    EXPECT_EQ(std::vector<uint8_t>(again.b.begin() + 40, again.b.begin() + 40 + reRequest.size()), reRequest);

    // Media connect is the binding's to answer from the manager's state.
    const OidResult media = l.stack.host().Query(kMediaConnectStatus, 4);
    EXPECT_EQ(media.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(At32(media.buffer, 0), 0u);
  }
  // Read outside the block, after the link's destructor has run.
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

// ---- Switches while associated ---------------------------------------------------------------

TEST(HcnctOidsHost, PreambleChangeRebuildsTheLinkAndItsOwnValueDoesNothing) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  ULONG mode = 0;
  ASSERT_EQ(hmacAlPtGetOrdinal(l.stack.upper(), MIB_PREAMBLE_MODE, &mode), NDIS_STATUS_SUCCESS);
  auto& conn = l.stack.microcode().commands().Conn();
  // Drops the commands of the association, so whatever the log holds afterwards was caused by the
  // set.
  conn.ClearLog();
  ASSERT_EQ(PrivateSet(l.stack, kPreambleMode, mode), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(50);
  // A rebuild of the link would have sent connection commands to the microcode; an empty log rules
  // it out.
  EXPECT_TRUE(conn.Log().empty());
  EXPECT_TRUE(TerminationReasons().empty());
  EXPECT_TRUE(l.stack.Associated());

  // Picks the value that differs from the current one, whichever that is, so the set has an
  // effect.
  const ULONG other = mode ? 0 : 1;
  ASSERT_EQ(PrivateSet(l.stack, kPreambleMode, other), NDIS_STATUS_SUCCESS);
  // The set returns before the link is down, so the test waits for idle before it looks at the
  // reasons.
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return l.Idle(); }, 500));
  EXPECT_EQ(TerminationReasons(), std::vector<ULONG>{kHcnctTermNoPenalty});
  EXPECT_EQ(l.Ord(MIB_CONNECTION_STATE), 4u);
  ULONG now = 0;
  hmacAlPtGetOrdinal(l.stack.upper(), MIB_PREAMBLE_MODE, &now);
  // The new mode has to survive the termination, since the next attempt is to use it.
  EXPECT_EQ(now, other);
  // The next attempt connects with the new preamble.
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  const auto& rxon = conn.RxOnSlot(0);
  ASSERT_TRUE(rxon);
  // Mode 0 must set flag 0x20 and mode 1 must leave it clear; which of the two is tested depends
  // on the mode at the start.
  EXPECT_EQ((rxon->flags & 0x20) != 0, other == 0);  // short preamble only when allowed
}

// Goes from the setting that must not touch the link to two that must end it, each with the
// no-penalty reason. The order matters, as the list of reasons grows and is compared whole.
TEST(HcnctOidsHost, ElevenNOffWhileAssociatedTerminatesAndTheOtherBandsWidthDoesNot) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  emRegisterHandlerForEvent(l.stack.upper()->eventManager, HMAC_EV_11N_MODE_UPDATED, kRecorder, Record);
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  // The associated BSS is on 2.4 GHz: the 5.2 GHz setting leaves the link alone.
  ULONG width52 = 0;
  hmacAlPtGetOrdinal(l.stack.upper(), MIB_CHANNEL_WIDTH_52, &width52);
  // Flips the value, because a set of the current one would leave the link alone for another
  // reason.
  ASSERT_EQ(PrivateSet(l.stack, kChannelMode52, width52 ? 0 : 1), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(50);
  EXPECT_TRUE(TerminationReasons().empty());
  EXPECT_TRUE(l.stack.Associated());

  ULONG ht = 0;
  hmacAlPtGetOrdinal(l.stack.upper(), MIB_HT_MODE, &ht);
  // If 11n were already off, setting 0 would change nothing and the wait below would run out.
  ASSERT_EQ(ht, 1u);
  ASSERT_EQ(PrivateSet(l.stack, k11nMode, 0), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return l.Idle(); }, 500));
  const auto updated = PostedOf(HMAC_EV_11N_MODE_UPDATED);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].data, Word(0));
  // A single reason also confirms that the 5.2 GHz set before it ended nothing.
  EXPECT_EQ(TerminationReasons(), std::vector<ULONG>{kHcnctTermNoPenalty});

  // Associated again: the 2.4 GHz setting of its own band ends the link.
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  ULONG width24 = 0;
  hmacAlPtGetOrdinal(l.stack.upper(), MIB_CHANNEL_WIDTH_24, &width24);
  // The link is on this band, so flipping its width ends it.
  ASSERT_EQ(PrivateSet(l.stack, kChannelMode24, width24 ? 0 : 1), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return l.Idle(); }, 500));
  // One reason from switching 11n off and one from the width.
  EXPECT_EQ(TerminationReasons(), (std::vector<ULONG>{kHcnctTermNoPenalty, kHcnctTermNoPenalty}));
}

// ---- The association entry ---------------------------------------------------------------------

struct EntryAnswer {
  NDIS_STATUS status;
  std::vector<uint8_t> list;
};
EntryAnswer Entry(Link& l) {
  // Room for the 16-byte list head and one entry; zeroed, so a count that is not filled in reads
  // 0.
  std::vector<uint8_t> list(16 + sizeof(DOT11_ASSOCIATION_INFO_EX), 0);
  // The list begins with an NDIS object header: type, revision, then a 16-bit size at offset 2.
  list[0] = 0x80, list[1] = 1;
  const USHORT size = 344;
  std::memcpy(list.data() + 2, &size, 2);
  // The event carries the address of a pointer to the list, not the list itself. The handler's
  // bytes land in `list`, which is returned after the flow.
  UCHAR* pointer = list.data();
  const NDIS_STATUS s =
      fpStartFlowWithEvent(l.stack.upper(), HMAC_EV_ENUM_ASSOCIATION_INFO_BSS, 1, &pointer, sizeof(pointer));
  return {s, list};
}

TEST(HcnctOidsHost, AssociationEntryWithItsCountersAndOnlyKnownRates) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  const EntryAnswer idle = Entry(l);
  EXPECT_EQ(idle.status, NDIS_STATUS_SUCCESS);
  // Without an association the query still succeeds, with no entry returned and none in all.
  EXPECT_EQ(At32(idle.list, 4), 0u);
  EXPECT_EQ(At32(idle.list, 8), 0u);
  // Rates the driver does not know (63.5, 0.5 and 1.5 Mbit/s) among the AP's.
  l.stack.ap().UpdateConfig([](sim::air::ApConfig& c) {
    // The top bit marks a basic rate and is not part of the value: 0x84 is 4 units of 500 kbit/s,
    // 2 Mbit/s.
    c.rates = {0x82, 0x84, 0x7F, 0x8B, 0x96, 0x01, 0x0C};
    c.extendedRates = {0x30, 0x03, 0x6C};
  });
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(300);  // a beacon with the rates
  const EntryAnswer e = Entry(l);
  ASSERT_EQ(e.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(At32(e.list, 4), 1u);
  EXPECT_EQ(At32(e.list, 8), 1u);
  DOT11_ASSOCIATION_INFO_EX info;
  std::memcpy(&info, e.list.data() + 16, sizeof(info));
  EXPECT_EQ(0, std::memcmp(info.PeerMacAddress, AssociatedStack::kBssid.data(), 6));
  EXPECT_EQ(0, std::memcmp(info.BSSID, AssociatedStack::kBssid.data(), 6));
  // Taken over from the association request, in beacon intervals.
  EXPECT_EQ(info.usListenInterval, 10);
  EXPECT_EQ(info.usAssociationID, 1);
  EXPECT_EQ(info.dot11AssociationState, dot11_assoc_state_auth_assoc);
  EXPECT_EQ(info.dot11PowerMode, dot11_power_mode_active);
  EXPECT_GT(info.liAssociationUpTime.QuadPart, 0);
  const std::vector<uint8_t> rates(info.ucPeerSupportedRates, info.ucPeerSupportedRates + 8);
  // Ten rates go in and seven come out: 127, 1 and 3 are dropped, the others lose the flag bit
  // (0x96 becomes 22) and keep their order across both lists.
  EXPECT_EQ(rates, (std::vector<uint8_t>{2, 4, 11, 22, 12, 48, 108, 0}));
  // The transmit and receive services' counters are in.
  EXPECT_GT(info.ullNumOfRxPacketSuccesses + info.ullNumOfTxPacketSuccesses, 0u);

  // More than 255 known rates: refused.
  l.stack.ap().UpdateConfig([](sim::air::ApConfig& c) {
    // 300 known rates in all, more than the entry's 255 places, and none that filtering would
    // remove.
    c.rates = std::vector<uint8_t>(200, 0x0C);
    c.extendedRates = std::vector<uint8_t>(100, 0x18);
  });
  // The AP must air the new rates before the driver can trip over them.
  AssociatedStack::Run(300);
  EXPECT_NE(Entry(l).status, NDIS_STATUS_SUCCESS);
}

// ---- HT actions over the air ---------------------------------------------------------------------

class HtAir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(l.stack.ok());
    ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
    // An HT reassociation (the policy's part: the MCS set and the entry's HT flag).
    hmacAlPtSetOrdinal(l.stack.upper(), 962, 0x0000FFFF);
    // Has to be in the entry before the attempt below, which is the one that negotiates HT.
    Description([](BssDescription& d) { d.htPresent = 1; });
    AssociatedStack::Run(300);
    ASSERT_EQ(l.stack.Attempt(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return PostedOf(HMAC_EV_ASSOCIATION_SUCCESS).size() == 2; }, 500));
    // Without a negotiated group the HT actions are ignored, and the tests for refused frames
    // would pass for the wrong reason.
    ASSERT_EQ(Negotiated().negotiated, 1);
    // Static and so left over from the previous test; cleared only once the link is ready.
    sent.clear();
    emRegisterHandlerForEvent(l.stack.lower()->eventManager, MMAC_EV_HT_ACTION_RECEIVED, 14, RecordLower);
  }
  // Finds the entry by the AP's key rather than as the active BSS, and calls `change` with the
  // table locked. If the entry is missing, nothing is called.
  void Description(const std::function<void(BssDescription&)>& change) {
    Mib* mib = l.stack.upper()->mib;
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    const MibBssKey key = AssociatedStack::Key();
    void* field = nullptr;
    if (mibBssTblGetFieldByBssKey(mib->bssTable, ULONG{kBssFieldDescription}, &key, &field) == NDIS_STATUS_SUCCESS &&
        field)
      change(*static_cast<BssDescription*>(field));
    imibReleaseTblLock(mib, &lock);
  }
  BssNegotiatedHt Negotiated() {
    // Stays zeroed if the entry is not found, so `negotiated` reads 0.
    BssNegotiatedHt n{};
    Description([&](BssDescription& d) { n = d.negotiatedHt; });
    return n;
  }
  size_t Sent() {
    std::lock_guard<std::mutex> g(g_mu);
    return sent.size();
  }
  void Air(HtAction a) {
    l.stack.ap().SendHtAction(l.stack.own(), a);
    // Gives the frame time to pass through the receive path and any request time to reach the
    // lower MAC.
    AssociatedStack::Run(5);
  }
  static inline std::vector<std::vector<uint8_t>> sent;
  // Copies the request's bytes under the same lock that `Sent` takes, since the handler may run on
  // another thread than the test. An event too short for a request is skipped.
  static NDIS_STATUS RecordLower(MacService*, FlowContext*, MacEvent* e) {
    const auto* r = e->data && e->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(e->data) : nullptr;
    std::lock_guard<std::mutex> g(g_mu);
    if (r && r->buffer)
      sent.emplace_back(static_cast<uint8_t*>(r->buffer), static_cast<uint8_t*>(r->buffer) + r->bufferLength);
    return NDIS_STATUS_SUCCESS;
  }
  Link l;
};

// Two forged frames, then genuine ones in both forms. The count of requests grows only when the
// recorded mode changes, so it ends at 3 after five genuine frames.
TEST_F(HtAir, SmPowerSaveEnabledDynamicRecordsModeOneOnceAndForgeriesAreIgnored) {
  const sim::air::Mac other = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
  HtAction forged = HtAction::SmPowerSave(true, true);
  // Only the transmitter is forged here and only the BSSID in the next frame, so each address has
  // to be checked on its own.
  forged.transmitter = other;
  Air(forged);
  HtAction otherBss = HtAction::SmPowerSave(true, true);
  otherBss.bssid = other;
  Air(otherBss);
  EXPECT_EQ(Sent(), 0u);
  // Compares with 1 only, because the mode negotiated by the association is not fixed in this
  // test.
  EXPECT_NE(Negotiated().apSmPowerSave, 1);

  Air(HtAction::SmPowerSave(true, true));
  EXPECT_EQ(Negotiated().apSmPowerSave, 1);
  EXPECT_EQ(Sent(), 1u);
  Air(HtAction::SmPowerSave(true, true));
  // The repeated frame leaves the recorded mode as it was and must not be passed down a second
  // time.
  EXPECT_EQ(Sent(), 1u);
  // The older 4-byte form, static.
  Air(HtAction::SmPowerSaveOld(1, 0));
  // Enabled with mode byte 0 means static, recorded as 0.
  EXPECT_EQ(Negotiated().apSmPowerSave, 0);
  EXPECT_EQ(Sent(), 2u);
  // Not enabled, twice: one change.
  Air(HtAction::SmPowerSave(false, false));
  Air(HtAction::SmPowerSave(false, true));
  // When not enabled the dynamic flag does not count: both frames mean mode 3, and only the first
  // is a change.
  EXPECT_EQ(Negotiated().apSmPowerSave, 3);
  EXPECT_EQ(Sent(), 3u);
  EXPECT_TRUE(l.stack.Associated());
}

// Works whichever width the association negotiated: a 20 MHz link must first ignore the notify and
// is then turned into a 40 MHz one by hand.
TEST_F(HtAir, NotifyChannelWidthOfAFortyMegahertzLinkReachesTheLowerMac) {
  Air(HtAction::NotifyWidth(0));
  if (!Negotiated().fortyMhz) {
    EXPECT_EQ(Sent(), 0u);  // a 20 MHz link takes no width
    // As a 40 MHz association would have left the group.
    Description([](BssDescription& d) { d.negotiatedHt.fortyMhz = 1, d.negotiatedHt.channelWidth = 1; });
    Air(HtAction::NotifyWidth(0));
  }
  EXPECT_EQ(Negotiated().channelWidth, 0);
  // One request on either path, as the notify that a 20 MHz link ignored was not passed down.
  ASSERT_EQ(Sent(), 1u);
  // The AP's address takes bytes 0 to 5 and the category byte 6, so 7 is the action and 8 the
  // notified width.
  EXPECT_EQ(sent[0][7], 0);
  EXPECT_EQ(sent[0][8], 0);
  Air(HtAction::NotifyWidth(1));
  EXPECT_EQ(Negotiated().channelWidth, 1);
  EXPECT_EQ(Sent(), 2u);
  ULONG width = 0;
  hmacAlPtGetOrdinal(l.stack.upper(), MIB_TX_CHANNEL_WIDTH, &width);
  // The ordinal shows that the width was put to use and not only noted in the BSS entry.
  EXPECT_EQ(width, 1u);
}

}  // namespace
}  // namespace e2e
