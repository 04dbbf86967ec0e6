// The connection manager's OID handlers and HT action frames through their upper-MAC
// events: the length rule of the one-value OIDs, the sets that change nothing, the
// 802.11n switch's refusals, the association-information record against stored
// responses, and the HT actions' address check and SM power-save bookkeeping.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/ndis/contract.h"
#include "sim/ucode/alive_microcode.h"
#include "tests/e2e/tests/hcnct_scenario.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace e2e {
namespace {

using namespace hcnct;

// Feeds OID events and management frames straight into the upper MAC's flow processor and checks
// statuses, byte counts, ordinals and the events that follow. `Oid` wraps a buffer in an
// `OidEventRequest`, runs one flow and hands everything back as an `Answer`, which the OID tests
// compare with the ordinals before and after. The `HtActions` fixture sends frames through `Rx`
// instead and looks at two results: the negotiated HT group of the active BSS, and the static
// `sent` list filled by a handler on the lower MAC. Handlers have to be registered before the step
// they watch.
struct Answer {
  NDIS_STATUS status;
  ULONG written, needed;
  std::vector<uint8_t> buffer;
};

// One OID event in a flow of its own; `buffer` empty means no buffer at all.
Answer Oid(Link& l, ULONG id, USHORT kind, std::vector<uint8_t> buffer) {
  // 0xAAAA is neither 0 nor a length expected here, so a handler that leaves `written` or `needed`
  // unset fails the comparison instead of passing by luck.
  ULONG written = 0xAAAA, read = 0, needed = 0xAAAA;
  OidEventRequest r{};
  // `data()` of an empty vector need not be null, so the no-buffer case is made explicit.
  r.buffer = buffer.empty() ? nullptr : buffer.data();
  r.bufferLength = r.outputLength = static_cast<ULONG>(buffer.size());
  r.bytesWritten = &written;
  r.methodBytesRead = &read;
  r.bytesNeeded = &needed;
  r.kind = kind;
  // The request holds pointers to this function's locals, so the answer has to be complete when
  // the call returns; it is read right away.
  const NDIS_STATUS s = fpStartFlowWithEvent(l.stack.upper(), id, 1, &r, sizeof(r));
  // `buffer` was taken by value: the flow writes into this copy, and the caller sees the bytes
  // only through the `Answer`.
  return {s, written, needed, buffer};
}

// Copies in host byte order; on a little-endian machine 7 becomes 07 00 00 00.
std::vector<uint8_t> Word(ULONG v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
// Does no bounds check: the caller must make sure that `at + 4` lies within the buffer. `memcpy`
// keeps unaligned offsets legal.
ULONG At32(const std::vector<uint8_t>& b, size_t at) {
  ULONG v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// The read's status is dropped; if the call leaves `v` alone, 0xDEAD comes back and matches
// neither 0 nor 1.
ULONG Lower(Link& l, ULONG ordinal) {
  ULONG v = 0xDEAD;
  hmacAlPtGetOrdinal(l.stack.upper(), static_cast<USHORT>(ordinal), &v);
  return v;
}

// ---- The one-value OIDs' lengths and kinds -------------------------------------------------

struct LengthCase {
  const char* name;
  ULONG event;
  // In the rows below 1 is a query, 2 a set, 4 a public query, 5 a set of the media OID and 7 a
  // method. A kind that the OID does not take gives INVALID_DATA.
  USHORT kind;
  size_t length;  // 0: no buffer
  NDIS_STATUS status;
  // It is 4 when the length is refused and 0 when the kind is. The rows with a refused kind all
  // bring 4 bytes, so they do not fix which check comes first.
  ULONG needed;
};

// Short queries answer BUFFER_OVERFLOW and short sets INVALID_LENGTH, except for the preamble OID,
// whose short set answers BUFFER_OVERFLOW as well. The rows pin that difference, so a common
// length check for all OIDs must keep it.
TEST(HcnctOidEvents, OneValueOidsAnswerShortBuffersWithTheBytesNeeded) {
  const LengthCase cases[] = {
      {"11n query short", HMAC_EV_OID_11N_MODE, 1, 3, NDIS_STATUS_BUFFER_OVERFLOW, 4},
      {"11n query without buffer", HMAC_EV_OID_11N_MODE, 1, 0, NDIS_STATUS_BUFFER_OVERFLOW, 4},
      {"11n set short", HMAC_EV_OID_11N_MODE, 2, 2, NDIS_STATUS_INVALID_LENGTH, 4},
      {"11n public query", HMAC_EV_OID_11N_MODE, 4, 4, NDIS_STATUS_INVALID_DATA, 0},
      {"5.2 GHz query short", HMAC_EV_OID_11N_CHANNEL_MODE_52, 1, 1, NDIS_STATUS_BUFFER_OVERFLOW, 4},
      {"2.4 GHz query short", HMAC_EV_OID_11N_CHANNEL_MODE_24, 1, 3, NDIS_STATUS_BUFFER_OVERFLOW, 4},
      {"2.4 GHz set short", HMAC_EV_OID_11N_CHANNEL_MODE_24, 2, 3, NDIS_STATUS_INVALID_LENGTH, 4},
      {"2.4 GHz method", HMAC_EV_OID_11N_CHANNEL_MODE_24, 7, 4, NDIS_STATUS_INVALID_DATA, 0},
      {"intolerant query short", HMAC_EV_OID_11N_FAT_CHANNEL_INTOLERANT, 1, 2, NDIS_STATUS_BUFFER_OVERFLOW, 4},
      {"intolerant set short", HMAC_EV_OID_11N_FAT_CHANNEL_INTOLERANT, 2, 1, NDIS_STATUS_INVALID_LENGTH, 4},
      {"preamble query short", HMAC_EV_OID_PREAMBLE_MODE, 1, 3, NDIS_STATUS_BUFFER_OVERFLOW, 4},
      {"preamble set short", HMAC_EV_OID_PREAMBLE_MODE, 2, 3, NDIS_STATUS_BUFFER_OVERFLOW, 4},
      {"preamble method", HMAC_EV_OID_PREAMBLE_MODE, 7, 4, NDIS_STATUS_INVALID_DATA, 0},
      {"media query short", HMAC_EV_OID_GEN_MEDIA_CONNECT_STATUS, 4, 3, NDIS_STATUS_BUFFER_OVERFLOW, 4},
      {"media set", HMAC_EV_OID_GEN_MEDIA_CONNECT_STATUS, 5, 4, NDIS_STATUS_INVALID_DATA, 0},
  };
  {
    // The link lives in an inner block so that its teardown has also run when the contract
    // violations are read at the end.
    Link l;
    ASSERT_TRUE(l.stack.ok()) << l.stack.error();
    // The preamble OID is the attempt's: associate first.
    ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
    // All rows share one association. Each is refused, so the link must still be up for the
    // full-length queries after the loop.
    for (const LengthCase& c : cases) {
      const Answer a = Oid(l, c.event, c.kind, std::vector<uint8_t>(c.length, 0));
      EXPECT_EQ(a.status, c.status) << c.name;
      EXPECT_EQ(a.needed, c.needed) << c.name;
      // A refusal must set the count to 0 itself, since `Oid` starts it at 0xAAAA.
      EXPECT_EQ(a.written, 0u) << c.name;
    }
    // Full buffers answer the value with 4 bytes.
    const Answer media = Oid(l, HMAC_EV_OID_GEN_MEDIA_CONNECT_STATUS, 4, Word(7));
    // The buffer went in holding 7, so the 0 read below must have been written by the handler.
    EXPECT_EQ(media.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(media.written, 4u);
    EXPECT_EQ(At32(media.buffer, 0), 0u);  // connected
    for (ULONG id : {HMAC_EV_OID_11N_MODE, HMAC_EV_OID_11N_CHANNEL_MODE_52, HMAC_EV_OID_11N_CHANNEL_MODE_24,
                     HMAC_EV_OID_11N_FAT_CHANNEL_INTOLERANT, HMAC_EV_OID_PREAMBLE_MODE}) {
      // The 7 again marks an untouched buffer: it would fail the check for at most 1. Whether the
      // setting is 0 or 1 is left open.
      const Answer a = Oid(l, id, 1, Word(7));
      EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS) << id;
      EXPECT_EQ(a.written, 4u) << id;
      EXPECT_LE(At32(a.buffer, 0), 1u) << id;
    }
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

// ---- Sets that change nothing --------------------------------------------------------------

TEST(HcnctOidEvents, SetsOfAnotherValueOrTheCurrentOneChangeNothing) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  // Registered after the association, so these handlers see nothing of what connecting posted.
  emRegisterHandlerForEvent(l.stack.upper()->eventManager, HMAC_EV_PREPARE_TERMINATE_CONNECTION, kRecorder, Record);
  emRegisterHandlerForEvent(l.stack.upper()->eventManager, HMAC_EV_11N_MODE_UPDATED, kRecorder, Record);
  struct Row {
    ULONG event;
    ULONG lowerOrdinal;  // 0: the upper intolerant ordinal
  } rows[] = {{HMAC_EV_OID_11N_MODE, MIB_HT_MODE},
              {HMAC_EV_OID_11N_CHANNEL_MODE_52, MIB_CHANNEL_WIDTH_52},
              {HMAC_EV_OID_11N_CHANNEL_MODE_24, MIB_CHANNEL_WIDTH_24},
              {HMAC_EV_OID_11N_FAT_CHANNEL_INTOLERANT, 0},
              {HMAC_EV_OID_PREAMBLE_MODE, MIB_PREAMBLE_MODE}};
  for (const Row& r : rows) {
    // Four of the settings are read back from the lower MAC; the intolerant one, marked by 0, is
    // read from the upper MAC's own ordinals.
    const ULONG before = r.lowerOrdinal ? Lower(l, r.lowerOrdinal) : l.Ord(MIB_FAT_CHANNEL_INTOLERANT);
    // Two values outside 0 and 1, then the current one. With a current value of 1 the sets are 2,
    // 0xFFFFFFFF and 1; each reports success with 4 bytes, and the ordinal must still be 1
    // afterwards.
    for (ULONG value : {2u, 0xFFFFFFFFu, before}) {
      const Answer a = Oid(l, r.event, 2, Word(value));
      EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS) << r.event << " " << value;
      EXPECT_EQ(a.written, 4u);
    }
    EXPECT_EQ(r.lowerOrdinal ? Lower(l, r.lowerOrdinal) : l.Ord(MIB_FAT_CHANNEL_INTOLERANT), before) << r.event;
  }
  // Gives an event that was queued but not yet delivered time to reach the recorder, without which
  // the empty lists would prove little.
  AssociatedStack::Run(20);
  EXPECT_TRUE(PostedOf(HMAC_EV_PREPARE_TERMINATE_CONNECTION).empty());
  EXPECT_TRUE(PostedOf(HMAC_EV_11N_MODE_UPDATED).empty());
  EXPECT_TRUE(l.stack.Associated());
}

// Sends the same set of 1 three times: with modulation 0 it succeeds without effect, without the
// band bit it is refused, and with both conditions met it switches the mode and posts one event.
TEST(HcnctOidEvents, ElevenNOnNeedsTheHtBandAndAModulationWithOfdm) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  emRegisterHandlerForEvent(l.stack.upper()->eventManager, HMAC_EV_11N_MODE_UPDATED, kRecorder, Record);
  FlowProcessor* up = l.stack.upper();
  // The mode must start at 0, because a set of the current value changes nothing and the later
  // checks would have no switch to see.
  ASSERT_EQ(hmacAlPtSetOrdinal(up, MIB_HT_MODE, 0), NDIS_STATUS_SUCCESS);
  const ULONG bands = Lower(l, MIB_CHANNEL_TABLE_BANDS);
  const ULONG modulation = l.Ord(MIB_MODULATION_TYPE);
  // CCK only: nothing changes.
  mibOrdTblSet(up->mib->ordTable, MIB_MODULATION_TYPE, 0);
  EXPECT_EQ(Oid(l, HMAC_EV_OID_11N_MODE, 2, Word(1)).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lower(l, MIB_HT_MODE), 0u);
  // Puts the modulation back so that only the band stands in the way next. A saved 0 is replaced
  // by 2, as 0 is the very value that blocks the switch.
  mibOrdTblSet(up->mib->ordTable, MIB_MODULATION_TYPE, modulation ? modulation : 2);
  // The channel table does not allow HT.
  ASSERT_EQ(hmacAlPtSetOrdinal(up, MIB_CHANNEL_TABLE_BANDS, bands & ~0x40u), NDIS_STATUS_SUCCESS);
  // With bit 0x40 cleared the caller is told NOT_SUPPORTED, whereas the modulation case above
  // reported success.
  const Answer refused = Oid(l, HMAC_EV_OID_11N_MODE, 2, Word(1));
  EXPECT_EQ(refused.status, NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Lower(l, MIB_HT_MODE), 0u);
  EXPECT_TRUE(PostedOf(HMAC_EV_11N_MODE_UPDATED).empty());
  // Sets the bit rather than restoring `bands`, so the last attempt meets the condition whatever
  // the table held at the start.
  ASSERT_EQ(hmacAlPtSetOrdinal(up, MIB_CHANNEL_TABLE_BANDS, bands | 0x40u), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Oid(l, HMAC_EV_OID_11N_MODE, 2, Word(1)).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lower(l, MIB_HT_MODE), 1u);
  const auto updated = PostedOf(HMAC_EV_11N_MODE_UPDATED);
  // Exactly one event in the whole test: neither of the first two attempts may have posted any.
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].data, Word(1));
}

