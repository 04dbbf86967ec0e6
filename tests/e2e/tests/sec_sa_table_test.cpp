// The security-association machine on the AP's BSS entry of an associated stack: every
// row of the transition table, run once from its (mode, state), lands where the row says
// and announces encryption exactly where the row's actions do; then the cases whose order
// or bookkeeping matters (safe mode's first key, the shared default key's installations,
// the shared-key responder's challenge).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/random.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace e2e {
namespace {

constexpr ULONG kSecurityService = 13;
constexpr ULONG kLowerRecorder = 19;
constexpr ULONG kUpperRecorder = 20;

// One log of what went down and what was announced, in order.
struct Log {
  static inline std::vector<std::string> entries;
  static inline std::vector<KIRQL> deleteIrqls;
  static inline bool refuseSets = false;
  static size_t Count(const std::string& what) {
    size_t n = 0;
    for (const auto& e : entries) n += e == what;
    return n;
  }
};

NDIS_STATUS RecordSet(MacService*, FlowContext*, MacEvent* e) {
  const auto* r = static_cast<const OidEventRequest*>(e->data);
  KeySetRequest k{};
  if (r && r->buffer && r->bufferLength >= sizeof(k)) std::memcpy(&k, r->buffer, sizeof(k));
  Log::entries.push_back(k.keyLength ? "set" : "null");
  return Log::refuseSets ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
}
NDIS_STATUS RecordDelete(MacService*, FlowContext*, MacEvent*) {
  Log::entries.push_back("delete");
  Log::deleteIrqls.push_back(KeGetCurrentIrql());
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS RecordReady(MacService*, FlowContext*, MacEvent*) {
  Log::entries.push_back("ready");
  return NDIS_STATUS_SUCCESS;
}

struct Row {
  ULONG mode, state, event, nextMode, nextState;
  int ready;  // encryption-ready announcements the row's actions make
};

// The table as the association machine should run it.
const Row kRows[] = {
#include "tests/e2e/tests/sec_sa_rows.inc"
};

class SecSaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::entries.clear();
    Log::deleteIrqls.clear();
    Log::refuseSets = false;
    stack_ = std::make_unique<AssociatedStack>();
    ASSERT_TRUE(stack_->ok()) << stack_->error();
    ASSERT_EQ(stack_->Associate(), NDIS_STATUS_SUCCESS);
    EventManager* lower = stack_->lower()->eventManager;
    ASSERT_EQ(emRegisterHandlerForEvent(lower, MMAC_EV_KEY_SET, kLowerRecorder, RecordSet), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(emRegisterHandlerForEvent(lower, MMAC_EV_KEY_DELETE, kLowerRecorder, RecordDelete), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(emRegisterHandlerForEvent(stack_->upper()->eventManager, HMAC_EV_ENCRYPTION_READY, kUpperRecorder,
                                        RecordReady),
              NDIS_STATUS_SUCCESS);
    sec_ = secContextOf(stack_->upper()->services->slots[kSecurityService - 1]);
    ASSERT_NE(sec_, nullptr);
  }
  void TearDown() override { stack_.reset(); }

  // Puts the AP entry in (mode, state) and raises `event` on it as a raiser would.
  NDIS_STATUS Raise(ULONG mode, ULONG state, ULONG event, void* argument = nullptr) {
    const MibBssKey key = AssociatedStack::Key();
    SaEventContext e{};
    e.securityContext = sec_;
    e.lockMode = 1;
    EXPECT_EQ(hSecLockGetBSSEntry(sec_, &key, 0, 1, &e.lockRequest, &e.securityRecord, &e.bssDescription),
              NDIS_STATUS_SUCCESS);
    if (!e.securityRecord) return STATUS_UNSUCCESSFUL;
    e.securityRecord->saMode = mode;
    e.securityRecord->saState = state;
    e.securityRecord->encryptionReadyPosted = 0;
    std::memcpy(e.bssid, e.bssDescription->key.bssid, 6);
    const NDIS_STATUS status = hSecSaSetEvt(nullptr, event, &e, argument);
    if (!e.lockReleased) imibReleaseTblLock(sec_->pMib, &e.lockRequest);
    AssociatedStack::Run(5);
    return status;
  }
  // Raises `event` on the AP entry in whatever (mode, state) it is in.
  NDIS_STATUS RaiseHere(ULONG event, void* argument = nullptr) {
    const auto [mode, state] = ModeState();
    SaEventContext e{};
    e.securityContext = sec_;
    e.lockMode = 1;
    const MibBssKey key = AssociatedStack::Key();
    EXPECT_EQ(hSecLockGetBSSEntry(sec_, &key, 0, 1, &e.lockRequest, &e.securityRecord, &e.bssDescription),
              NDIS_STATUS_SUCCESS);
    if (!e.securityRecord) return STATUS_UNSUCCESSFUL;
    EXPECT_EQ(e.securityRecord->saMode, mode);
    EXPECT_EQ(e.securityRecord->saState, state);
    std::memcpy(e.bssid, e.bssDescription->key.bssid, 6);
    const NDIS_STATUS status = hSecSaSetEvt(nullptr, event, &e, argument);
    if (!e.lockReleased) imibReleaseTblLock(sec_->pMib, &e.lockRequest);
    AssociatedStack::Run(5);
    return status;
  }
  std::pair<ULONG, ULONG> ModeState() {
    MibLockRequest lock{};
    BssSecurityRecord* r = nullptr;
    const MibBssKey key = AssociatedStack::Key();
    if (hSecLockGetBSSEntry(sec_, &key, 0, 1, &lock, &r, nullptr) != NDIS_STATUS_SUCCESS) return {99, 99};
    const std::pair<ULONG, ULONG> out{r->saMode, r->saState};
    imibReleaseTblLock(sec_->pMib, &lock);
    return out;
  }
  ULONG SoftwareCrypto() {
    ULONG v = 77;
    EXPECT_EQ(hmacAlPtGetOrdinal(stack_->upper(), MIB_SW_CRYPTO_ENABLED, &v), NDIS_STATUS_SUCCESS);
    return v;
  }
  void SetFipsMode(ULONG value) { mibOrdTblSet(sec_->pFixedOrdTbl, MIB_FIPS_MODE, value); }
  // A default WEP key as the OS's default-key set leaves it.
  void StoreDefaultKey(ULONG index, UCHAR flags) {
    KIRQL irql;
    KeAcquireSpinLock(&sec_->lock.lock, &irql);
    WepKeySlot& k = sec_->globalKey[index];
    for (ULONG i = 0; i < 13; i++) k.material[i] = static_cast<UCHAR>(0x30 + i);
    k.length = 13;
    k.flags = flags;
    k.installCnt = 0;
    KeReleaseSpinLock(&sec_->lock.lock, irql);
  }
  USHORT InstallCount(ULONG index) {
    KIRQL irql;
    KeAcquireSpinLock(&sec_->lock.lock, &irql);
    const USHORT n = sec_->globalKey[index].installCnt;
    KeReleaseSpinLock(&sec_->lock.lock, irql);
    return n;
  }

  std::unique_ptr<AssociatedStack> stack_;
  HmacSecurityContext* sec_ = nullptr;
};

// An authentication frame under construction: 24-byte header, 6 fixed bytes, room after.
struct AuthFrame {
  UCHAR body[512] = {};
  MgmtFrameDescriptor frame{};
  AuthFrame() {
    frame.fixedFields = body;
    frame.fixedFieldsLength = 6;
    frame.writePosition = body + 6;
    frame.bodyEnd = body + sizeof(body);
  }
  // Raised without a flow, the element nodes come from the pool.
  ~AuthFrame() { utilClearIeDesc(&frame.ie); }
};

TEST_F(SecSaTest, EveryRowLandsWhereItSaysAndAnnouncesAsItsActionsDo) {
  int row = 0;
  for (const Row& r : kRows) {
    SCOPED_TRACE(::testing::Message() << "row " << row++ << ": mode " << r.mode << " state " << r.state
                                      << " event " << r.event);
    Log::entries.clear();
    AuthFrame frame;
    UCHAR received[6 + 2 + 16] = {1, 0, 2, 0, 0, 0, 16, 16};
    SecAuthFrameBody body{received, sizeof(received)};
    void* argument = r.event == SA_EVENT_AUTH_SEQ2_RX_SUCCESS ? static_cast<void*>(&body) : &frame.frame;
    // A request being filled carries the station's own WPA element (the open network's
    // policy); a CCKM attempt, and the fast reassociation's fill, from BEFORE_REASSOC have a
    // KRK, so that they stay there.
    static const UCHAR kWpa[] = {221, 6, 0x00, 0x50, 0xF2, 1, 1, 0};
    if (r.event == SA_EVENT_ASSOC_REQ_FILL) {
      ASSERT_EQ(utilAddIeBounded(nullptr, &frame.frame.writePosition, frame.frame.bodyEnd, kWpa,
                                 &frame.frame.ie.lists[IeKindTable[kIeIdVendor]]),
                NDIS_STATUS_SUCCESS);
    }
    sec_->cckmKrk.bValid =
        r.state == SA_STATE_BEFORE_REASSOC && (r.event == SA_EVENT_CCKM || r.event == SA_EVENT_ASSOC_REQ_FILL);
    EXPECT_EQ(Raise(r.mode, r.state, r.event, argument), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ModeState(), std::make_pair(r.nextMode, r.nextState));
    EXPECT_EQ(Log::Count("ready"), static_cast<size_t>(r.ready));
  }
  // A (mode, state) without the event's row changes nothing.
  EXPECT_EQ(Raise(SA_MODE_OPEN, SA_STATE_ENCR_DISABLED, SA_EVENT_SET_KEY), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ModeState(), std::make_pair(SA_MODE_OPEN, SA_STATE_ENCR_DISABLED));
  EXPECT_EQ(Raise(SA_MODE_OPEN, SA_STATE_ENCR_DISABLED, kSaEventCount), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ModeState(), std::make_pair(SA_MODE_OPEN, SA_STATE_ENCR_DISABLED));
}

TEST_F(SecSaTest, ARefusedInstallAnnouncesNothing) {
  // The lower MAC refuses every key.
  emDisableHandlerForEvent(stack_->lower()->eventManager, MMAC_EV_KEY_SET, 15);
  Log::refuseSets = true;
  const struct {
    ULONG mode, state, event;
  } cases[] = {
      {SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY, SA_EVENT_SET_KEY},
      {SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY, SA_EVENT_SET_GROUP_KEY},
      {SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_NOT_READY, SA_EVENT_SET_KEY},
      {SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, SA_EVENT_SET_KEY},
      {SA_MODE_OPEN_WEP, SA_STATE_BEFORE_ASSOC, SA_EVENT_ASSOC_SUCCESS_COMPLETE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " state " << c.state << " event " << c.event);
    StoreDefaultKey(0, kSecKeyValid | kSecKeyTransmit);
    Log::entries.clear();
    EXPECT_NE(Raise(c.mode, c.state, c.event), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Log::Count("set"), 1u);
    EXPECT_EQ(Log::Count("ready"), 0u);
    EXPECT_EQ(ModeState().second, SA_STATE_ENCR_NOT_READY);
    EXPECT_EQ(InstallCount(0), 0u) << "tried again at the next installation";
  }
}

TEST_F(SecSaTest, AnOpenLinkSwitchesSoftwareCryptoBackOff) {
  // An earlier safe-mode link left the lower MAC's software crypto on.
  ASSERT_EQ(Raise(SA_MODE_OPEN, SA_STATE_ENCR_DISABLED, SA_EVENT_ENABLE_ENCRYPTION_OFFLOAD), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SoftwareCrypto(), 1u);
  SetFipsMode(0);
  ASSERT_EQ(Raise(SA_MODE_OPEN, SA_STATE_ENCR_DISABLED, SA_EVENT_ASSOC_SUCCESS), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(SoftwareCrypto(), 0u);
  SetFipsMode(2);  // GSO
  ASSERT_EQ(Raise(SA_MODE_OPEN, SA_STATE_ENCR_DISABLED, SA_EVENT_ASSOC_SUCCESS), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(SoftwareCrypto(), 1u);
}

TEST_F(SecSaTest, SafeModeAnnouncesTheFirstKeyOnceAfterTheNullKey) {
  SetFipsMode(1);
  ASSERT_EQ(Raise(SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, SA_EVENT_ASSOC_SUCCESS), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(ModeState(), std::make_pair(SA_MODE_RSNA, SA_STATE_FIPS_ENABLED));
  EXPECT_EQ(SoftwareCrypto(), 1u);
  Log::entries.clear();
  ASSERT_EQ(RaiseHere(SA_EVENT_SET_KEY), NDIS_STATUS_SUCCESS);
  ASSERT_FALSE(Log::entries.empty());
  EXPECT_EQ(Log::entries.back(), "ready") << "announced after the null keys went down";
  EXPECT_EQ(Log::Count("ready"), 1u);
  EXPECT_EQ(Log::Count("set"), 0u) << "only null keys under safe mode";
  ASSERT_EQ(RaiseHere(SA_EVENT_SET_GROUP_KEY), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Log::Count("ready"), 1u) << "once per association";
  // The next association announces again.
  ASSERT_EQ(RaiseHere(SA_EVENT_DEAUTH), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(RaiseHere(SA_EVENT_ASSOC_SUCCESS), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(RaiseHere(SA_EVENT_SET_KEY), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Log::Count("ready"), 2u);
}

TEST_F(SecSaTest, ADefaultKeySharedByThreeAssociationsGoesWithTheThirdDeauthentication) {
  StoreDefaultKey(2, kSecKeyValid | kSecKeyTransmit | kSecKeyStatic);
  for (int i = 0; i < 3; i++) {
    // Each association installs it once more (the slot is re-armed as a key-id set does).
    KIRQL irql;
    KeAcquireSpinLock(&sec_->lock.lock, &irql);
    const USHORT count = sec_->globalKey[2].installCnt;
    sec_->globalKey[2].installCnt = 0;
    KeReleaseSpinLock(&sec_->lock.lock, irql);
    ASSERT_EQ(Raise(SA_MODE_OPEN_WEP, SA_STATE_BEFORE_ASSOC, SA_EVENT_ASSOC_SUCCESS_COMPLETE), NDIS_STATUS_SUCCESS);
    KeAcquireSpinLock(&sec_->lock.lock, &irql);
    sec_->globalKey[2].installCnt = static_cast<USHORT>(count + 1);
    KeReleaseSpinLock(&sec_->lock.lock, irql);
  }
  ASSERT_EQ(InstallCount(2), 3u);
  Log::entries.clear();
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(Raise(SA_MODE_OPEN_WEP, SA_STATE_ENCR_READY, SA_EVENT_DEAUTH), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Log::Count("delete"), 0u) << i;
  }
  EXPECT_EQ(InstallCount(2), 1u);
  ASSERT_EQ(Raise(SA_MODE_OPEN_WEP, SA_STATE_ENCR_READY, SA_EVENT_DEAUTH), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Log::Count("delete"), 1u);
  EXPECT_EQ(InstallCount(2), 0u);
  // The delete went down with no lock of the service held (from this passive thread).
  ASSERT_EQ(Log::deleteIrqls.size(), 1u);
  EXPECT_EQ(Log::deleteIrqls[0], PASSIVE_LEVEL);
  // A static key is kept for the next association.
  EXPECT_TRUE(sec_->globalKey[2].flags & kSecKeyValid);
}

TEST_F(SecSaTest, SharedKeyResponderSendsAFreshChallengeAndKnowsItsAnswer) {
  AuthFrame first, second;
  ASSERT_EQ(Raise(SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY, SA_EVENT_AUTH_SEQ2_TX, &first.frame),
            NDIS_STATUS_SUCCESS);
  const UCHAR* challenge = first.body + 6;
  ASSERT_EQ(challenge[0], 16);
  ASSERT_EQ(challenge[1], 128);
  EXPECT_EQ(first.frame.writePosition, first.body + 6 + 130);
  EXPECT_TRUE(hSecIsChallengeAnswered(sec_, challenge, 130));
  ASSERT_EQ(Raise(SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY, SA_EVENT_AUTH_SEQ2_TX, &second.frame),
            NDIS_STATUS_SUCCESS);
  EXPECT_NE(0, std::memcmp(first.body + 8, second.body + 8, 128)) << "each challenge is new";
  EXPECT_FALSE(hSecIsChallengeAnswered(sec_, challenge, 130)) << "an old challenge is no answer";
  EXPECT_TRUE(hSecIsChallengeAnswered(sec_, second.body + 6, 130));
  UCHAR shortAnswer[130];
  std::memcpy(shortAnswer, second.body + 6, sizeof(shortAnswer));
  shortAnswer[1] = 64;
  EXPECT_FALSE(hSecIsChallengeAnswered(sec_, shortAnswer, 66));

  // No random bytes: nothing is kept, the frame is not sent, and no answer can match.
  AuthFrame third;
  platform::RandomFailNext(1);
  EXPECT_NE(Raise(SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY, SA_EVENT_AUTH_SEQ2_TX, &third.frame),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ModeState(), std::make_pair(SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY));
  EXPECT_FALSE(hSecIsChallengeAnswered(sec_, second.body + 6, 130));
  UCHAR empty[2] = {16, 0};
  EXPECT_FALSE(hSecIsChallengeAnswered(sec_, empty, 2));
}

TEST_F(SecSaTest, SharedKeyInitiatorEchoesTheReceivedChallenge) {
  UCHAR received[6 + 2 + 40] = {1, 0, 2, 0, 0, 0, 16, 40};
  for (int i = 0; i < 40; i++) received[8 + i] = static_cast<UCHAR>(0xA0 + i);
  SecAuthFrameBody body{received, sizeof(received)};
  ASSERT_EQ(Raise(SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH, SA_EVENT_AUTH_SEQ2_RX_SUCCESS, &body),
            NDIS_STATUS_SUCCESS);
  AuthFrame frame;
  ASSERT_EQ(RaiseHere(SA_EVENT_AUTH_SEQ3_TX, &frame.frame), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(frame.frame.header.frameControl & 0x4000);
  EXPECT_EQ(0, std::memcmp(frame.body + 6, received + 6, 42));
  EXPECT_EQ(frame.frame.writePosition, frame.body + 6 + 42);
  // An element that claims more than the body holds is not kept.
  UCHAR lying[6 + 2 + 4] = {1, 0, 2, 0, 0, 0, 16, 200};
  SecAuthFrameBody cut{lying, sizeof(lying)};
  ASSERT_EQ(Raise(SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH, SA_EVENT_AUTH_SEQ2_RX_SUCCESS, &cut), NDIS_STATUS_SUCCESS);
  AuthFrame again;
  ASSERT_EQ(RaiseHere(SA_EVENT_AUTH_SEQ3_TX, &again.frame), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(again.body[7], 0) << "the earlier challenge is wiped, not echoed";
  EXPECT_NE(0, std::memcmp(again.body + 6, received + 6, 42));
}

}  // namespace
}  // namespace e2e
