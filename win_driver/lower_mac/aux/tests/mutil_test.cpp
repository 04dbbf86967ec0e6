// The lower-MAC helpers on a MIB shaped like the lower MAC's.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ndis/ndis.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/aux/mutil_internal.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

// The upper MAC is not part of these tests.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

// Broadcast stations take slots down from the top: 15 for interface 0 and 14 for interface 1,
// which is why the tests speak of kSlots - 1 and kSlots - 2.
constexpr ULONG kSlots = 16;

// SetUp prepares just the trace log and the configuration; a test must call Build itself before it
// touches mib_, service_ or flow_. The null checks in TearDown let a test end without having built
// them.
class MutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbgLogConstruct();
    config_ = platform::ndis::OpenConfiguration(store_);
  }
  void TearDown() override {
    // The order runs from user to used: the flow context was constructed from the flow processor,
    // and the flow processor holds a pointer to the MIB. Freeing the MIB first would leave both
    // with a dangling pointer while they are destructed.
    if (flow_) cfDestruct(flow_);
    if (fp_) fpDestruct(fp_);
    if (mib_) mibFree(mib_);
    NdisCloseConfiguration(config_);
    OsDeleteAllLookasideLists();
    dbgLogRelease();
    // The pool count comes last, once the lookaside lists and the trace log have given their
    // memory back. It turns every test of this fixture into a leak check as well.
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  }
  // Builds from the bottom up: the MIB with its tables first, then the service that points into
  // them, then the flow processor and its flow context. The steps can't be swapped, since each
  // takes pointers made by an earlier one.
  void Build() {
    mib_ = mibConstruct();
    MibDescriptor d{};
    d.configurationHandle = config_;
    d.registryIntegers = kMmacRegIntRowCount;
    d.registryIntegerRows = kMmacRegIntRows;
    d.ordinals = kMmacOrdinals;
    d.varLenOrdinals = kMmacVarLenOrdinals;
    d.stationRecordSize = kMmacStationRecordSize;
    d.channelTableWanted = 1;
    ASSERT_EQ(mibInitialize(mib_, &d), NDIS_STATUS_SUCCESS);
    // The slot count is an ordinal, so it can be written only after mibInitialize has run. It has
    // to be in place before stations are added, because the broadcast slot is counted from it.
    Set(MIB_STATION_SLOTS, kSlots);
    // The service borrows these tables from the MIB. TearDown frees the MIB alone and never frees
    // them through service_.
    service_.mib = mib_;
    service_.ordTable = mib_->ordTable;
    service_.varLenTable = mib_->varLenTable;
    service_.regIntTable = mib_->regIntTable;
    service_.staTable = mib_->staTable;
    fp_ = fpConstruct("mmacFP");
    fp_->mib = mib_;
    WriteLongRelease(&fp_->running, 1);
    service_.fp = fp_;
    flow_ = cfConstruct(fp_);
  }
  void Set(ULONG ordinal, ULONG value) { mibOrdTblSet(mib_->ordTable, ordinal, value); }
  ULONG Get(ULONG ordinal) { return mibOrdTblGet(mib_->ordTable, ordinal); }
  void SetVarLen(ULONG slot, const void* value, ULONG length) {
    ASSERT_EQ(mibOrdVarLenTblSet(mib_->varLenTable, slot, length, value), NDIS_STATUS_SUCCESS);
  }
  // Gives the record as 32-bit words, so index n is byte offset 4 * n. A slot that was never set
  // gives null, which the QoS test relies on.
  const ULONG* VarLen(ULONG slot) { return static_cast<const ULONG*>(mibOrdVarLenTblGet(mib_->varLenTable, slot)); }
  // A station with the rate bytes {OFDM, CCK, OFDM, CCK} and HT mask of its information.
  void* AddStation(UCHAR last, UCHAR ofdm, UCHAR cck, ULONG ht) {
    // Stations differ in the last address byte alone, so two calls with the same value of it would
    // name the same station.
    const UCHAR address[6] = {0x00, 0x11, 0x22, 0x33, 0x44, last};
    UCHAR isNew = 0;
    void* record = nullptr;
    EXPECT_EQ(mibStaTblAdd(mib_->staTable, address, 0, 0, &isNew, &record, nullptr), NDIS_STATUS_SUCCESS);
    auto* info = static_cast<UCHAR*>(record);
    // Offsets into the raw station record: address at bytes 4 to 9, rate bytes from 92, HT mask at
    // 96. Of the four rate bytes just the first pair is written; the calculated rates appear in
    // the second pair, bytes 94 and 95 of the broadcast record.
    memcpy(info + 4, address, 6);
    info[92] = ofdm;
    info[93] = cck;
    memcpy(info + 96, &ht, 4);
    return record;
  }
  void* AddBroadcast() {
    void* record = nullptr;
    // This is the broadcast slot of interface 0. Interface 1 gets none, and the frame lookup test
    // depends on that.
    EXPECT_EQ(mibStaTblAddBcast(mib_->staTable, kSlots - 1, 0, &record), NDIS_STATUS_SUCCESS);
    memset(static_cast<UCHAR*>(record) + 4, 0xFF, 6);
    return record;
  }

  platform::ndis::ConfigStore store_;
  NDIS_HANDLE config_ = nullptr;
  Mib* mib_ = nullptr;
  FlowProcessor* fp_ = nullptr;
  FlowContext* flow_ = nullptr;
  MacService service_{};
};