// ---- Association information against the stored response ---------------------------------

void StoreResponse(Link& l, ULONG claimed, const std::vector<uint8_t>& body) {
  // The stored record is a 4-byte length followed by the body. `claimed` is independent of the
  // body's size, so the two can disagree: 2000 with 10 bytes gives a 14-byte record.
  std::vector<uint8_t> record(4 + body.size());
  std::memcpy(record.data(), &claimed, 4);
  // An empty vector's pointer may be null, which `memcpy` must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(record.data() + 4, body.data(), body.size());
  ASSERT_EQ(mibOrdVarLenTblSetLocked(l.stack.upper()->mib, MIB_ASSOC_RESPONSE_INFO, static_cast<ULONG>(record.size()),
                                     record.data()),
            NDIS_STATUS_SUCCESS);
}

// The answer to a real association gives the request's length; the stored response is then
// replaced row by row, and only the response part of the answer may change.
TEST(HcnctOidEvents, AssociationInformationNeverReadsPastTheStoredResponse) {
  Link l;
  ASSERT_TRUE(l.stack.ok());
  // Not associated: success without data.
  const Answer none = Oid(l, HMAC_EV_OID_802_11_ASSOCIATION_INFORMATION, 4, std::vector<uint8_t>(512));
  EXPECT_EQ(none.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(none.written, 0u);
  ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
  const Answer full = Oid(l, HMAC_EV_OID_802_11_ASSOCIATION_INFORMATION, 4, std::vector<uint8_t>(2048));
  ASSERT_EQ(full.status, NDIS_STATUS_SUCCESS);
  // The head is 40 bytes, with the length of the request's elements at 16 and that of the
  // response's at 32.
  const ULONG request = At32(full.buffer, 16), response = At32(full.buffer, 32);
  EXPECT_GT(request, 0u);
  EXPECT_GT(response, 0u);
  // For example, 50 bytes of request and 30 of response elements make 120.
  EXPECT_EQ(full.written, 40 + request + response);
  // A buffer one byte short: the length needed.
  const Answer shortOne =
      Oid(l, HMAC_EV_OID_802_11_ASSOCIATION_INFORMATION, 4, std::vector<uint8_t>(full.written - 1));
  EXPECT_EQ(shortOne.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(shortOne.needed, full.written);
  EXPECT_EQ(shortOne.written, 0u);
  // Responses without elements, shorter than their fixed fields, or claiming more than
  // the slot holds.
  struct Stored {
    const char* name;
    ULONG claimed;
    size_t bytes;
    // The smaller of `claimed` and `bytes`, less 6 bytes of fixed fields and never below 0: 4
    // bytes give 0, and min(2000, 10) - 6 gives 4.
    ULONG responseElements;
  } rows[] = {{"fixed fields only", 6, 6, 0}, {"four bytes", 4, 4, 0}, {"none", 0, 0, 0}, {"claims more", 2000, 10, 4}};
  for (const Stored& s : rows) {
    StoreResponse(l, s.claimed, std::vector<uint8_t>(s.bytes, 0x11));
    // 4096 bytes would also hold the 1994 elements that a claim of 2000 implies, with 2062 left
    // for the request, so a wrong length shows in the counts and not as a short buffer.
    const Answer a = Oid(l, HMAC_EV_OID_802_11_ASSOCIATION_INFORMATION, 4, std::vector<uint8_t>(4096));
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS) << s.name;
    EXPECT_EQ(At32(a.buffer, 32), s.responseElements) << s.name;
    // The response's offset follows the request's elements even when the response has none.
    EXPECT_EQ(At32(a.buffer, 36), 40 + request) << s.name;
    EXPECT_EQ(a.written, 40 + request + s.responseElements) << s.name;
  }
}

// ---- HT action frames -------------------------------------------------------------------------

class HtActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(l.stack.ok());
    ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
    // `sent` is static and keeps the entries of the previous test until it is cleared here.
    sent.clear();
    emRegisterHandlerForEvent(l.stack.lower()->eventManager, MMAC_EV_HT_ACTION_RECEIVED, kLowerRecorder, RecordLower);
    // The negotiated group of a 40 MHz HT association, SM power save static.
    Negotiated([](BssNegotiatedHt& n) {
      // Starting from width 1 and power save 0, a notified width of 0 and a mode of 1 both count
      // as changes.
      n.negotiated = 1;
      n.fortyMhz = 1;
      n.channelWidth = 1;
      n.apSmPowerSave = 0;
    });
  }
  // Runs `change` on the active BSS's group with the BSS table locked, so reads and writes do not
  // mix with the driver's own. Without an active description `change` is not called.
  void Negotiated(const std::function<void(BssNegotiatedHt&)>& change) {
    Mib* mib = l.stack.upper()->mib;
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    auto* d = static_cast<BssDescription*>(mibBssTblGetActiveFld(mib->bssTable, kBssFieldDescription));
    if (d) change(d->negotiatedHt);
    imibReleaseTblLock(mib, &lock);
  }
  BssNegotiatedHt Now() {
    // Stays zeroed when there is no active BSS.
    BssNegotiatedHt out{};
    Negotiated([&](BssNegotiatedHt& n) { out = n; });
    return out;
  }
  // An action of `body` through the management-frame dispatch; the passes down counted
  // by the microcode's add-station modifications.
  NDIS_STATUS Rx(const std::vector<uint8_t>& body, const Mac& a2 = AssociatedStack::kBssid,
                 const Mac& a3 = AssociatedStack::kBssid) {
    std::vector<uint8_t> frame(24, 0);
    // Management type 0 with subtype 13 in the upper four bits: 13 << 4 is 0xD0, an action frame.
    frame[0] = 0xD0;
    const Mac own = l.stack.own();
    // Receiver at 4, transmitter at 10 and BSSID at 16. The last two are parameters so that a test
    // can forge either alone.
    std::memcpy(frame.data() + 4, own.data(), 6);
    std::memcpy(frame.data() + 10, a2.data(), 6);
    std::memcpy(frame.data() + 16, a3.data(), 6);
    frame.insert(frame.end(), body.begin(), body.end());
    HmfmRxInfo info{};
    info.channel = AssociatedStack::kChannel;
    info.phyFlags = 1;
    RxMgmtFrameRecord record{&info, frame.data(), static_cast<ULONG>(frame.size())};
    const NDIS_STATUS s = fpStartFlowWithEvent(l.stack.upper(), HMAC_EV_RX_MGMT_FRAME, 0, &record, sizeof(record));
    // Lets a request handed to the lower MAC reach `RecordLower` before the caller counts.
    AssociatedStack::Run(2);
    return s;
  }
  size_t Updates() {
    std::lock_guard<std::mutex> g(g_mu);
    return sent.size();
  }
  // The requests the lower MAC's connection service took, recorded by a lower placeholder
  // row's service id (after the connection service's).
  static constexpr ULONG kLowerRecorder = 14;
  // Static because the handler is a plain function without access to the fixture object.
  static inline std::vector<std::vector<uint8_t>> sent;
  static NDIS_STATUS RecordLower(MacService*, FlowContext*, MacEvent* e) {
    // An event without data, or with less than a whole request, is not recorded but still answered
    // with success.
    const auto* r = e->data && e->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(e->data) : nullptr;
    std::lock_guard<std::mutex> g(g_mu);
    // Copies the bytes, so the checks do not depend on the sender's buffer after the event.
    if (r && r->buffer) sent.emplace_back(static_cast<uint8_t*>(r->buffer), static_cast<uint8_t*>(r->buffer) + r->bufferLength);
    return NDIS_STATUS_SUCCESS;
  }
  Link l;
};

