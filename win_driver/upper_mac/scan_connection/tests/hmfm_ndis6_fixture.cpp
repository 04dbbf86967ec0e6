/*
 * Loads the whole driver through DriverEntry, starts a simulated adapter on it and gives the tests
 * their ways in and out. Frames and OID requests enter as events, each started as a flow on the
 * upper MAC, and a recorder handler copies chosen events into the static list posted, which SetUp
 * empties for each test. The table helpers look at BSS records under the table's lock. SetUp must
 * run before Start, and Start before the other helpers that reach the upper MAC, because it sets
 * c_.
 */
#include "sim/host/sim_host_adapter.h"
#include "win_driver/upper_mac/scan_connection/tests/hmfm_ndis6_fixture.h"

#include "win_driver/hardware/hw_common.h"
#include "win_driver/lower_mac/core/mmac.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

namespace hmfm_test {
namespace {

// Copies the payload, so a test can look at it after the flow has ended; an event with null data
// or zero length is kept with an empty vector.
NDIS_STATUS RecordPosted(MacService*, FlowContext*, MacEvent* e) {
  Posted p{e->id, {}};
  if (e->data && e->length) {
    const auto* b = static_cast<const uint8_t*>(e->data);
    p.data.assign(b, b + e->length);
  }
  HmfmTest::posted.push_back(std::move(p));
  return NDIS_STATUS_SUCCESS;
}

struct Wrapped {
  OidEventRequest* request;
};

}  // namespace

void HmfmTest::SetUp() {
  Wlanmp6Test::SetUp();
  posted.clear();
  std::string error;
  driver_ = Driver::FromEntry(DriverEntry, &error);
  ASSERT_TRUE(driver_) << error;
}

// A test may halt the adapter itself, so only one not yet halted is halted here. The violations
// are read after the unload, so those raised by halt and unload fail the test too.
void HmfmTest::TearDown() {
  if (adapter_ && adapter_->state() != AdapterState::Halted) adapter_->Halt();
  adapter_.reset();
  if (driver_) driver_->Unload();
  driver_.reset();
  EXPECT_TRUE(Violations().empty()) << Describe(Violations());
  Wlanmp6Test::TearDown();
}

void HmfmTest::Start(std::function<void(ConfigStore&)> registry) {
  SimAdapterOptions o = Options();
  o.check_for_hang = false;
  if (registry) o.registry = registry;
  adapter_ = std::make_unique<SimHostAdapter>(*driver_, o);
  ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
  Settle();
  c_ = static_cast<MiniportAdapterContext*>(adapter_->context());
  // Registered after Initialize and Settle, so events posted during start-up are not in the list.
  for (ULONG id : {HMAC_EV_RX_BEACON, HMAC_EV_RX_PROBE_RESP, HMAC_EV_BSS_ENTRY_CHANGED, HMAC_EV_ACTIVE_BEACON_CHANGED})
    Record(id);
}

void HmfmTest::Record(ULONG eventId) {
  ASSERT_EQ(emRegisterHandlerForEvent(c_->upperFp->eventManager, eventId, kRecorderService, RecordPosted),
            NDIS_STATUS_SUCCESS);
}

std::vector<ULONG> HmfmTest::PostedIds() const {
  std::vector<ULONG> ids;
  for (const auto& p : posted) ids.push_back(p.id);
  return ids;
}

NDIS_STATUS HmfmTest::Rx(std::vector<uint8_t> frame, UCHAR channel, bool band24, UCHAR signal) {
  frames_.push_back(std::move(frame));
  auto& f = frames_.back();
  // Static, so the pointer in the record outlives this call; each call refills it, and an earlier
  // record would then see the newer values.
  static HmfmRxInfo info;
  info = HmfmRxInfo{};
  info.signal = signal;
  info.channel = channel;
  info.phyFlags = band24 ? 1 : 0;
  info.timestamp = 1234;
  RxMgmtFrameRecord record{&info, f.data(), static_cast<ULONG>(f.size())};
  return fpStartFlowWithEvent(Fp(), HMAC_EV_RX_MGMT_FRAME, 1, &record, sizeof(record));
}

bool HmfmTest::Entry(const MibBssKey& key, BssDescription* out) {
  HmfmTableLock lock(Upper(), false);
  void* record = nullptr;
  if (mibBssTblFindRecord(Upper()->bssTable, &key, &record) != NDIS_STATUS_SUCCESS || !record) return false;
  BssDescription* d = prvHmfmDescription(Upper()->bssTable, record);
  if (!d) return false;
  // A shallow copy: the list pointers in it still lead to the table's own nodes, so follow them
  // only before the entry is updated or deleted.
  std::memcpy(static_cast<void*>(out), d, sizeof(*out));
  return true;
}

// Zeroing first leaves the unused SSID bytes equal in every key. An empty SSID gives length 0, as
// a hidden network's beacon needs; the SSID must fit k.ssid.
MibBssKey HmfmTest::Key(const uint8_t bssid[6], const std::vector<uint8_t>& ssid, ULONG band) {
  MibBssKey k{};
  std::memcpy(k.bssid, bssid, 6);
  k.band = band;
  k.ssidLength = static_cast<ULONG>(ssid.size());
  if (!ssid.empty()) std::memcpy(k.ssid, ssid.data(), ssid.size());
  return k;
}

ULONG HmfmTest::Count() {
  HmfmTableLock lock(Upper(), false);
  MibRecordIterator* it = nullptr;
  if (mibBssTblGetAllRecords(Upper()->bssTable, kMibTypeStationPort, &it) != NDIS_STATUS_SUCCESS || !it) return 0;
  const ULONG n = it->count;
  mibRecordIteratorFree(it);
  return n;
}

bool HmfmTest::NodesInsideBodies() {
  HmfmTableLock lock(Upper(), false);
  MibRecordIterator* it = nullptr;
  if (mibBssTblGetAllRecords(Upper()->bssTable, kMibAllTypes, &it) != NDIS_STATUS_SUCCESS || !it) return true;
  bool ok = true;
  void* record = nullptr;
  for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
       st = mibRecordIteratorMoveNext(it, &record)) {
    const BssDescription* d = prvHmfmDescription(Upper()->bssTable, record);
    for (const IeList& l : d->ie.lists) {
      if (l.count > kBssIeListLimit) ok = false;
      for (const IeListNode* n = l.first; n; n = n->next) {
        // The two header bytes are checked first, so the length byte is read only when it lies in
        // the body. In a 10-byte body an element at offset 8 passes with length 0 and fails with
        // length 1.
        auto in = [&](const BssStoredBody& b) {
          return n->element >= b.body && n->element + 2 <= b.body + b.length &&
                 n->element + 2 + n->element[1] <= b.body + b.length;
        };
        if (!in(d->beacon) && !in(d->probeResponse)) ok = false;
      }
    }
  }
  mibRecordIteratorFree(it);
  return ok;
}

NDIS_STATUS HmfmTest::Oid(ULONG eventId, OidEventRequest* r) {
  return fpStartFlowWithEvent(Fp(), eventId, 1, r, sizeof(*r));
}

}  // namespace hmfm_test