// ---- QoS parameters and back-off ------------------------------------------------------

TEST_F(MutilTest, QosParametersBuildTheBackoffTableFromTheSlotTime) {
  Build();
  MmacQosParams params{};
  params.ac[1] = {15, 1023, 3, 0, 0};
  // Without a sent RXON the slot time is unknown, so the call succeeds but stores nothing.
  EXPECT_EQ(mUtilSetQoSParams(mib_->varLenTable, &params), NDIS_STATUS_SUCCESS);  // no RXON yet
  EXPECT_EQ(VarLen(MIB_VL_QOS_PARAMS), nullptr);
  RxOnParams rxon{};
  rxon.flags = 0x10;  // short slot
  SetVarLen(MIB_VL_RXON_SENT, &rxon, sizeof(rxon));
  ASSERT_EQ(mUtilSetQoSParams(mib_->varLenTable, &params), NDIS_STATUS_SUCCESS);
  ASSERT_NE(VarLen(MIB_VL_QOS_PARAMS), nullptr);
  EXPECT_EQ(memcmp(VarLen(MIB_VL_QOS_PARAMS), &params, sizeof(params)), 0);
  const ULONG* table = VarLen(MIB_VL_BACKOFF_TABLE);
  // Running sums of the contention window for CWmin 15 and CWmax 1023. The window goes 15, 31, 63
  // and so on up to 1023 and then stays there: 15 + 31 = 46, 46 + 63 = 109, and at the end 2025 +
  // 1023 = 3048.
  const ULONG sums[] = {15, 46, 109, 236, 491, 1002, 2025, 3048};
  // Access category 1 starts at entry 16, as a row holds 16 retry steps. The sum is multiplied by
  // the 9 microsecond slot before it is halved: 15 * 9 / 2 gives 67, while halving 9 first would
  // give 60.
  for (ULONG n = 0; n < 8; n++) EXPECT_EQ(table[16 + n], sums[n] * 9 / 2) << n;
  EXPECT_EQ(table[16 + 0], 67u);
  EXPECT_EQ(table[16 + 4], 2209u);
  EXPECT_EQ(table[0], 0u);  // CWmin 0 never grows past CWmax 0
  // Without the short slot flag the slot is 20 microseconds. The table is built when the
  // parameters are set, so they must be set again after the RXON changes.
  rxon.flags = 0;
  SetVarLen(MIB_VL_RXON_SENT, &rxon, sizeof(rxon));
  ASSERT_EQ(mUtilSetQoSParams(mib_->varLenTable, &params), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(VarLen(MIB_VL_BACKOFF_TABLE)[16], 150u);  // 15 * 20 / 2
  EXPECT_EQ(mUtilSetQoSParams(nullptr, &params), WDRV_STATUS_BAD_ARGUMENT);
}

TEST_F(MutilTest, BackoffTimeReadsTheQueueRowAndCapsTheRetryStep) {
  Build();
  // Both outputs start at 7 so that the checks prove the call overwrites them. With no tables
  // stored it reports queue 4, one past the four rows, and a back-off of 0.
  ULONG backoff = 7, queue = 7;
  EXPECT_EQ(mUtilGetBackoffTime(mib_->varLenTable, 1, 0, &backoff, &queue), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(queue, 4u);
  EXPECT_EQ(backoff, 0u);
  ULONG table[64];
  // Each entry encodes its own index, so a result tells which row and step were read.
  for (ULONG i = 0; i < 64; i++) table[i] = 1000 + i;
  const ULONG map[4] = {2, 1, 0, 9};
  SetVarLen(MIB_VL_BACKOFF_TABLE, table, sizeof(table));
  SetVarLen(MIB_VL_AC_QUEUE_MAP, map, sizeof(map));
  // Category 0 maps to queue 2, and retry 40 is capped at step 15, the last of the row: entry 2 *
  // 16 + 15 = 47, value 1047.
  mUtilGetBackoffTime(mib_->varLenTable, 40, 0, &backoff, &queue);
  EXPECT_EQ(queue, 2u);
  EXPECT_EQ(backoff, 1000u + 2 * 16 + 15);
  mUtilGetBackoffTime(mib_->varLenTable, 3, 1, &backoff, &queue);
  EXPECT_EQ(backoff, 1000u + 16 + 3);
  // A queue or access category beyond the table's rows reads nothing.
  mUtilGetBackoffTime(mib_->varLenTable, 3, 3, &backoff, &queue);
  EXPECT_EQ(queue, 4u);
  EXPECT_EQ(backoff, 0u);
  mUtilGetBackoffTime(mib_->varLenTable, 3, 7, &backoff, &queue);
  EXPECT_EQ(queue, 4u);
}

// ---- Rates ----------------------------------------------------------------------------

TEST_F(MutilTest, SupportedRatesOfTheStationsGoToTheBroadcastStation) {
  Build();
  void* broadcast = AddBroadcast();
  AddStation(1, 0x0F, 0x03, 0x00FF);
  AddStation(2, 0x30, 0x08, 0xFF00);
  MmacRatePair rates{};
  // The result is the union of the stations' masks: OFDM 0x0F | 0x30 = 0x3F, CCK 0x03 | 0x08 =
  // 0x0B, HT 0x00FF | 0xFF00 = 0xFFFF.
  ASSERT_EQ(utilCalcSupportedRates(mib_->staTable, mib_->ordTable, &rates), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(rates.legacy, 0x0B3F0000u);  // OFDM in byte 2, CCK in byte 3
  EXPECT_EQ(rates.ht, 0xFFFFu);
  MmacRatePair stored{};
  memcpy(&stored, static_cast<UCHAR*>(broadcast) + 92, sizeof(stored));
  EXPECT_EQ(stored.legacy, rates.legacy);
  EXPECT_EQ(stored.ht, rates.ht);
  // On failure the output is still written, with every legacy and HT bit set, so a caller must
  // look at the status and not at the rates.
  EXPECT_EQ(utilCalcSupportedRates(nullptr, mib_->ordTable, &rates), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rates.legacy, 0xFFFFFFFFu);
  EXPECT_EQ(rates.ht, 0xFFFFu);
}

TEST_F(MutilTest, HighestRateIsTheLowerOfStationsAndAdapter) {
  Build();
  AddBroadcast();
  Set(MIB_MAC_TYPE, 0);
  Set(MIB_SUPPORTED_RATES, 0x15);  // 6, 12 and 24 Mbit/s
  MmacRatePair changed{};
  // No unicast station yet: the adapter's own rates decide.
  ASSERT_EQ(mUtilUpdateMaxRateAddRemoveStaEx(mib_, mib_->staTable, mib_->ordTable, 0, &changed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get(MIB_MAX_LEGACY_RATE), 0x10u);  // 24
  EXPECT_EQ(changed.legacy, 0x10u);
  // A station of CCK only brings it down to 11; the same result again reports no change.
  AddStation(1, 0x00, 0x0F, 0);
  ASSERT_EQ(mUtilUpdateMaxRateAddRemoveStaEx(mib_, mib_->staTable, mib_->ordTable, 0, &changed), NDIS_STATUS_SUCCESS);
  // 0x800 is the CCK bit for 11 Mbit/s. As a number it is larger than 0x10 for 24 Mbit/s, so the
  // lower rate has to be found by comparing speeds, not mask values.
  EXPECT_EQ(Get(MIB_MAX_LEGACY_RATE), 0x800u);
  ASSERT_EQ(mUtilUpdateMaxRateAddRemoveStaEx(mib_, mib_->staTable, mib_->ordTable, 0, &changed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(changed.legacy, 0u);
  EXPECT_EQ(changed.ht, 0u);
  // Stations counted as empty.
  ASSERT_EQ(mUtilUpdateMaxRateAddRemoveStaEx(mib_, mib_->staTable, mib_->ordTable, 1, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get(MIB_MAX_LEGACY_RATE), 0x10u);
  EXPECT_EQ(mUtilUpdateMaxRateAddRemoveStaEx(mib_, nullptr, mib_->ordTable, 0, nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(MutilTest, InitAndResetWritesTheHtRateOnlyBeyondMacTypeZero) {
  Build();
  Set(MIB_SUPPORTED_RATES, 0x0F0F);  // every CCK rate, OFDM up to 18
  Set(MIB_HT_SUPPORTED, 0x00FF);
  // A marker value: if it is still there after the call, the HT rate was not written.
  Set(MIB_MAX_HT_RATE, 0xABCD);
  Set(MIB_MAC_TYPE, 0);
  ASSERT_EQ(mUtilInitAndResetMaxRateEx(mib_, mib_->ordTable), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get(MIB_MAX_LEGACY_RATE), 0x08u);  // 18
  EXPECT_EQ(Get(MIB_MAX_HT_RATE), 0xABCDu);
  Set(MIB_MAC_TYPE, 2);
  ASSERT_EQ(mUtilInitAndResetMaxRateEx(mib_, mib_->ordTable), NDIS_STATUS_SUCCESS);
  EXPECT_NE(Get(MIB_MAX_HT_RATE), 0xABCDu);
  UtilRateBits expected{};
  ULONG mbps = 0;
  // The HT bits sit above the 32 legacy bits of a RateMask. The expected value goes from mask to
  // Mbit/s and back to a single rate, using the same helpers instead of a fixed number.
  utilGetMaxRate(static_cast<RateMask>(0xFF) << 32, &mbps);
  utilFromIntToRate(0, mbps, &expected);
  EXPECT_EQ(Get(MIB_MAX_HT_RATE), expected.ht);
  EXPECT_EQ(mUtilInitAndResetMaxRateEx(nullptr, mib_->ordTable), STATUS_UNSUCCESSFUL);
}

// ---- Stations -------------------------------------------------------------------------

TEST_F(MutilTest, FramesFindTheirStationOrTheInterfaceBroadcastStation) {
  Build();
  void* broadcast = AddBroadcast();
  void* known = AddStation(7, 0xFF, 0x0F, 0);
  UCHAR index = 0;
  utilGetBCastByInterface(0, mib_->ordTable, &index);
  EXPECT_EQ(index, kSlots - 1);
  // The index follows from the slot count and the interface number alone; it is given although no
  // station occupies slot 14.
  utilGetBCastByInterface(1, mib_->ordTable, &index);
  EXPECT_EQ(index, kSlots - 2);

  const UCHAR unknown[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x99};
  const UCHAR station[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 7};
  const UCHAR group[6] = {0x01, 0x00, 0x5E, 0, 0, 1};
  // An unknown unicast receiver fails for data frames, but management frames fall back to the
  // broadcast station with normal set to 0. Control frames split: 0xA4 and 0xD4 have bits of 0xA0
  // set and fail, 0x44 has none and falls back. A probe response goes to the broadcast station
  // even when its receiver is known.
  const struct {
    const char* name;
    UCHAR fc;
    const UCHAR* receiver;
    NDIS_STATUS status;
    void* record;
    ULONG normal;
  } cases[] = {
      {"DataToUnknown", 0x08, unknown, STATUS_UNSUCCESSFUL, nullptr, 1},
      {"PsPollToUnknown", 0xA4, unknown, STATUS_UNSUCCESSFUL, nullptr, 1},
      {"ManagementToUnknown", 0xD0, unknown, NDIS_STATUS_SUCCESS, broadcast, 0},
      {"AckToUnknown", 0xD4, unknown, STATUS_UNSUCCESSFUL, nullptr, 1},
      {"ControlWithoutA0ToUnknown", 0x44, unknown, NDIS_STATUS_SUCCESS, broadcast, 0},
      {"GroupData", 0x08, group, NDIS_STATUS_SUCCESS, broadcast, 1},
      {"ProbeResponse", 0x50, station, NDIS_STATUS_SUCCESS, broadcast, 1},
      {"DataToKnown", 0x08, station, NDIS_STATUS_SUCCESS, known, 1},
  };
  for (const auto& c : cases) {
    UCHAR header[24] = {c.fc};
    memcpy(header + 4, c.receiver, 6);
    // The seeds 1 and 9 are values no case expects, so an output left unwritten shows up as a
    // failure.
    void* record = reinterpret_cast<void*>(1);
    ULONG normal = 9;
    EXPECT_EQ(mUtilGetStaEntryForFrame(mib_->staTable, mib_->ordTable, header, 0, &record, &index, &normal), c.status)
        << c.name;
    if (c.status == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(record, c.record) << c.name;
    }
    EXPECT_EQ(normal, c.normal) << c.name;
  }
  // The second interface's broadcast station was never added: its frames have no station.
  for (const UCHAR* receiver : {group, unknown}) {
    // 0x40 is a probe request, a management frame, so both receivers lead to the broadcast slot of
    // interface 1. That slot is empty: the record becomes null, yet the index still reports 14.
    UCHAR header[24] = {0x40};
    memcpy(header + 4, receiver, 6);
    void* record = nullptr;
    ULONG normal = 9;
    EXPECT_EQ(mUtilGetStaEntryForFrame(mib_->staTable, mib_->ordTable, header, 1, &record, &index, &normal),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(index, kSlots - 2);
  }
}

TEST_F(MutilTest, RemoveStationFillsTheBodyAndReportsSuccess) {
  Build();
  UCHAR body[12];
  // The fill pattern reveals which bytes the call writes: byte 0 and the address at 4 to 9. Bytes
  // it leaves alone keep whatever the caller had there.
  memset(body, 0x77, sizeof(body));
  const UCHAR address[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(mUtilRemoveStaCmd(&service_, body, flow_, nullptr, address), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(body[0], 1);
  EXPECT_EQ(body[1], 0x77);  // the caller's bytes stay
  EXPECT_EQ(memcmp(body + 4, address, 6), 0);
  EXPECT_EQ(body[10], 0x77);
}

// ---- Power-save command ---------------------------------------------------------------

TEST_F(MutilTest, TriggerPeriodFollowsBeaconIntervalAndKeepAlive) {
  Build();
  const struct {
    ULONG interval, keepAlive, period;
  } cases[] = {{100, 0, 10000000}, {100, 3, 4000000}, {100, 60, 26112000}, {10, 0, 2611200}, {0, 5, 0}};
  for (const auto& c : cases) {
    Set(MIB_BEACON_INTERVAL, c.interval);
    Set(MIB_KEEP_ALIVE_PERIOD, c.keepAlive);
    EXPECT_EQ(prvmUtilCalcApsdTriggerPeriod(mib_->ordTable), c.period) << c.interval << "/" << c.keepAlive;
  }
}

class ApsdTest : public MutilTest {
 protected:
  void SetUp() override {
    MutilTest::SetUp();
    Build();
    // This RXON and the ordinals below form the state in which power save is allowed. The tests
    // then change single values to see it refused or altered.
    rxon_.deviceType = 3;
    rxon_.filterFlags = 0x20;
    Set(MIB_APSD_ENABLED, 1);
    Set(MIB_BEACON_INTERVAL, 100);
    // Seven words as sent to the device. Bit 0 of word 0 is still clear and word 5, the trigger
    // period, is 0; preparing the command fills in both.
    const ULONG stored[7] = {0x10, 15, 12, 15, 6, 0, 3000};
    SetVarLen(MIB_VL_APSD_PARAMS, stored, sizeof(stored));
  }
  NDIS_STATUS Prepare(ULONG permission = 1) {
    // Starts from an empty command, so a null payload afterwards means that this call attached
    // none.
    command_ = HostCommand{0, 0, nullptr, nullptr, nullptr};
    return mUtilGetApsdCmdEx(&service_, flow_, &rxon_, permission, &command_);
  }
  const ULONG* Payload() { return static_cast<const ULONG*>(command_.payload); }
  RxOnParams rxon_{};
  HostCommand command_{};
};

TEST_F(ApsdTest, AnAssociatedRxonCarriesTheStoredRecordWithItsPeriod) {
  ASSERT_EQ(Prepare(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(command_.commandId, 169);
  // Seven words of four bytes.
  EXPECT_EQ(command_.length, 28);
  EXPECT_EQ(command_.flowContext, flow_);
  ASSERT_NE(Payload(), nullptr);
  EXPECT_EQ(Payload()[0], 0x11u);
  EXPECT_EQ(Payload()[5], 10000000u);  // trigger mode 2 by default
  EXPECT_EQ(Payload()[6], 3000u);
  EXPECT_EQ(VarLen(MIB_VL_APSD_PARAMS)[0], 0x11u);  // changed in place
  EXPECT_EQ(VarLen(MIB_VL_APSD_PARAMS)[5], 10000000u);
}

TEST_F(ApsdTest, TheDisabledFormWhenTheRxonOrStateDoesNotAllowIt) {
  const struct {
    const char* name;
    UCHAR deviceType;
    ULONG filter;
    ULONG permission;
    ULONG enabled;
  } cases[] = {{"DeviceType4", 4, 0x20, 1, 1},
               {"DeviceType5", 5, 0x20, 1, 1},
               {"NotAssociated", 3, 0x00, 1, 1},
               {"ScanRunning", 3, 0x20, 0, 1},
               {"NotNegotiated", 3, 0x20, 1, 0}};
  for (const auto& c : cases) {
    // Each row departs from the allowed state in one value and sets all the others again, so no
    // row inherits a change from the one before.
    rxon_.deviceType = c.deviceType;
    rxon_.filterFlags = c.filter;
    Set(MIB_APSD_ENABLED, c.enabled);
    ASSERT_EQ(Prepare(c.permission), NDIS_STATUS_SUCCESS) << c.name;
    ASSERT_NE(Payload(), nullptr) << c.name;
    // Refusal is not an error: the call succeeds with a command whose words are zero except word
    // 3, which is 255.
    const ULONG disabled[7] = {0, 0, 0, 255, 0, 0, 0};
    EXPECT_EQ(memcmp(Payload(), disabled, sizeof(disabled)), 0) << c.name;
  }
  // The disabled form is built apart from the stored record, which still has bit 0 clear and can
  // be used once the state allows it again.
  EXPECT_EQ(VarLen(MIB_VL_APSD_PARAMS)[0], 0x10u);
}

TEST_F(ApsdTest, TriggerModesAndTheCommandFlagDecideWhatIsPrepared) {
  // With this flag set the call succeeds but attaches no payload, so callers can't take success to
  // mean there is something to send.
  Set(MIB_APSD_CMD_FLAGS, 1);
  ASSERT_EQ(Prepare(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(command_.payload, nullptr);
  Set(MIB_APSD_CMD_FLAGS, 0);
  mibRegTblSetInt(mib_->regIntTable, 70, 1);
  ASSERT_EQ(Prepare(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Payload()[5], 20000u);  // ApsdPeriod
  mibRegTblSetInt(mib_->regIntTable, 70, 3);
  // The earlier mode 1 call left bit 0 and a period in the stored record. Mode 3 with this integer
  // at 0 has to clear both, not merely leave them unset.
  mibRegTblSetInt(mib_->regIntTable, 71, 0);
  ASSERT_EQ(Prepare(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Payload()[0] & 1, 0u);
  EXPECT_EQ(Payload()[5], 0u);
  mibRegTblSetInt(mib_->regIntTable, 70, 4);
  ASSERT_EQ(Prepare(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(command_.payload, nullptr);
  // A record too short to hold the seven words is not read.
  mibRegTblSetInt(mib_->regIntTable, 70, 2);
  const ULONG shortRecord[2] = {0, 0};
  SetVarLen(MIB_VL_APSD_PARAMS, shortRecord, sizeof(shortRecord));
  EXPECT_EQ(Prepare(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mUtilGetApsdCmdEx(&service_, flow_, nullptr, 1, &command_), STATUS_UNSUCCESSFUL);
}

// ---- Checks ---------------------------------------------------------------------------

TEST(MutilChecks, ReceiveChainWords) {
  // With bit 0 clear, the count in bits 10-11 must not exceed the MIMO count in bits 12-13. With
  // bit 0 and 0x10000 set, both counts need only be non-zero, so 3 and 1 pass. With bit 0 alone
  // the masks decide: selected (bits 4-6) must be non-empty and lie within the MIMO selection
  // (bits 7-9), itself within the usable chains (bits 1-3).
  const struct {
    ULONG word;
    bool valid;
  } cases[] = {
      {(1u << 10) | (2u << 12), true},            // counts 1 and 2
      {(2u << 10) | (1u << 12), false},           // MIMO count below the count
      {(1u << 10), false},                        // no MIMO count
      {1 | 0x10000 | (3u << 10) | (1u << 12), true},  // by counts: both non-zero
      {1 | 0x10000 | (3u << 10), false},
      {1 | (7u << 1) | (1u << 4) | (3u << 7), true},   // selected A within MIMO A+B within usable
      {1 | (3u << 1) | (4u << 4) | (4u << 7), false},  // C is not usable
      {1 | (7u << 1) | (3u << 4) | (1u << 7), false},  // selected not within MIMO selection
      {1 | (7u << 1) | (0u << 4) | (1u << 7), false},  // nothing selected
      {0x4000 | (1u << 10) | (1u << 12), true},        // MIMO flag with one chain: only logged
  };
  for (const auto& c : cases)
    EXPECT_EQ(mUtilRLCTestSetting(&c.word), c.valid ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL) << std::hex << c.word;
  EXPECT_EQ(mUtilRLCTestSetting(nullptr), STATUS_UNSUCCESSFUL);
}

TEST(MutilChecks, AntennaWordsByCardKind) {
  const struct {
    ULONG kind;
    USHORT word;
    bool valid;
  } cases[] = {{148, 0x0301, true},  {164, 0x0301, false}, {164, 0x0302, true},  {148, 0x0701, false},
               {4, 0x0703, true},    {4, 0x0704, false},   {132, 0x0707, true},  {132, 0x0000, false},
               {132, 0x0308, false}, {132, 0x0107, false}, {132, 0x0800, false}, {2, 0x0303, true}};
  for (const auto& c : cases) {
    AlonMib hardware{};
    hardware.hardwareFlags = c.kind | 0x100;  // bits outside the kind do not count
    EXPECT_EQ(mUtilIsValidAntennaMask(&hardware, c.word), c.valid) << c.kind << " " << std::hex << c.word;
  }
  EXPECT_FALSE(mUtilIsValidAntennaMask(nullptr, 0x0303));
}

TEST_F(MutilTest, ExtensionChannelsNeedTheirFortyMegahertzRecord) {
  Build();
  UCHAR valid = 9;
  // Extension 0 asks for no second channel, so it is valid without a record. The verdict is in the
  // last argument; the status stays success even when the answer is no.
  EXPECT_EQ(mUtilIsValidExtensionChannel(mib_->chTable, 36, 1, 0, &valid), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(valid, 1);
  mUtilIsValidExtensionChannel(mib_->chTable, 36, 1, 1, &valid);
  EXPECT_EQ(valid, 0);
  // The setter takes the band before the channel, the check takes the channel before the band. In
  // the record, bit 0 marks it valid and the top byte names the permitted side.
  mibChTlbSetChannelEepromInfoFat(mib_->chTable, 1, 36, 0x01000001);  // valid, side 1
  mUtilIsValidExtensionChannel(mib_->chTable, 36, 1, 1, &valid);
  EXPECT_EQ(valid, 1);
  mUtilIsValidExtensionChannel(mib_->chTable, 36, 1, 3, &valid);
  EXPECT_EQ(valid, 0);
  mibChTlbSetChannelEepromInfoFat(mib_->chTable, 1, 40, 0x04000001);  // either side
  mUtilIsValidExtensionChannel(mib_->chTable, 40, 1, 3, &valid);
  EXPECT_EQ(valid, 1);
  mibChTlbSetChannelEepromInfoFat(mib_->chTable, 1, 44, 0x04000000);  // not valid
  mUtilIsValidExtensionChannel(mib_->chTable, 44, 1, 1, &valid);
  EXPECT_EQ(valid, 0);
  // Band 7 has no records: the answer is not valid, but still no error status.
  EXPECT_EQ(mUtilIsValidExtensionChannel(mib_->chTable, 36, 7, 1, &valid), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(valid, 0);
}

}  // namespace