// The steps build on each other: whether a frame is passed down depends on the mode the step
// before it left. In the one-byte form bit 0 enables and bit 1 selects dynamic, so 0x03 gives 1,
// 0x01 gives 0, and a clear bit 0 gives 3 whatever bit 1 says.
TEST_F(HtActions, SmPowerSaveRecordsEachChangeOnceInBothForms) {
  struct Step {
    const char* name;
    std::vector<uint8_t> body;
    UCHAR mode;   // recorded afterwards
    bool passed;  // handed to the lower MAC
  } steps[] = {
      {"enabled, dynamic", {7, 1, 0x03}, 1, true},
      {"the same again", {7, 1, 0x03}, 1, false},
      {"enabled, static", {7, 1, 0x01}, 0, true},
      {"not enabled", {7, 1, 0x00}, 3, true},
      {"not enabled while disabled", {7, 1, 0x02}, 3, false},
      {"older form, enabled dynamic", {7, 1, 1, 1}, 1, true},
      {"older form, enabled static", {7, 1, 1, 0}, 0, true},
      {"older form, a byte not 0 or 1", {7, 1, 2, 1}, 0, false},
      {"older form, a mode not 0 or 1", {7, 1, 0, 9}, 0, false},
      {"five bytes", {7, 1, 3, 0, 0}, 0, false},
      {"two bytes", {7, 1}, 0, false},
      {"another action", {7, 9, 3}, 0, false},
  };
  for (const Step& s : steps) {
    const size_t before = Updates();
    Rx(s.body);
    EXPECT_EQ(Now().apSmPowerSave, s.mode) << s.name;
    EXPECT_EQ(Updates() - before, s.passed ? 1u : 0u) << s.name;
  }
  // The request: the AP's address, category, action, the power control (the older form's
  // two bytes combined), zeros, the action's length.
  ASSERT_EQ(sent.size(), 5u);
  // The older form's 1 and 1 combine to 1 | 1 << 1 = 3. The control byte is at 8, and the length
  // at 12 is 4 for this body.
  const std::vector<uint8_t> older = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 7, 1, 3, 0, 0, 0, 4, 0, 0, 0};
  EXPECT_EQ(sent[3], older);
  // The first request carries the same control 3; its length of 3 is what tells the forms apart.
  EXPECT_EQ(sent[0][8], 3);
  EXPECT_EQ(sent[0][12], 3);
  EXPECT_TRUE(l.stack.Associated());
}

