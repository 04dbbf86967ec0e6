// Key sets and deletes from two processors while acknowledgements arrive on a third: the
// key store changes only under the station-table lock, which every send gives up, and
// each microcode slot ends free or held by exactly one key (ThreadSanitizer reports a
// race otherwise).
#include <thread>
#include <vector>

#include "win_driver/lower_mac/security/tests/msec_fixture.h"

namespace mmactest {
namespace {

class MsecRaceTest : public MsecTest {};

void SetKeyIn(FlowProcessor* lower, const KeySpec& k) {
  KeySetRequest r = MakeKeySet(k);
  ULONG read = 0, needed = 0;
  mmacAlMpSetInformation(lower, MMAC_CMD_KEY_SET, &r, sizeof(r), &read, &needed);
}

void DeleteKeyIn(FlowProcessor* lower, ULONG keyIndex, const Mac& address, ULONG flags) {
  KeyDeleteRequest r{};
  r.keyIndex = keyIndex;
  std::memcpy(r.address, address.data(), 6);
  r.flags = flags;
  ULONG read = 0, needed = 0;
  mmacAlMpSetInformation(lower, MMAC_CMD_KEY_DELETE, &r, sizeof(r), &read, &needed);
}

// Each slot ends free or held by exactly one valid key.
void ExpectEachSlotOwnedOnce(MmacSecurityContext* s, StationSecurity* sec) {
  ASSERT_NE(sec, nullptr);
  std::vector<const SecurityKey*> holders = {&sec->UnicastKey, &sec->MulticastKey, &sec->OldUnicastKey,
                                             &sec->OldMulticastKey};
  for (const SecurityKey& g : s->globalKeys) holders.push_back(&g);
  for (const SecurityKey& g : s->previousGlobalKeys) holders.push_back(&g);
  for (ULONG slot = 0; slot < kMsecUCodeKeySlots; slot++) {
    int owners = 0;
    for (const SecurityKey* k : holders)
      if ((k->KeyFlags & KEY_FLAG_VALID) && k->UCodeKeyIndex == slot) owners++;
    SCOPED_TRACE(slot);
    EXPECT_EQ(owners, s->slots[slot].state == kMsecSlotFree ? 0 : 1);
  }
}

// A global key set and deleted by id on two processors, and pairwise keys set and
// removed by an empty key on a third: no slot is freed under a key that holds it, and
// the default key index names a valid key.
TEST_F(MsecRaceTest, GlobalSetAgainstDeleteOfTheSameIdAndEmptyKeys) {
  Start(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  FlowProcessor* lower = fp();
  std::vector<std::thread> threads;
  threads.emplace_back([lower] {
    for (ULONG i = 0; i < 200; i++)
      SetKeyIn(lower, {kMsecRequestCipherWep, 13, 1, KEY_FLAG_GROUP | KEY_FLAG_TX, kBroadcastMac,
                       static_cast<UCHAR>(i)});
  });
  threads.emplace_back([lower] {
    for (ULONG i = 0; i < 200; i++) DeleteKeyIn(lower, 1, kBroadcastMac, KEY_DEL_GROUP);
  });
  threads.emplace_back([lower] {
    for (ULONG i = 0; i < 200; i++)
      SetKeyIn(lower, {kMsecCipherCcmp, (i & 1) ? 0u : 16u, 0, KEY_FLAG_TX, kApAddress, static_cast<UCHAR>(i)});
  });
  for (auto& t : threads) t.join();
  Run(400000);
  MmacSecurityContext* s = Sec();
  ExpectEachSlotOwnedOnce(s, ApSecurity());
  if (s->defaultTxKeyIndex >= 0) {
    EXPECT_TRUE(s->globalKeys[s->defaultTxKeyIndex].KeyFlags & KEY_FLAG_VALID);
  }
}

TEST_F(MsecRaceTest, SetsDeletesAndAcknowledgementsKeepEachSlotOwnedOnce) {
  Start(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  FlowProcessor* lower = fp();
  std::vector<std::thread> threads;
  threads.emplace_back([lower] {
    for (ULONG i = 0; i < 150; i++) {
      SetKeyIn(lower, {kMsecCipherCcmp, 16, i % 4, KEY_FLAG_TX | ((i & 1) ? KEY_FLAG_GROUP : 0), kApAddress,
                       static_cast<UCHAR>(i)});
      if (i % 5 == 4) DeleteKeyIn(lower, 0, kApAddress, KEY_DEL_ALL);
    }
  });
  threads.emplace_back([lower] {
    for (ULONG i = 0; i < 150; i++) {
      SetKeyIn(lower, {kMsecRequestCipherWep, 5, i % 4, KEY_FLAG_GROUP, kBroadcastMac, static_cast<UCHAR>(i)});
      if (i % 7 == 6) DeleteKeyIn(lower, i % 4, kBroadcastMac, KEY_DEL_GROUP);
    }
  });
  threads.emplace_back([lower] {
    for (ULONG i = 0; i < 300; i++) {
      KeyAckRecord ack{};
      ack.token = 2 * i + 1;
      ack.time = 1000 + i;
      ack.slot = static_cast<UCHAR>(i % 8);
      fpStartFlowWithEvent(lower, (i & 1) ? MMAC_EV_WEP_KEY_ACK : MMAC_EV_KEY_ACK, 0, &ack, sizeof(ack));
    }
  });
  for (auto& t : threads) t.join();
  Run(400000);

  ExpectEachSlotOwnedOnce(Sec(), ApSecurity());
}

}  // namespace
}  // namespace mmactest
