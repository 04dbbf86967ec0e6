// Frame building, the added elements and the update-IE store, and receive dispatch.
#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "win_driver/upper_mac/scan_connection/tests/hmfm_ndis6_fixture.h"
#include <unistd.h>

namespace hmfm_test {
namespace {

using sim::air::ApConfig;
using sim::air::SimAccessPoint;

std::vector<std::vector<uint8_t>> g_sent;  // frames of HMAC_EV_TX_MGMT_FRAME / PROBE_REQ_FILL_COMPLETE
ULONG g_fillBytes = 0;                     // body bytes the test's fill handler writes

NDIS_STATUS KeepFrame(MacService*, FlowContext*, MacEvent* e) {
  const auto* r = static_cast<const TxMgmtFrameRecord*>(e->data);
  g_sent.emplace_back(r->frame, r->frame + r->frameLength);
  HmfmTest::posted.push_back({e->id, {}});
  return NDIS_STATUS_SUCCESS;
}

// Stands for a service that fills the body: `g_fillBytes` bytes of one vendor element run.
NDIS_STATUS FillBody(MacService*, FlowContext* flow, MacEvent* e) {
  auto* f = static_cast<MgmtFrameDescriptor*>(e->data);
  ULONG left = g_fillBytes;
  while (left >= 2) {
    const ULONG n = left - 2 > 255 ? 255 : left - 2;
    UCHAR element[257] = {221, static_cast<UCHAR>(n), 0x00, 0x99, 0x99};
    utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, element, &f->ie.lists[38]);
    left -= n + 2;
  }
  return NDIS_STATUS_SUCCESS;
}

class HmfmFrameTest : public HmfmTest {
 public:
  void Begin() {
    Start();
    g_sent.clear();
    g_fillBytes = 0;
    for (ULONG id : {HMAC_EV_TX_MGMT_FRAME, HMAC_EV_PROBE_REQ_FILL_COMPLETE})
      ASSERT_EQ(emRegisterHandlerForEvent(Fp()->eventManager, id, kRecorderService, KeepFrame), NDIS_STATUS_SUCCESS);
    for (ULONG id : {HMAC_EV_RX_ASSOC_REQ, HMAC_EV_RX_ASSOC_RESP, HMAC_EV_RX_REASSOC_REQ, HMAC_EV_RX_REASSOC_RESP,
                     HMAC_EV_RX_PROBE_REQ, HMAC_EV_RX_DISASSOC, HMAC_EV_RX_DISASSOC_IBSS, HMAC_EV_RX_AUTH,
                     HMAC_EV_RX_AUTH_IBSS, HMAC_EV_RX_DEAUTH, HMAC_EV_RX_DEAUTH_IBSS, HMAC_EV_RX_ACTION_SPECTRUM,
                     HMAC_EV_RX_ACTION_QOS, HMAC_EV_RX_ACTION_DLS, HMAC_EV_RX_ACTION_BLOCK_ACK,
                     HMAC_EV_RX_ACTION_RADIO_MEASUREMENT, HMAC_EV_RX_ACTION_HT, HMAC_EV_MGMT_ADDRESS_FILL})
      Record(id);
  }
  NDIS_STATUS Create(UCHAR frameControl, USHORT probeKind = kProbeKindSend, UCHAR category = 0, PVOID context = nullptr,
                     ULONG length = 0, LONG flag = 1) {
    MgmtFrameRequest r{};
    r.frameControl = frameControl;
    r.category = category;
    r.probeKind = probeKind;
    std::memset(r.peer, 0x44, 6);
    r.context = context;
    r.dataLength = length;
    return fpStartFlowWithEvent(Fp(), HMAC_EV_MGMT_FRAME_CREATE, flag, &r, sizeof(r));
  }
  NDIS_STATUS UpdateIe(ULONG operation, UCHAR mask, std::vector<uint8_t> elements, ULONG* written = nullptr,
                       ULONG* needed = nullptr, LONG lengthDelta = 0, USHORT kind = 2) {
    std::vector<uint8_t> b(12 + elements.size());
    const ULONG length = static_cast<ULONG>(static_cast<LONG>(elements.size()) + lengthDelta);
    std::memcpy(b.data(), &operation, 4);
    b[4] = mask;
    std::memcpy(b.data() + 8, &length, 4);
    std::memcpy(b.data() + 12, elements.data(), elements.size());
    if (b.size() < 16) b.resize(16);
    ULONG w = 0, n = 0;
    OidEventRequest r{};
    r.buffer = b.data();
    r.bufferLength = static_cast<ULONG>(b.size());
    r.bytesWritten = &w;
    r.bytesNeeded = &n;
    r.kind = kind;
    const NDIS_STATUS s = Oid(HMAC_EV_OID_UPDATE_IE, &r);
    if (written) *written = w;
    if (needed) *needed = n;
    return s;
  }
  // The elements of the last sent frame after `fixed` bytes of body.
  std::vector<uint8_t> SentElements(ULONG fixed) {
    const auto& f = g_sent.back();
    return {f.begin() + 24 + fixed, f.end()};
  }
};

std::vector<uint8_t> Mgmt(UCHAR subtype, std::vector<uint8_t> body) {
  std::vector<uint8_t> f(24, 0);
  f[0] = subtype;
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

TEST_F(HmfmFrameTest, ReceivedFramesAreDispatchedBySubtypeAndCategory) {
  Begin();
  struct Case {
    UCHAR subtype;
    std::vector<uint8_t> body;
    NDIS_STATUS status;
    ULONG event;  // 0: none
  } cases[] = {
      {0x00, {1, 0, 10, 0, 0, 1, 'a'}, 0, HMAC_EV_RX_ASSOC_REQ},
      {0x10, {1, 0, 0, 0, 1, 0xC0}, 0, HMAC_EV_RX_ASSOC_RESP},
      {0x20, std::vector<uint8_t>(10, 0), 0, HMAC_EV_RX_REASSOC_REQ},
      {0x30, std::vector<uint8_t>(6, 0), 0, HMAC_EV_RX_REASSOC_RESP},
      {0x40, {0, 1, 'a', 1}, 0, HMAC_EV_RX_PROBE_REQ},
      {0x40, {0, 0, 1}, STATUS_UNSUCCESSFUL, 0},
      {0x90, {}, 0, 0},
      {0xA0, {3, 0}, 0, HMAC_EV_RX_DISASSOC},
      {0xA0, {}, STATUS_UNSUCCESSFUL, 0},
      {0xB0, {0, 0, 1, 0, 0, 0}, 0, HMAC_EV_RX_AUTH},
      {0xB0, {0, 0, 1, 0, 0}, STATUS_UNSUCCESSFUL, 0},
      {0xC0, {3, 0}, 0, HMAC_EV_RX_DEAUTH},
      {0xC0, {3, 0, 0}, STATUS_UNSUCCESSFUL, 0},
      {0xD0, {0, 1}, 0, HMAC_EV_RX_ACTION_SPECTRUM},
      {0xD0, {1, 1}, 0, HMAC_EV_RX_ACTION_QOS},
      {0xD0, {17, 1}, 0, HMAC_EV_RX_ACTION_QOS},
      {0xD0, {2, 1}, 0, HMAC_EV_RX_ACTION_DLS},
      {0xD0, {3, 1}, 0, HMAC_EV_RX_ACTION_BLOCK_ACK},
      {0xD0, {4, 1}, 0, HMAC_EV_RX_ACTION_SPECTRUM},
      {0xD0, {5, 1}, 0, HMAC_EV_RX_ACTION_RADIO_MEASUREMENT},
      {0xD0, {7, 1}, 0, HMAC_EV_RX_ACTION_HT},
      {0xD0, {127, 1}, 0, HMAC_EV_RX_ACTION_SPECTRUM},
      {0xD0, {128, 1}, 0, 0},
      {0xD0, {3}, STATUS_UNSUCCESSFUL, 0},
      {0x60, {}, 0, 0},
      {0xF0, {1, 2}, 0, 0},
  };
  for (const Case& k : cases) {
    posted.clear();
    EXPECT_EQ(Rx(Mgmt(k.subtype, k.body)), k.status) << std::hex << int(k.subtype);
    std::vector<ULONG> expected;
    if (k.event) expected.push_back(k.event);
    EXPECT_EQ(PostedIds(), expected) << std::hex << int(k.subtype) << " " << (k.body.empty() ? -1 : k.body[0]);
  }
  EXPECT_EQ(Rx(std::vector<uint8_t>(23, 0)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Rx(Mgmt(0x80, std::vector<uint8_t>(2289, 0))), STATUS_UNSUCCESSFUL);  // past 2,312
}

TEST_F(HmfmFrameTest, AScanProbeTemplateReturnsToTheScanServiceAddressedToBroadcast) {
  Begin();
  ASSERT_EQ(Create(0x40, 0x00), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(PostedIds(), (std::vector<ULONG>{HMAC_EV_MGMT_ADDRESS_FILL, HMAC_EV_PROBE_REQ_FILL_COMPLETE}));
  const auto& f = g_sent.back();
  // The body is the policy's probe fill: the wildcard SSID, then the rates.
  ASSERT_GT(f.size(), 28u);
  EXPECT_EQ(f[24], 0);
  EXPECT_EQ(f[25], 0);
  EXPECT_EQ(f[26], 1);
  const size_t extended = 28u + f[27];
  if (f.size() > extended) {
    ASSERT_GE(f.size(), extended + 2);
    EXPECT_EQ(f[extended], 50);
    EXPECT_EQ(f.size(), extended + 2 + f[extended + 1]);
  }
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(f[4 + i], 0xFF);
    EXPECT_EQ(f[16 + i], 0xFF);
  }
  posted.clear();
  ASSERT_EQ(Create(0x40, kProbeKindSend), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(PostedIds(), (std::vector<ULONG>{HMAC_EV_MGMT_ADDRESS_FILL, HMAC_EV_TX_MGMT_FRAME}));
  EXPECT_EQ(g_sent.back()[4], 0x44);  // the connection manager's address fill: the request's peer
  posted.clear();
  EXPECT_EQ(Create(0x60), STATUS_UNSUCCESSFUL);
  Create(0x60, kProbeKindSend, 0, nullptr, 0, 0);  // every handler runs: the address fill, nothing after it
  EXPECT_EQ(PostedIds(), (std::vector<ULONG>{HMAC_EV_MGMT_ADDRESS_FILL}));
  posted.clear();
  ASSERT_EQ(Create(0xC0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(g_sent.back().size(), 26u);  // header and the 2-byte reason
}

TEST_F(HmfmFrameTest, TheUpdateIeStoreInsertsReplacesAndRemovesByFrameKind) {
  Begin();
  const std::vector<uint8_t> a = {221, 5, 0x00, 0x11, 0x22, 1, 0xAA};
  const std::vector<uint8_t> a2 = {221, 5, 0x00, 0x11, 0x22, 1, 0xBB};  // same id and first three bytes
  const std::vector<uint8_t> b = {221, 4, 0x00, 0x33, 0x44, 2};
  ULONG written = 0;
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  ASSERT_EQ(UpdateIe(1, 0x5, both, &written), NDIS_STATUS_SUCCESS);  // beacon and probe response
  EXPECT_EQ(written, 12 + both.size() < 16 ? 16u : 12 + both.size());
  EXPECT_EQ(Service()->store.bytes[0], 13);
  EXPECT_EQ(Service()->store.bytes[1], 0);
  EXPECT_EQ(Service()->store.bytes[2], 13);
  ASSERT_EQ(UpdateIe(1, 0x4, a2), NDIS_STATUS_SUCCESS);  // replaces a
  EXPECT_EQ(Service()->store.count, 2);
  EXPECT_EQ(Service()->store.bytes[0], 6);
  EXPECT_EQ(Service()->store.bytes[2], 13);
  ASSERT_EQ(UpdateIe(2, 0x4, b), NDIS_STATUS_SUCCESS);  // b stays for beacons
  EXPECT_EQ(Service()->store.bytes[0], 6);
  EXPECT_EQ(Service()->store.bytes[2], 7);
  // The probe response gets a2 after the filled elements.
  ASSERT_EQ(Create(0x50), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(SentElements(12), a2);
  ASSERT_EQ(UpdateIe(2, 0x5, both), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Service()->store.buffer, nullptr);
}

// An update whose new store cannot be allocated fails and leaves the store as it was,
// the elements it would have replaced included.
TEST_F(HmfmFrameTest, AFailedUpdateIeKeepsTheElementsItWouldReplace) {
  Begin();
  const std::vector<uint8_t> a = {221, 5, 0x00, 0x11, 0x22, 1, 0xAA};
  const std::vector<uint8_t> a2 = {221, 5, 0x00, 0x11, 0x22, 1, 0xBB};
  ASSERT_EQ(UpdateIe(1, 0x4, a), NDIS_STATUS_SUCCESS);
  platform::PoolFailAllocations(UINT64_MAX, kTagDriver);
  const NDIS_STATUS failed = UpdateIe(1, 0x4, a2);
  platform::PoolClearFaults();
  EXPECT_EQ(failed, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Service()->store.count, 1);
  EXPECT_EQ(Service()->store.bytes[2], 7);
  ASSERT_EQ(Create(0x50), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(SentElements(12), a);
  // The same update succeeds once memory is there.
  ASSERT_EQ(UpdateIe(1, 0x4, a2), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Create(0x50), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(SentElements(12), a2);
}

TEST_F(HmfmFrameTest, UpdateIeRequestsAreCheckedAgainstTheirBuffer) {
  Begin();
  ULONG written = 9, needed = 9;
  EXPECT_EQ(UpdateIe(1, 1, {221, 2, 0, 1}, &written, &needed, 100), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 12u + 104u);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(UpdateIe(3, 1, {221, 2, 0, 1}), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(UpdateIe(1, 1, {221, 2, 0, 1}, nullptr, nullptr, 0, 1), NDIS_STATUS_NOT_SUPPORTED);
  // Shorter than 16 bytes.
  ULONG w = 0, n = 0;
  std::vector<uint8_t> small(15, 0);
  OidEventRequest r{};
  r.buffer = small.data();
  r.bufferLength = 15;
  r.bytesWritten = &w;
  r.bytesNeeded = &n;
  r.kind = 2;
  EXPECT_EQ(Oid(HMAC_EV_OID_UPDATE_IE, &r), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(Service()->store.buffer, nullptr);
}

// Stored elements are added within 2,288 body bytes, IBSS elements left out first; a
// stored vendor element that a service already put in is not added twice.
TEST_F(HmfmFrameTest, AddedElementsKeepToTheBodyLimit) {
  Begin();
  ASSERT_EQ(emRegisterHandlerForEvent(Fp()->eventManager, HMAC_EV_PROBE_RESP_FILL, kRecorderService, FillBody),
            NDIS_STATUS_SUCCESS);
  // An ad hoc active policy with 20 bytes of IBSS elements.
  std::vector<uint8_t> policy(480, 0);
  std::vector<uint8_t> ibss = {221, 18, 0x00, 0x77, 0x77};
  ibss.resize(20, 0);
  ASSERT_EQ(mibOrdVarLenTblSetLocked(Upper(), kHmfmVarActivePolicy, 480, policy.data()), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibOrdVarLenTblSetLocked(Upper(), MIB_VAR_IBSS_PARAMS_IES, 20, ibss.data()), NDIS_STATUS_SUCCESS);
  SetOrdinal(kHmfmOrdIbssConfig, 20);
  ASSERT_EQ(UpdateIe(1, 0x4, {221, 8, 0x00, 0x55, 0x55, 1, 0, 0, 0, 0}), NDIS_STATUS_SUCCESS);  // 10 bytes
  struct Case {
    ULONG filled;  // body bytes after the 12 fixed ones
    ULONG added;
  } cases[] = {{0, 30}, {2270 - 12, 10}, {2280 - 12, 0}};
  for (const Case& k : cases) {
    g_fillBytes = k.filled;
    ASSERT_EQ(Create(0x50), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g_sent.back().size(), 24 + 12 + k.filled + k.added) << k.filled;
  }
  // A vendor element with the same first four bytes as one already in the frame.
  g_fillBytes = 0;
  ASSERT_EQ(UpdateIe(1, 0x4, {221, 3, 0x00, 0x99, 0x99, 221, 3, 0x00, 0x88, 0x88}), NDIS_STATUS_SUCCESS);
  g_fillBytes = 5;  // one vendor element 221, 3, 00-99-99
  ASSERT_EQ(Create(0x50), NDIS_STATUS_SUCCESS);
  const auto e = SentElements(12);
  int count99 = 0, count88 = 0;
  for (size_t at = 0; at + 2 <= e.size(); at += 2 + e[at + 1]) {
    if (e[at] == 221 && e[at + 3] == 0x99) count99++;
    if (e[at] == 221 && e[at + 3] == 0x88) count88++;
  }
  EXPECT_EQ(count99, 1);
  EXPECT_EQ(count88, 1);
}

// Frames built through the fill chain with stored elements pass the dissector cleanly.
TEST_F(HmfmFrameTest, BuiltFramesPassTheDissector) {
  Begin();
  ASSERT_EQ(emRegisterHandlerForEvent(Fp()->eventManager, HMAC_EV_PROBE_RESP_FILL, kRecorderService, FillBody),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(UpdateIe(1, 0x7, {221, 7, 0x00, 0x50, 0xF2, 4, 0x10, 0x4A, 0x00, 50, 2, 0x30, 0x48}), NDIS_STATUS_SUCCESS);
  g_fillBytes = 40;
  ASSERT_EQ(Create(0x50), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Create(0x40, 0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Create(0xC0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(g_sent.size(), 3u);
  // The fixed fields the fill handlers (not built) would write: a probe response's
  // capability, a deauthentication's reason.
  g_sent[0][24 + 10] = 0x01;
  g_sent[2][24] = 3;
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark not on PATH";
  const std::string path = ::testing::TempDir() + "hmfm_frames_" + std::to_string(::getpid()) + ".pcap";
  ASSERT_TRUE(sim::air::WritePcap(path, g_sent));
  EXPECT_TRUE(sim::air::Tshark::Problems(path).empty());
  auto rows = sim::air::Tshark::Fields(path, {"wlan.fc.type_subtype", "wlan.extended_supported_rates"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1], "0x30,0x48");
}

}  // namespace
}  // namespace hmfm_test
