/*
 * Drives the connection service through the same set-information entry for each request and lets
 * the simulation run on before a test looks at the result. An ApRecord is turned into a raw beacon
 * frame, then into the parsed update the service takes, or into a join request. Event handlers
 * subscribed before bring-up copy events into one static list, and another handler runs a test's
 * own callable inside a flow. Start has to come before any command, and ClearRecords separates one
 * step's records from the next.
 */
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"

#include "win_driver/framework/util.h"

namespace mmactest {
namespace {

constexpr ULONG kTestEvent = 492;  // an unused event id that runs the tests' own code
// Carries the callable from InFlow to RunInFlow. While it is empty the handler does nothing and
// returns 0.
std::function<NDIS_STATUS(FlowContext*)> g_inFlow;

NDIS_STATUS RunInFlow(MacService*, FlowContext* flow, MacEvent*) { return g_inFlow ? g_inFlow(flow) : 0; }

NDIS_STATUS RecordEvent(MacService*, FlowContext*, MacEvent* event) {
  PostedEvent e{event->id, {}};
  if (event->data && event->length) {
    // The payload is copied so that tests can read it after the flow has ended. An event without
    // data is recorded with an empty vector.
    const auto* p = static_cast<const UCHAR*>(event->data);
    e.data.assign(p, p + event->length);
  }
  Posted().push_back(std::move(e));
  return NDIS_STATUS_SUCCESS;
}

void Push(std::vector<UCHAR>& v, UCHAR id, const std::vector<UCHAR>& body) {
  v.push_back(id);
  // The length field is one byte, so a body may hold at most 255 bytes for the element to stay
  // well formed.
  v.push_back(static_cast<UCHAR>(body.size()));
  v.insert(v.end(), body.begin(), body.end());
}

constexpr ULONG kFrameHeader = 24;
// Timestamp 8, beacon interval 2 and capability 2, so the elements start at byte 24 + 12 = 36.
constexpr ULONG kFixedFields = 12;

}  // namespace

std::vector<PostedEvent>& Posted() {
  static std::vector<PostedEvent> events;
  return events;
}

std::vector<UCHAR> BeaconFrame(const ApRecord& ap) {
  std::vector<UCHAR> f(kFrameHeader, 0);
  f[0] = 0x80;
  for (int i = 0; i < 6; i++) {
    f[4 + i] = 0xFF;
    f[10 + i] = ap.bssid[i];
    f[16 + i] = ap.bssid[i];
  }
  // Multi-byte fields go out low byte first: an interval of 100 becomes 0x64, 0x00.
  for (int i = 0; i < 8; i++) f.push_back(static_cast<UCHAR>(ap.timestamp >> (8 * i)));
  f.push_back(static_cast<UCHAR>(ap.interval));
  f.push_back(static_cast<UCHAR>(ap.interval >> 8));
  f.push_back(static_cast<UCHAR>(ap.capability));
  f.push_back(static_cast<UCHAR>(ap.capability >> 8));
  Push(f, 0, {'s', 'i', 'm', 'a', 'p'});
  Push(f, 1, ap.rates);
  Push(f, 3, {ap.channel});
  // A negative value leaves the element out, while 0 still sends it with a zero body.
  if (ap.erp >= 0) Push(f, 42, {static_cast<UCHAR>(ap.erp)});
  if (!ap.extendedRates.empty()) Push(f, 50, ap.extendedRates);
  if (ap.ht) {
    std::vector<UCHAR> cap(26, 0);
    cap[0] = ap.htCapInfo;
    cap[2] = ap.htAmpdu;
    cap[3] = ap.htMcs[0];
    cap[4] = ap.htMcs[1];
    cap[5] = ap.htMcs[2];
    Push(f, 45, cap);
    std::vector<UCHAR> info(22, 0);
    // A negative htPrimary falls back to the AP's channel; setting it lets a test make the two
    // elements disagree.
    info[0] = static_cast<UCHAR>(ap.htPrimary >= 0 ? ap.htPrimary : ap.channel);
    info[1] = ap.htSecondary;
    info[2] = ap.htOperation;
    Push(f, 61, info);
  }
  if (ap.wmm) Push(f, 221, {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x00, 0x00, 0x03, 0xA4, 0x00, 0x00, 0x27, 0xA4, 0x00,
                           0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00});
  // Extra entries are appended as they are, so each must bring its own id and length bytes.
  for (const auto& e : ap.extra) f.insert(f.end(), e.begin(), e.end());
  return f;
}

std::vector<UCHAR> ElementsOf(const std::vector<UCHAR>& frame) {
  if (frame.size() <= kFrameHeader + kFixedFields) return {};
  return {frame.begin() + kFrameHeader + kFixedFields, frame.end()};
}

BeaconUpdate::BeaconUpdate(ULONG index, const std::vector<UCHAR>& frame)
    : storage_((kBeaconUpdateLength + 7) / 8, 0) {
  std::memcpy(data(), &index, sizeof(index));
  ParsedBeacon* b = beacon();
  // Offset 16 is where BeaconFrame puts the BSSID. The fixed-offset copies here need a frame of at
  // least 36 bytes.
  std::memcpy(b->bssid, frame.data() + 16, 6);
  std::memcpy(&b->timestamp, frame.data() + kFrameHeader, 8);
  std::memcpy(&b->beaconInterval, frame.data() + kFrameHeader + 8, 2);
  std::memcpy(&b->capability, frame.data() + kFrameHeader + 10, 2);
  b->elements = b->buffer;
  const std::vector<UCHAR> elements = ElementsOf(frame);
  const size_t n = std::min(elements.size(), static_cast<size_t>(kParsedBeaconBufferLength));
  std::memcpy(b->buffer, elements.data(), n);
  IeDescriptor ie{};
  // Walks id, length, body and stops at the first element that would pass the copied bytes. The
  // five-letter SSID at 0 takes 2 + 5 bytes, so the next element is read at 7.
  for (size_t at = 0; at + 2 <= n && at + 2 + b->buffer[at + 1] <= n; at += 2 + b->buffer[at + 1]) {
    UCHAR* e = b->buffer + at;
    ULONG list = IeKindTable[e[0]];
    // The vendor id is shared by many elements, so the table's answer is replaced: the WMM prefix
    // selects the WMM list and any other vendor element goes to list 0.
    if (e[0] == kIeIdVendor) {
      const bool wmm = e[1] >= 4 && e[2] == 0x00 && e[3] == 0x50 && e[4] == 0xF2 && e[5] == 2;
      list = wmm ? kIeListWmm : 0;
    }
    // The list entries refer to bytes in this object's own buffer, so the update must outlive any
    // use of them.
    utilAppendAnIePtrIntoIeDesc(nullptr, &ie.lists[list], e);
  }
  std::memcpy(&b->ie, &ie, sizeof(ie));
}

BeaconUpdate::~BeaconUpdate() {
  // Copies the list heads out the same way the constructor copied them in, then clears the lists
  // built there.
  IeDescriptor ie;
  std::memcpy(&ie, &beacon()->ie, sizeof(ie));
  utilClearIeDesc(&ie);
}

std::vector<UCHAR> JoinRequest(ULONG kind, const ApRecord& ap, UCHAR htFlag) {
  // Fields not written below stay zero in the request.
  std::vector<UCHAR> j(kJoinRequestLength, 0);
  const USHORT channel = ap.channel;
  std::memcpy(j.data() + kJoinChannelOffset, &channel, 2);
  j[kJoinHtFlagOffset] = htFlag;
  std::memcpy(j.data() + kJoinBssidOffset, ap.bssid.data(), 6);
  std::memcpy(j.data() + kJoinKindOffset, &kind, 4);
  std::memcpy(j.data() + kJoinBeaconIntervalOffset, &ap.interval, 2);
  const USHORT band = static_cast<USHORT>(ap.band);
  std::memcpy(j.data() + kJoinBandOffset, &band, 2);
  return j;
}

void McnctTest::SetUp() {
  MmacTest::SetUp();
  // The event list and the callable are static and outlive a test, so leftovers from the previous
  // one are dropped here.
  Posted().clear();
  g_inFlow = nullptr;
}

void McnctTest::Start(Family family, const sim::device::EepromFields* fields) {
  if (fields) {
    // The lambda is stored in the fixture, so it captures a copy and the caller's fields need not
    // outlive this call.
    const sim::device::EepromFields copy = *fields;
    beforeBuild_ = [family, copy](sim::ucode::SimNic& n) { n.device.SetEeprom(sim::device::BuildEepromImage(family, copy)); };
  }
  ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
  SetOrdinal(MIB_SCAN_IDLE, 1);
  // Subscribed ahead of bring-up so that events raised during it are recorded too.
  Subscriptions();
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  Run(2000);  // the broadcast station's reply follows the set-up's
}

void McnctTest::Subscriptions() {
  for (ULONG id : {MMAC_EV_NEW_STATION_ADDED, MMAC_EV_STATION_UPDATED, MMAC_EV_RXON_CMD_SENT, MMAC_EV_ADD_STA_HT_INFO})
    Subscribe(id, 9, RecordEvent);
  Subscribe(kTestEvent, kMcnctServiceId, RunInFlow);
}

// Drops the recorded calls, events and command log; the model's stations and RXON state stay, so a
// test can check one step's effect on the state left by the last.
void McnctTest::ClearRecords() {
  Upper() = UpperCalls{};
  Posted().clear();
  Model().ClearLog();
}

NDIS_STATUS McnctTest::Command(ULONG oid, const void* data, ULONG length, ULONG* needed) {
  std::vector<UCHAR> buffer(static_cast<const UCHAR*>(data), static_cast<const UCHAR*>(data) + length);
  ULONG read = 0, need = 0;
  // A zero length passes a null buffer, as for a termination command. The status is that of this
  // call; work it sets off finishes in the run below.
  NDIS_STATUS status = mmacAlMpSetInformation(fp(), oid, length ? buffer.data() : nullptr, length, &read, &need);
  if (needed) *needed = need;
  Run(2000);
  return status;
}

NDIS_STATUS McnctTest::Beacon(ULONG index, const ApRecord& ap) {
  // The update stays alive until SendBeacon has returned, which includes its run of the
  // simulation.
  BeaconUpdate update(index, BeaconFrame(ap));
  return SendBeacon(update);
}

NDIS_STATUS McnctTest::SendBeacon(BeaconUpdate& update) {
  ULONG read = 0, need = 0;
  NDIS_STATUS status = mmacAlMpSetInformation(fp(), MMAC_CMD_BEACON_ORDINAL_UPDATED, update.data(), update.length(),
                                              &read, &need);
  Run(1000);
  return status;
}

// Follows the order join, add link, post-join, with a candidate beacon first for the
// infrastructure kind. A failed ASSERT leaves this function but not the calling test, which
// continues unless it checks for the failure.
void McnctTest::Connect(ULONG kind, const ApRecord& ap, bool ht) {
  if (kind == kConnectionKindInfrastructure) {
    ASSERT_EQ(Beacon(MIB_VL_CANDIDATE_BEACON, ap), NDIS_STATUS_SUCCESS);
  }
  const auto join = JoinRequest(kind, ap, ht ? 1 : 0);
  ASSERT_EQ(Command(MMAC_CMD_JOIN, join.data(), static_cast<ULONG>(join.size())), NDIS_STATUS_SUCCESS);
  UCHAR link[kLinkRequestLength];
  std::memcpy(link, ap.bssid.data(), 6);
  link[6] = 1;
  ASSERT_EQ(Command(MMAC_CMD_ADD_LINK, link, sizeof(link)), NDIS_STATUS_SUCCESS);
  const USHORT aid = 5;
  ASSERT_EQ(Command(MMAC_CMD_POST_JOIN, &aid, sizeof(aid)), NDIS_STATUS_SUCCESS);
}

NDIS_STATUS McnctTest::InFlow(const std::function<NDIS_STATUS(FlowContext*)>& fn) {
  g_inFlow = fn;
  NDIS_STATUS status = fpStartFlowWithEvent(fp(), kTestEvent, 1, nullptr, 0);
  // Emptied before the simulation runs on, so the callable has to be reached within the start
  // call; a later test event would find nothing to run.
  g_inFlow = nullptr;
  Run(2000);
  return status;
}

NDIS_STATUS McnctTest::Raise(ULONG eventId, const void* data, ULONG length) {
  NDIS_STATUS status = fpStartFlowWithEvent(fp(), eventId, 1, data, length);
  Run(2000);
  return status;
}

RxOnParams McnctTest::Prepared(ULONG slot) {
  RxOnParams r{};
  // A failed read marks the test as failed and still returns the zeroed record.
  EXPECT_EQ(mibOrdVarLenTblGetLocked(mib(), slot, sizeof(r), &r), NDIS_STATUS_SUCCESS);
  return r;
}

std::vector<std::vector<UCHAR>> McnctTest::StatusData(ULONG code) const {
  std::vector<std::vector<UCHAR>> out;
  for (const auto& s : Upper().statuses)
    if (s.code == code) out.push_back(s.bytes);
  return out;
}

size_t McnctTest::PostedCount(ULONG id) const {
  size_t n = 0;
  // The comparison adds 1 for each match and 0 otherwise.
  for (const auto& e : Posted()) n += e.id == id;
  return n;
}

Mac McnctTest::OwnAddress() {
  Mac m{};
  EXPECT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_MAC_ADDRESS, 6, m.data()), NDIS_STATUS_SUCCESS);
  return m;
}

}  // namespace mmactest
