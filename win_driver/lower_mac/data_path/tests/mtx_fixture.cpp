/*
 * Builds and starts the lower MAC for a test, then lets the test run its own code on the transmit
 * service inside a flow: the body is parked in a static slot, an event is posted, and the
 * subscribed handler calls it. Stations go straight into the MIB table under its lock, are
 * announced by an event and then get the fixture's rates. Start has to come first, because the
 * helpers use what it builds and subscribes.
 */
#include "win_driver/lower_mac/data_path/tests/mtx_fixture.h"

#include "win_driver/lower_mac/link_quality/tlc.h"

#include <cstring>

namespace mtxtest {
namespace {

// The handler is a plain function and can capture nothing, so the body reaches it through this
// static. Each RunInFlow call replaces the previous body.
std::function<void(MtxService*, FlowContext*)>& Body() {
  static std::function<void(MtxService*, FlowContext*)> body;
  return body;
}

// Returns success whatever the body does, so a body must report its own failures through test
// assertions.
NDIS_STATUS RunBody(MacService* service, FlowContext* flow, MacEvent*) {
  Body()(mtxOf(service), flow);
  return NDIS_STATUS_SUCCESS;
}

// Holds the station table lock for a scope, so an ASSERT that returns early still releases it. The
// request is a member because acquire and release must be given the same one.
class TableLock {
 public:
  explicit TableLock(Mib* mib) : mib_(mib) {
    request_.staTable = mib->staTable;
    imibAquireTblLock(mib_, &request_, 1, "test");
  }
  ~TableLock() { imibReleaseTblLock(mib_, &request_, 1, "test"); }

 private:
  Mib* mib_;
  MibLockRequest request_{};
};

}  // namespace

const std::vector<UCHAR> kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::vector<UCHAR> kGroup = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

void MtxTest::Start(Family family) {
  ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  ASSERT_EQ(InstallCalibrationDouble(fp()), NDIS_STATUS_SUCCESS);
  tx_ = mtxOf(fpGetServiceName(fp(), "MmacTxService"));
  ASSERT_NE(tx_, nullptr);
  Subscribe(kTestFlowEvent, 4, RunBody);
}

NDIS_STATUS MtxTest::RunInFlow(std::function<void(MtxService*, FlowContext*)> body) {
  Body() = std::move(body);
  return fpStartFlowWithEvent(fp(), kTestFlowEvent, 0, nullptr, 0);
}

NDIS_STATUS MtxTest::Raise(ULONG eventId, const void* data, ULONG length) {
  return fpStartFlowWithEvent(fp(), eventId, 0, data, length);
}

UCHAR MtxTest::AddStation(const std::vector<UCHAR>& mac, ULONG port) {
  UCHAR isNew = 0, index = 0;
  void* record = nullptr;
  {
    TableLock lock(mib());
    EXPECT_EQ(mibStaTblAdd(mib()->staTable, mac.data(), 0, port, &isNew, &record, &index), NDIS_STATUS_SUCCESS);
  }
  MibStationInit init{};
  std::memcpy(init.macAddress, mac.data(), 6);
  init.index = index;
  init.type = port;
  EXPECT_EQ(Raise(MMAC_EV_NEW_STATION_ADDED, &init, sizeof(init)), NDIS_STATUS_SUCCESS);
  // Comes after the announcement so that these rates replace any that a handler of the event
  // wrote.
  WriteStationRates(record);
  return index;
}

void MtxTest::DeleteAllStations() {
  TableLock lock(mib());
  ASSERT_EQ(mibStaTblDeleteAllRecords(mib()->staTable, nullptr, kMibAllTypes), NDIS_STATUS_SUCCESS);
}

void MtxTest::AddBroadcast(ULONG port) {
  void* record = nullptr;
  // Slots count down from the end of the table: port 0 takes the last one, port 1 the one before
  // it.
  const ULONG index = Ordinal(MIB_STATION_SLOTS) - port - 1;
  {
    TableLock lock(mib());
    ASSERT_EQ(mibStaTblAddBcast(mib()->staTable, index, port, &record), NDIS_STATUS_SUCCESS);
  }
  MibStationInit init{};
  std::memset(init.macAddress, 0xFF, 6);
  init.index = static_cast<UCHAR>(index);
  init.type = port;
  EXPECT_EQ(Raise(MMAC_EV_NEW_STATION_ADDED, &init, sizeof(init)), NDIS_STATUS_SUCCESS);
  WriteStationRates(record);
}

void MtxTest::WriteStationRates(void* record) {
  TableLock lock(mib());
  void* field = nullptr;
  EXPECT_EQ(mibStaTblGetFld(mib()->staTable, kMmacStaFieldRate, record, &field), NDIS_STATUS_SUCCESS);
  // EXPECT_EQ doesn't stop the function, so a failed lookup still gets here and the null check is
  // needed.
  if (field) *mLinkQualCommitRecord(field) = stationRates_;
}

void MtxTest::SetRxonSent(ULONG filterFlags, UCHAR deviceType, ULONG flags) {
  RxOnParams r{};
  r.deviceType = deviceType;
  r.filterFlags = filterFlags;
  r.flags = flags;
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(r), &r), NDIS_STATUS_SUCCESS);
}

StationTxField* MtxTest::TxField(const std::vector<UCHAR>& mac, ULONG port) {
  void* record = nullptr;
  void* field = nullptr;
  if (mibStaTblGetExact(mib()->staTable, mac.data(), port, &record) != NDIS_STATUS_SUCCESS) return nullptr;
  if (mibStaTblGetFld(mib()->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<StationTxField*>(field);
}

std::vector<UCHAR> Header(UCHAR fc0, const std::vector<UCHAR>& receiver, ULONG length, UCHAR tid, UCHAR fc1) {
  std::vector<UCHAR> h(length, 0);
  h[0] = fc0;
  h[1] = fc1;
  std::memcpy(h.data() + 4, receiver.data(), 6);
  // A 24-byte header ends at index 23, so the TID is written only when byte 24 exists.
  if (length >= 26) h[24] = tid;
  return h;
}

MmacFragDesc MakeDesc(const DescSpec& spec) {
  MmacFragDesc d{};
  d.txCommandLength = 56;
  d.macHeaderLength = static_cast<ULONG>(spec.header.size());
  d.padBytes = spec.header.size() == 26 ? 2 : 0;
  std::memcpy(d.command + d.txCommandLength, spec.header.data(), spec.header.size());
  // With a 26-byte header this is 56 + 26 + 2 = 84, and 8 LLC bytes make commandLength 92; a
  // 24-byte header gives 80 and 88. The padding keeps the LLC start on a multiple of four in both
  // cases.
  d.llcStart = static_cast<USHORT>(d.txCommandLength + d.macHeaderLength + d.padBytes);
  d.commandLength = static_cast<USHORT>(d.llcStart + spec.llc);
  d.payloadLength = static_cast<USHORT>(spec.payload);
  d.secHeaderLength = spec.secHeader;
  d.secTrailerLength = spec.secTrailer;
  d.port = spec.port;
  d.params.secondRetryLimit = 15;
  return d;
}

}  // namespace mtxtest
