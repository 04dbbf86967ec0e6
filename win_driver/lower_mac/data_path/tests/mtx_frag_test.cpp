// Fragment generation, and the per-MPDU parameters and flags of a descriptor, inside
// lower-MAC flows with stations in the MIB.
#include <cstring>

#include "win_driver/lower_mac/data_path/mtx_internal.h"
#include "win_driver/lower_mac/data_path/tests/mtx_fixture.h"
#include "win_driver/lower_mac/security/msec_keys.h"

namespace mtxtest {
namespace {

// ---- Fragmentation -------------------------------------------------------------------

struct Piece {
  // Expected values for one fragment. The offset and payload length count MSDU payload bytes only,
  // while the nominal length is the whole MPDU including headers, LLC, security bytes and FCS. A
  // last piece of 12 payload bytes therefore has a nominal length of 24 + 12 + 4 = 40.
  ULONG offset, payload, nominal;
};
// One row of the fragmentation table. A row either lists its pieces, and the number of pieces is
// then the expected count, or leaves them empty and gives the count alone. A row with both would
// have its count ignored.
struct FragCase {
  const char* name;
  UCHAR fc0;
  bool group;
  ULONG payload;
  USHORT secHeader, secTrailer;
  ULONG threshold;
  NDIS_STATUS status;
  std::vector<Piece> pieces;  // empty: only the counts are checked
  ULONG count = 0;
};

class MtxFragTest : public MtxTest, public ::testing::WithParamInterface<FragCase> {};

// Runs the generator inside a flow and checks its list in two ways: against the row's literal
// numbers, and against rules that hold for any successful split, which are contiguous offsets, a
// size limit, and end marks on the last fragment. Rows that give a count alone still get the
// second set of checks.
TEST_P(MtxFragTest, SplitsByThreshold) {
  const FragCase& c = GetParam();
  Start();
  DescSpec spec;
  spec.header = Header(c.fc0, c.group ? kGroup : kPeer);
  spec.payload = c.payload;
  spec.secHeader = c.secHeader;
  spec.secTrailer = c.secTrailer;
  MmacFragDesc d = MakeDesc(spec);
  // Set on the original descriptor so that a split has something to move: afterwards the mark must
  // be gone from the first fragment and sit on the last one.
  d.endOfBatch = 1;
  FragmentList list{};
  NDIS_STATUS status = 0;
  ASSERT_EQ(RunInFlow([&](MtxService* s, FlowContext* flow) {
              // The generator's own status is captured separately from the flow's. A refused split
              // still leaves the flow successful, so the outer assertion must not be used to judge
              // the split.
              status = prvmTxGenerateFragments(s, flow, &d, spec.header.data(), 24, &list, c.threshold);
            }),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(status, c.status);
  const ULONG expected = c.pieces.empty() ? c.count : static_cast<ULONG>(c.pieces.size());
  // This has to be an assertion that ends the test, because the loop below uses the list's count
  // to index the row's pieces.
  ASSERT_EQ(list.count, expected);
  EXPECT_EQ(list.fragments[0], &d);
  ULONG offset = 0, carried = 0;
  for (ULONG i = 0; i < list.count; i++) {
    const MmacFragDesc* f = list.fragments[i];
    if (!c.pieces.empty()) {
      EXPECT_EQ(f->payloadOffset, c.pieces[i].offset) << i;
      EXPECT_EQ(f->payloadLength, c.pieces[i].payload) << i;
      EXPECT_EQ(f->nominalLength, c.pieces[i].nominal) << i;
    }
    // The size rule is checked just for real splits. A frame sent whole may use an odd threshold
    // in full, so 215 bytes under a threshold of 215 would fail against the rounded limit of 214.
    if (status == NDIS_STATUS_SUCCESS && list.count > 1) {
      EXPECT_EQ(f->payloadOffset, offset) << i;
      EXPECT_LE(f->nominalLength, c.threshold & ~1u) << i;
      // The MAC header starts 56 bytes into the command, so a later fragment's command ends after
      // its 24 header bytes. The missing 8 LLC bytes are why later fragments carry 186 payload
      // bytes at a threshold of 214 and the first one 178.
      EXPECT_EQ(f->commandLength, i == 0 ? d.commandLength : 56 + 24) << i;  // LLC only in the first
      EXPECT_EQ(f->lastFragment, i + 1 == list.count ? 1 : 0) << i;
      EXPECT_EQ(f->endOfBatch, i + 1 == list.count ? 1 : 0) << i;
    }
    offset += f->payloadLength;
    carried += f->payloadLength;
  }
  if (status == NDIS_STATUS_SUCCESS) {
    EXPECT_EQ(carried, c.payload);
  } else {
    // A refused split must leave the caller's descriptor with its full payload length, not with
    // the length of a first fragment that has already been cut.
    EXPECT_EQ(d.payloadLength, c.payload);  // handed back whole
  }
  // Starts at 1 because fragment 0 is the descriptor on this test's stack. The others came from
  // the generator and have to be released here.
  for (ULONG i = 1; i < list.count; i++) mtxFreeFragDesc(list.fragments[i]);
}

// Header 24 + LLC 8 + FCS 4 around the payload: 1,492 payload bytes are a 1,528-byte MPDU.
INSTANTIATE_TEST_SUITE_P(
    Table, MtxFragTest,
    ::testing::Values(
        FragCase{"Default2304", 0x08, false, 1492, 0, 0, 2304, 0, {{0, 1492, 1528}}},
        FragCase{"Threshold214", 0x08, false, 1492, 0, 0, 214, 0,
                 {{0, 178, 214}, {178, 186, 214}, {364, 186, 214}, {550, 186, 214}, {736, 186, 214},
                  {922, 186, 214}, {1108, 186, 214}, {1294, 186, 214}, {1480, 12, 40}}},
        // 215 bytes fit an odd threshold of 215 whole; the split uses 214.
        FragCase{"OddWhole", 0x08, false, 179, 0, 0, 215, 0, {{0, 179, 215}}},
        FragCase{"OddSplit", 0x08, false, 1492, 0, 0, 215, 0, {}, 9},
        FragCase{"EvenSplitsOdd", 0x08, false, 179, 0, 0, 214, 0, {{0, 178, 214}, {178, 1, 29}}},
        // IV 8 and an 8-byte trailer that no longer fits the last data fragment.
        FragCase{"TrailerOnly", 0x08, false, 348, 8, 8, 214, 0, {{0, 170, 214}, {170, 178, 214}, {348, 0, 44}}},
        FragCase{"TrailerFits", 0x08, false, 300, 8, 8, 214, 0, {{0, 170, 214}, {170, 130, 174}}},
        // More than 16 fragments: dropped whole instead of cut.
        FragCase{"SixteenCap", 0x08, false, 1492, 0, 0, 100, STATUS_UNSUCCESSFUL, {}, 1},
        FragCase{"ManagementWhole", 0x50, false, 1492, 0, 0, 214, 0, {{0, 1492, 1528}}},
        FragCase{"GroupWhole", 0x08, true, 1492, 0, 0, 214, 0, {}, 1}),
    [](const ::testing::TestParamInfo<FragCase>& info) { return info.param.name; });

// ---- Per-MPDU parameters and flags --------------------------------------------------

constexpr ULONG kOfdm54 = 3, kOfdm6 = 13, kCck11 = 110;

// One row of the parameter table: the inputs that steer the selection, then the expected results.
// Bits in neither the set nor the clear mask are left unjudged by the masks, so a row names just
// the flags it is about.
struct ParamCase {
  const char* name;
  UCHAR fc0;
  bool group = false;
  ULONG headerLength = 24;
  UCHAR fc1 = 0;
  UCHAR fragmentNumber = 0;
  ULONG rtsThreshold = 1600;
  ULONG fixedProtection = 0;
  ULONG protectionMode = 0;
  ULONG rxonFlags = 0;
  ULONG dataRate = kOfdm54;
  // All ones means no override. The rows with 0, 1 and 2 force no protection, RTS and CTS-to-self
  // in turn, and 5 is refused as invalid data.
  ULONG svTxFlags = 0xFFFFFFFF;
  // All ones leaves the second retry limit alone. Another value replaces it up to a cap of 16: 5
  // gives 5, and 20 gives 16.
  ULONG svAntenna = 0xFFFFFFFF;
  bool lowPower = false;
  ULONG apsdMode = 2;  // 0: APSD off
  ULONG btIgnore = 0;
  // Written into the descriptor before the selection runs. A row whose frame type keeps the limit
  // uses a value other than 15, so that a kept limit can be told from the usual one.
  UCHAR initialRetryB = 15;
  // Expectations.
  NDIS_STATUS status = 0;
  ULONG set = 0, clear = 0;
  UCHAR retryA = 60, retryB = 15;
  bool broadcastStation = false;
  USHORT frameClass = 0;
  USHORT trigger = 0;
};

class MtxParamTest : public MtxTest, public ::testing::WithParamInterface<ParamCase> {};

// Loads the MIB from the row, builds one descriptor and runs flag selection followed by the MPDU
// parameters in the same flow, since both write into the same parameter block. The retry limits,
// station index and class are then read back from that block.
TEST_P(MtxParamTest, SelectsFlagsRetriesAndStation) {
  const ParamCase& c = GetParam();
  Start();
  // The third entry is the rate expected for data frames and the fourth the one expected for
  // management and control frames. They differ in the rows, so taking the wrong entry shows up in
  // the rate check.
  stationRates_ = {7, 0, c.dataRate, kOfdm6};
  AddBroadcast(0);
  const UCHAR peer = AddStation(kPeer, 0);
  // The broadcast record is expected in the last station slot, so its index follows from the
  // configured number of slots and is not a fixed number.
  const UCHAR broadcast = static_cast<UCHAR>(Ordinal(MIB_STATION_SLOTS) - 1);
  SetRxonSent(0x20, 3, c.rxonFlags);
  mibOrdTblSet(mib()->ordTable, MIB_RTS_THRESHOLD, c.rtsThreshold);
  mibOrdTblSet(mib()->ordTable, MIB_PROTECTION_MODE, c.protectionMode);
  mibOrdTblSet(mib()->ordTable, MIB_SV_TX_FLAGS, c.svTxFlags);
  mibOrdTblSet(mib()->ordTable, MIB_SV_TX_ANTENNA_FLAGS, c.svAntenna);
  mibRegTblSetInt(mib()->regIntTable, kMmacRegFixedProtection, c.fixedProtection);
  mibRegTblSetInt(mib()->regIntTable, kMmacRegBtIgnoreAll, c.btIgnore);
  if (c.apsdMode) {
    mibOrdTblSet(mib()->ordTable, MIB_APSD_ENABLED, 1);
    // Maps each TID to its access category. The frames below are built with TID 5, which lands in
    // category 2.
    const ULONG map[8] = {0, 1, 1, 0, 2, 2, 3, 3};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_TID_TO_AC_MAP, sizeof(map), map), NDIS_STATUS_SUCCESS);
    mibRegTblSetInt(mib()->regIntTable, kMmacRegApsdTriggerMode, c.apsdMode);
  }
  tx()->lowPower = c.lowPower ? 1 : 0;

