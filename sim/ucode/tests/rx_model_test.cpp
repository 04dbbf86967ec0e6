// What the microcode's receive model lets through its filter flags.
#include <gtest/gtest.h>

#include "sim/air/rx_source.h"
#include "sim/ucode/rx_model.h"

namespace {

using sim::air::Frame80211;
using sim::air::Mac;
using sim::ucode::RxModel;
using sim::ucode::RxOn;

// The lowest bit of the first octet marks a group address: it is clear in 0x02 and set in 0xFF and
// 0x01. So kNode, kBssid and kOther are unicast, and only kAll and kGroup can exercise the group
// rules.
const Mac kNode = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Mac kBssid = {0x02, 0x00, 0x00, 0x00, 0x00, 0xAA};
const Mac kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
const Mac kAll = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Mac kGroup = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

struct Case {
  const char* name;
  uint32_t filter;
  uint16_t frameControl;
  Mac a1, a2, a3;
  bool heard;
};

TEST(RxModelFilter, FilterFlagsDecideWhatIsHeard) {
  RxOn main;
  main.node = kNode;
  main.bssid = kBssid;
  const uint16_t fromDs = sim::air::kFcData | sim::air::kFcFromDs;
  // From-DS data frames carry the BSSID in addr2 and management frames carry it in addr3. The
  // own-BSS rows therefore put kBssid in a2 for data and in a3 for deauth and disassoc; the
  // disassoc row passes although its a2 is kOther.
  const Case cases[] = {
      {"UnicastToNode", 0x00, fromDs, kNode, kBssid, kOther, true},
      {"UnicastToOther", 0x04, fromDs, kOther, kBssid, kOther, false},
      {"PromiscuousHearsAll", 0x01, fromDs, kOther, kOther, kOther, true},
      {"GroupDataNeedsGroupBit", 0x00, fromDs, kAll, kBssid, kOther, false},
      {"GroupData", 0x04, fromDs, kGroup, kBssid, kOther, true},
      {"AssociatedGroupDataOfOwnBss", 0x24, fromDs, kAll, kBssid, kOther, true},
      {"AssociatedGroupDataOfAnotherBss", 0x24, fromDs, kAll, kOther, kOther, false},
      {"BeaconAlways", 0x00, sim::air::kFcBeacon, kAll, kOther, kOther, true},
      {"GroupProbeNeedsManagementGroupBit", 0x04, 0x0040, kAll, kOther, kAll, false},
      {"GroupProbe", 0x80, 0x0040, kAll, kOther, kAll, true},
      {"GroupDeauthUnassociated", 0x04, 0x00C0, kAll, kBssid, kBssid, false},
      {"AssociatedGroupDeauthOfOwnBss", 0x24, 0x00C0, kAll, kBssid, kBssid, true},
      {"AssociatedGroupDisassocOfOwnBss", 0x24, 0x00A0, kAll, kOther, kBssid, true},
      {"AssociatedGroupDeauthOfAnotherBss", 0x24, 0x00C0, kAll, kBssid, kOther, false},
      {"AckOnlyWithControlBit", 0x04, sim::air::kFcAck, kNode, {}, {}, false},
      {"Ack", 0x02, sim::air::kFcAck, kNode, {}, {}, true},
      {"BlockAckToNode", 0x00, sim::air::kFcBlockAck, kNode, kBssid, {}, true},
  };
  for (const Case& c : cases) {
    // The addresses in main stay the same for every row and only the filter word changes, so a
    // row's result does not depend on the rows before it.
    main.filter = c.filter;
    Frame80211 f;
    f.frameControl = c.frameControl;
    f.addr1 = c.a1;
    f.addr2 = c.a2;
    f.addr3 = c.a3;
    EXPECT_EQ(RxModel::Passes(main, std::nullopt, sim::air::Build(f)), c.heard) << c.name;
  }
  // The second context's addresses are heard too.
  RxOn second;
  // Node and BSSID are both kOther, so addr1 of the to-DS frame matches the second context and
  // nothing in main. With the filter at 0, the same frame failing under std::nullopt shows that
  // the second context alone let it through.
  second.node = second.bssid = kOther;
  main.filter = 0;
  Frame80211 toSecond;
  toSecond.frameControl = sim::air::kFcData | sim::air::kFcToDs;
  toSecond.addr1 = kOther;
  toSecond.addr2 = kGroup;
  EXPECT_TRUE(RxModel::Passes(main, second, sim::air::Build(toSecond)));
  EXPECT_FALSE(RxModel::Passes(main, std::nullopt, sim::air::Build(toSecond)));
}

}  // namespace