// Each of the first three frames would change the group or be passed down if it were accepted, as
// the fixture starts from power save 0 and width 1.
TEST_F(HtActions, OnlyTheActiveBssItselfIsHeard) {
  const Mac other = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
  const size_t before = Updates();
  Rx({7, 1, 0x03}, other, AssociatedStack::kBssid);  // forged sender
  Rx({7, 1, 0x03}, AssociatedStack::kBssid, other);  // another BSSID
  Rx({7, 0, 0}, other, AssociatedStack::kBssid);
  EXPECT_EQ(Now().apSmPowerSave, 0);
  EXPECT_EQ(Now().channelWidth, 1);
  EXPECT_EQ(Updates(), before);
  // The same body from the right address is taken, so the refusals above were due to the addresses
  // and not the content.
  Rx({7, 1, 0x03});
  EXPECT_EQ(Now().apSmPowerSave, 1);
  EXPECT_EQ(Updates(), before + 1);
}

TEST_F(HtActions, NotifyWidthNeedsAFortyMegahertzHtAssociation) {
  size_t before = Updates();
  Rx({7, 0, 0});
  EXPECT_EQ(Now().channelWidth, 0);
  EXPECT_EQ(Updates(), before + 1);
  // The width is 0 by now, so a notify of 1 would be a visible change if it were let through.
  Negotiated([](BssNegotiatedHt& n) { n.fortyMhz = 0; });
  before = Updates();
  Rx({7, 0, 1});
  EXPECT_EQ(Now().channelWidth, 0);
  // Now the width is 40 MHz but the group is not negotiated, which has to stop the power-save
  // action as well as the width.
  Negotiated([](BssNegotiatedHt& n) { n.fortyMhz = 1, n.negotiated = 0; });
  Rx({7, 0, 1});
  Rx({7, 1, 0x03});
  EXPECT_EQ(Now().channelWidth, 0);
  EXPECT_EQ(Now().apSmPowerSave, 0);
  // `before` was taken ahead of all three refused frames, so this one check covers them together.
  EXPECT_EQ(Updates(), before);
}

}  // namespace
}  // namespace e2e