  DescSpec spec;
  spec.header = Header(c.fc0, c.group ? kGroup : kPeer, c.headerLength, 5, c.fc1);
  // Byte 22 is the low byte of the 802.11 sequence control field, whose lower four bits hold the
  // fragment number.
  spec.header[22] = c.fragmentNumber;
  spec.payload = 100;
  MmacFragDesc d = MakeDesc(spec);
  d.params.secondRetryLimit = c.initialRetryB;
  d.lastFragment = 1;
  NDIS_STATUS flags = 0, params = 0;
  ASSERT_EQ(RunInFlow([&](MtxService* s, FlowContext* flow) {
              flags = prvmTxFlagsSelection(s, flow, &d);
              // Runs even if the flag selection has failed. The row with an invalid override
              // expects an error from the first call and success from this one.
              params = prvmTxFragMpduParams(s, flow, &d, 0);
            }),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(flags, c.status);
  EXPECT_EQ(params, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(d.params.txFlags & c.set, c.set) << std::hex << d.params.txFlags;
  EXPECT_EQ(d.params.txFlags & c.clear, 0u) << std::hex << d.params.txFlags;
  EXPECT_EQ(d.params.txFlags & 0xF00, 0u);
  EXPECT_NE(d.params.txFlags & kTxFlagStationRate, 0u);  // the rate is set even when the override fails
  EXPECT_EQ(d.params.firstRetryLimit, c.retryA);
  EXPECT_EQ(d.params.secondRetryLimit, c.retryB);
  EXPECT_EQ(d.params.stationIndex, c.broadcastStation ? broadcast : peer);
  EXPECT_EQ(d.params.frameClass, c.frameClass);
  EXPECT_EQ(d.params.triggerMark, c.trigger);
  // Covers types 0 and 1, so control frames count here as well as management: 0x84 shifted right
  // by two and masked with 3 gives 1, and the block ack request is expected at the 6 Mbit/s rate.
  const bool management = ((c.fc0 >> 2) & 3) == 0 || ((c.fc0 >> 2) & 3) == 1;
  EXPECT_EQ(d.rateWordCopy, management ? kOfdm6 : c.dataRate);
  if (c.headerLength == 26) {
    EXPECT_EQ(d.params.tid, 5);
    if (c.group) {
      // The QoS control field follows the 24-byte base header, which itself starts at byte 56 of
      // the command. The policy occupies bits 5 and 6, hence the mask 0x60.
      EXPECT_EQ(d.command[56 + 24] & 0x60, 0x20);  // QoS no-ack policy
    }
  }
}

constexpr ULONG kAck = kTxFlagAck, kRts = kTxFlagRts, kCts = kTxFlagCtsToSelf, kNoQos = kTxFlagNoQosAck;
constexpr ULONG kProt = kRts | kCts;

// Base row with APSD switched off, overriding the struct's default of 2. Rows about APSD must
// therefore set the mode themselves. The name and type have no default and are filled in here.
ParamCase P(const char* name, UCHAR fc0) {
  ParamCase c;
  c.name = name;
  c.fc0 = fc0;
  c.apsdMode = 0;
  return c;
}
// Takes the case by value, so the lambda edits a private copy and the base row can be written
// inline in the table.
template <typename F>
ParamCase With(ParamCase c, F f) {
  f(c);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MtxParamTest,
    ::testing::Values(
        With(P("Unicast", 0x08), [](ParamCase& c) { c.set = kAck | kNoQos; c.clear = kProt | kTxFlagProbeResponseFirst; }),
        With(P("Group", 0x08), [](ParamCase& c) { c.group = true; c.set = kNoQos; c.clear = kAck | kProt; c.broadcastStation = true; }),
        With(P("ProbeResponseFirst", 0x50), [](ParamCase& c) {
          // A probe response uses the broadcast record even though it is addressed to the peer,
          // whereas the association and authentication rows stay on the peer's record. Both retry
          // limits drop to 3.
          c.set = kAck | kNoQos | kTxFlagProbeResponseFirst; c.retryA = c.retryB = 3; c.broadcastStation = true; c.frameClass = 2; }),
        With(P("ProbeResponseLater", 0x50), [](ParamCase& c) {
          // The same frame with fragment number 1: the flag for the first fragment goes, while the
          // short retry limits, station and class stay.
          c.fragmentNumber = 1; c.set = kAck; c.clear = kTxFlagProbeResponseFirst; c.retryA = c.retryB = 3;
          c.broadcastStation = true; c.frameClass = 2; }),
        With(P("RtsThreshold", 0x08), [](ParamCase& c) {
          // The 100 payload bytes make a 136-byte MPDU (24 + 8 + 100 + 4), so a threshold of 136
          // is met by equality. Changing the comparison to a strict one would break this row.
          c.rtsThreshold = 136; c.set = kTxFlagRtsThreshold | kRts; c.clear = kCts | kTxFlagProtectionBefore; }),
        With(P("RtsThresholdAfterRxon", 0x08), [](ParamCase& c) {
          // Protection mode 1 on its own would pick CTS-to-self. The length rule wins and turns it
          // into RTS, yet the mark left by the RXON protection remains set.
          c.rtsThreshold = 100; c.rxonFlags = 0x8; c.protectionMode = 1;
          c.set = kTxFlagRtsThreshold | kRts | kTxFlagProtectionBefore; c.clear = kCts; }),
        With(P("FixedProtectionRts", 0x08), [](ParamCase& c) { c.fixedProtection = 1; c.set = kRts; c.clear = kCts | kTxFlagProtectionBefore; }),
        With(P("FixedProtectionCts", 0x08), [](ParamCase& c) {
          // Mode 1 swaps RTS for CTS-to-self here too. The protection mark stays clear because it
          // follows the RXON flag and not the fixed-protection register.
          c.fixedProtection = 1; c.protectionMode = 1; c.set = kCts; c.clear = kRts | kTxFlagProtectionBefore; }),
        With(P("RxonProtectionOfdm", 0x08), [](ParamCase& c) { c.rxonFlags = 0x8; c.set = kRts | kTxFlagProtectionBefore; c.clear = kCts; }),
        With(P("RxonProtectionCtsMode", 0x08), [](ParamCase& c) {
          c.rxonFlags = 0x8; c.protectionMode = 1; c.set = kCts | kTxFlagProtectionBefore; c.clear = kRts; }),
        With(P("RxonProtectionCck", 0x08), [](ParamCase& c) { c.rxonFlags = 0x8; c.dataRate = kCck11; c.clear = kProt | kTxFlagProtectionBefore; }),
        With(P("AssocRequestCtsToSelf", 0x00), [](ParamCase& c) {
          // The protection mode is 0, which gives RTS for a data frame under the same RXON flag.
          // An association request gets CTS-to-self regardless.
          c.rxonFlags = 0x8; c.set = kCts | kTxFlagProtectionBefore; c.clear = kRts; c.frameClass = 3; }),
        With(P("ReassocRequestClass", 0x20), [](ParamCase& c) { c.frameClass = 3; }),
        With(P("AuthCtsToSelf", 0xB0), [](ParamCase& c) { c.rxonFlags = 0x8; c.set = kCts; c.clear = kRts; c.frameClass = 2; }),
        With(P("SvFlags0", 0x08), [](ParamCase& c) { c.rxonFlags = 0x8; c.svTxFlags = 0; c.clear = kProt | kTxFlagProtectionBefore; }),
        With(P("SvFlags1", 0x08), [](ParamCase& c) { c.svTxFlags = 1; c.set = kRts; c.clear = kCts; }),
        With(P("SvFlags2", 0x08), [](ParamCase& c) { c.svTxFlags = 2; c.set = kCts; c.clear = kRts; }),
        With(P("SvFlagsOther", 0x08), [](ParamCase& c) { c.svTxFlags = 5; c.status = NDIS_STATUS_INVALID_DATA; }),
        With(P("AntennaCap", 0x08), [](ParamCase& c) { c.svAntenna = 20; c.retryB = 16; }),
        With(P("AntennaRetries", 0x08), [](ParamCase& c) { c.svAntenna = 5; c.retryB = 5; }),
        With(P("LowPowerD3", 0x08), [](ParamCase& c) { c.lowPower = true; c.retryA = c.retryB = 7; }),
        With(P("BlockAckRequestKeepsB", 0x84), [](ParamCase& c) { c.initialRetryB = 9; c.retryB = 9; }),
        With(P("MoreFragments", 0x08), [](ParamCase& c) { c.fc1 = 0x04; c.set = kTxFlagMoreFragments; }),
        With(P("BtIgnoreAll", 0x08), [](ParamCase& c) { c.btIgnore = 1; c.set = kTxFlagBtIgnore; }),
        With(P("QosUnicast", 0x88), [](ParamCase& c) { c.headerLength = 26; c.set = kAck; c.clear = kNoQos; }),
        With(P("QosGroupNoAck", 0x88), [](ParamCase& c) {
          c.headerLength = 26; c.group = true; c.set = kNoQos; c.clear = kAck; c.broadcastStation = true; }),
        With(P("ApsdClass", 0x88), [](ParamCase& c) { c.headerLength = 26; c.apsdMode = 2; c.frameClass = 1; }),
        With(P("ApsdTrigger", 0x88), [](ParamCase& c) { c.headerLength = 26; c.apsdMode = 3; c.trigger = 1; })),
    [](const ::testing::TestParamInfo<ParamCase>& info) { return info.param.name; });

// Shows the order of lookup: the receiver's own record, then the broadcast record, then failure.
// The same descriptor is used for both attempts, so the added record is the one thing that
// differs.
TEST_F(MtxTest, FlagsSelectionNeedsAStation) {
  Start();
  DeleteAllStations();  // without any record the selection has nothing to fall back on
  DescSpec spec;
  spec.header = Header(0x08, kPeer);
  MmacFragDesc d = MakeDesc(spec);
  NDIS_STATUS status = 0;
  ASSERT_EQ(RunInFlow([&](MtxService* s, FlowContext* flow) { status = prvmTxFlagsSelection(s, flow, &d); }),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  // An unknown receiver falls back to the broadcast record.
  AddBroadcast(0);
  ASSERT_EQ(RunInFlow([&](MtxService* s, FlowContext* flow) { status = prvmTxFlagsSelection(s, flow, &d); }),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
}

TEST_F(MtxTest, HtFlagsSelectionClearsTheFirmwareRate) {
  Start();
  AddBroadcast(0);
  AddStation(kPeer, 0);
  DescSpec spec;
  spec.header = Header(0x88, kPeer, 26, 3);
  MmacFragDesc d = MakeDesc(spec);
  // Seeded with the very bit that must disappear. Starting from zero, the check below would pass
  // even if the selection left the flags alone.
  d.params.txFlags = kTxFlagHtClear;
  NDIS_STATUS status = 0;
  ASSERT_EQ(RunInFlow([&](MtxService* s, FlowContext* flow) { status = prvmTxHTFlagsSelection(s, flow, &d); }),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(d.params.txFlags & kTxFlagHtClear, 0u);
  EXPECT_EQ(d.params.firmwareRateWord, 0xFFFFFFFFu);
  EXPECT_EQ(d.params.extraFlags, 0u);
}

// The security service sets a protected MSDU's per-MPDU overhead from the receiver's key
// (CCMP: header and MIC, no MSDU trailer); link quality its rates.
TEST_F(MtxTest, SecurityLengthsAndRatesReachTheNominalLength) {
  // Installs a key straight into the station's security field, raises the two events that prepare
  // a descriptor, and then checks that the lengths they stored add up in the nominal length.
  Start(Family::Brisel);
  AddStation(kPeer, 0);
  {
    MibLockRequest request{};
    // The request names the table to lock, and the same request has to be passed to the release.
    request.staTable = mib()->staTable;
    ASSERT_EQ(imibAquireTblLock(mib(), &request), NDIS_STATUS_SUCCESS);
    void* record = nullptr;
    void* field = nullptr;
    mibStaTblGet(mib()->staTable, kPeer.data(), 1, &record);
    if (record) mibStaTblGetFld(mib()->staTable, kMmacStaFieldSecurity, record, &field);
    imibReleaseTblLock(mib(), &request);
    ASSERT_NE(field, nullptr);
    auto* sec = static_cast<StationSecurity*>(field);
    sec->UnicastKey.Cipher = kMsecCipherCcmp;
    sec->UnicastKey.KeyLength = 16;
    sec->UnicastKey.KeyFlags = KEY_FLAG_VALID | KEY_FLAG_TX;
    // The receiver's transmit key is reached through this pointer, so filling in the key alone
    // does not select it for sending.
    sec->TxUnicastKey = &sec->UnicastKey;
  }
  DescSpec spec;
  spec.header = Header(0x08, kPeer, 24, 0, 0x41);  // ToDS, protected
  MmacFragDesc d = MakeDesc(spec);
  // The events carry the address of a pointer, and their size is that of a pointer. The handlers
  // thus work on this descriptor in place and not on a copy.
  MmacFragDesc* p = &d;
  ASSERT_EQ(Raise(MMAC_EV_TX_MSDU_PARAMS, &p, sizeof(p)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Raise(MMAC_EV_TX_RATE_SELECTION, &p, sizeof(p)), NDIS_STATUS_SUCCESS);
  // CCMP adds an 8-byte header and an 8-byte MIC to every MPDU. Both are counted here, so each
  // fragment reserves 16 bytes and the trailer length stays zero.
  EXPECT_EQ(d.secHeaderLength, 16);
  EXPECT_EQ(d.secTrailerLength, 0);
  EXPECT_EQ(d.securityType, 2);
  EXPECT_NE(d.rateWordCopy & 0xFF, 0u);
  EXPECT_EQ(d.rateWordCopy, d.params.rateWord);
  EXPECT_NE(d.responseRateCode, 0);
  d.params.txFlags = kAck;
  ASSERT_EQ(mmacTxUtilCalcFragDurationAndNominalLength(&d, 0), NDIS_STATUS_SUCCESS);
  // 24 header bytes and 8 LLC bytes make the 32, followed by the payload, the 16 CCMP bytes and
  // the FCS: 1,544 bytes in total.
  EXPECT_EQ(d.nominalLength, 32u + 1492 + 16 + 4);
  EXPECT_GT(d.frameAirTime, 0u);
}

}  // namespace
}  // namespace mtxtest

namespace mtxtest {
namespace {

// ---- Utilities the schedulers call ----------------------------------------------------

TEST_F(MtxTest, AccessCategoryQueuesStayInTheirTable) {
  Start();
  // The scheduler publishes the identity map when it starts.
  for (ULONG ac = 0; ac < 4; ac++) EXPECT_EQ(mTxUtilGetAcQueue(mib(), ac), ac);
  // The reversed map differs from the identity map in every entry, so a lookup that returned its
  // own argument, or a stale map, would fail for each category.
  const ULONG map[4] = {3, 2, 1, 0};
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_AC_QUEUE_MAP, sizeof(map), map), NDIS_STATUS_SUCCESS);
  for (ULONG ac = 0; ac < 4; ac++) {
    EXPECT_EQ(mTxUtilGetAcQueue(mib(), ac), map[ac]);
    EXPECT_EQ(mTxUtilGetAcQueueLocked(mib()->varLenTable, ac), map[ac]);
  }
  EXPECT_EQ(mTxUtilGetAcQueue(mib(), 4), 0xFFFFFFFFu);
  EXPECT_EQ(mTxUtilGetAcQueueLocked(mib()->varLenTable, 0xFFFFFFFF), 0xFFFFFFFFu);
  // A map shorter than four categories is not read past its end.
  const ULONG shortMap[2] = {1, 1};
  // Two entries take 8 bytes, while category 3 would sit at bytes 12 to 15. The lookup must go by
  // the stored length and give the same all-ones answer as for an unknown category.
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_AC_QUEUE_MAP, sizeof(shortMap), shortMap), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mTxUtilGetAcQueue(mib(), 3), 0xFFFFFFFFu);
}

struct TidCase {
  const char* name;
  std::vector<UCHAR> header;
  ULONG port;
  ULONG tid;
  bool moreDataSet;
};
class TidFromHeaderTest : public ::testing::TestWithParam<TidCase> {};
TEST_P(TidFromHeaderTest, QueueIdOfAFrame) {
  // A copy, because the call may set the More Data bit in the header it is given and the parameter
  // itself is const.
  TidCase c = GetParam();
  EXPECT_EQ(mTxUtilGetTidFromHeader(c.header.data(), static_cast<ULONG>(c.header.size()), c.port), c.tid);
  EXPECT_EQ((c.header[1] & 0x20) != 0, c.moreDataSet);
}
// Management frames map to queue 16, and group frames on port 1 to queue 17 with More Data set.
// The cut-short row claims to be QoS data but ends at 24 bytes, just where the QoS control field
// would begin, so it falls back to TID 0.
INSTANTIATE_TEST_SUITE_P(
    Table, TidFromHeaderTest,
    ::testing::Values(TidCase{"Management", Header(0x50, kPeer), 0, 16, false},
                      TidCase{"QosData", Header(0x88, kPeer, 26, 6), 0, 6, false},
                      TidCase{"PlainData", Header(0x08, kPeer), 0, 0, false},
                      TidCase{"PanGroup", Header(0x88, kGroup, 26, 6), 1, 17, true},
                      TidCase{"MainGroup", Header(0x08, kGroup), 0, 0, false},
                      TidCase{"QosCutShort", Header(0x88, kPeer, 24), 0, 0, false}),
    [](const ::testing::TestParamInfo<TidCase>& info) { return info.param.name; });

// One packet goes into each of the queues 0, 16 and 17, and the total must be 2. Anyone using this
// count to decide whether a station is idle has to look at queue 17 separately.
TEST_F(MtxTest, PacketCountLeavesThePanGroupQueueOut) {
  Start();
  AddStation(kPeer, 0);
  StationTxField* field = TxField(kPeer);
  ASSERT_NE(field, nullptr);
  MacPacket packets[3]{};
  packetQueuePushBack(&field->tid[0].queue, &packets[0]);
  packetQueuePushBack(&field->tid[16].queue, &packets[1]);
  packetQueuePushBack(&field->tid[17].queue, &packets[2]);
  EXPECT_EQ(mTxUtilGetTotalPacketCount(field), 2u);
  EXPECT_EQ(mTxUtilGetTotalPacketCount(nullptr), 0u);
  EXPECT_EQ(mmacTxUtilPostDropPacketEvent(nullptr, nullptr, &packets[0]), WDRV_STATUS_BAD_ARGUMENT);
  // The packets live on this stack frame while the queues belong to the station record. Emptying
  // the queues keeps later station removal from following pointers to packets that are gone.
  for (ULONG q : {0u, 16u, 17u}) field->tid[q].queue = PacketQueue{};
}

}  // namespace
}  // namespace mtxtest
