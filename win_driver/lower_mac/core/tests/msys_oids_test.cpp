// The OIDs the system service answers, through the lower MAC's OID entries.
#include <cstring>

#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/core/msys_internal.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {
namespace {

// Sends OID queries, sets and methods through the lower MAC's entry points and checks status,
// counts, buffer contents and the MIB behind them. Start must come first in a test, after any
// registry value or beforeBuild_ hook it depends on, since those are read while the adapter is
// built. Query and Set share buffer_, written_ and needed_, so each call replaces what the
// previous one left, and results have to be checked before the next call.
class MsysOidTest : public MmacTest {
 protected:
  // Builds the adapter and brings it up, so the OIDs are asked of a running lower MAC rather than
  // one that is merely allocated.
  void Start(Family family = Family::CalvexA) {
    ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  }
  // The caller's buffer starts as a pattern, so bytes left unwritten show.
  static constexpr UCHAR kPattern = 0xA5;
  NDIS_STATUS Query(ULONG oid, ULONG length, ULONG port = 0) {
    buffer_.assign(length, kPattern);
    // 0xFFFF matches no count the tests expect, so a count the driver fails to write shows up.
    written_ = needed_ = 0xFFFF;
    // Length 0 passes a null buffer, so such a query also checks that the length is tested before
    // the buffer is touched.
    return mmacAlMpQueryInformationWithPort(fp(), oid, length ? buffer_.data() : nullptr, length, &written_,
                                            &needed_, port);
  }
  NDIS_STATUS Set(ULONG oid, std::vector<UCHAR> bytes) {
    // The bytes move into the fixture and stay there after the call, as do the counts.
    buffer_ = std::move(bytes);
    written_ = needed_ = 0xFFFF;
    return mmacAlMpSetInformation(fp(), oid, buffer_.empty() ? nullptr : buffer_.data(),
                                  static_cast<ULONG>(buffer_.size()), &written_, &needed_);
  }
  // Copies 4 bytes in the machine's byte order, from any offset. The caller must have a buffer of
  // at least at + 4 bytes.
  ULONG Word(size_t at = 0) {
    ULONG v = 0;
    std::memcpy(&v, buffer_.data() + at, 4);
    return v;
  }
  std::vector<UCHAR> buffer_;
  ULONG written_ = 0, needed_ = 0;
};

struct GenCase {
  ULONG oid;
  ULONG value;
  // The bytes the OID returns, which is also the smallest buffer it accepts. It may not exceed 4,
  // because the test copies that many into a ULONG.
  ULONG length;
};

class GenOidTest : public MsysOidTest, public ::testing::WithParamInterface<GenCase> {};

TEST_P(GenOidTest, AnswersItsValue) {
  Start();
  const GenCase& c = GetParam();
  // The buffer of 8 is larger than any answer in the list, so written_ must report the value's own
  // length, not the buffer's.
  ASSERT_EQ(Query(c.oid, 8), NDIS_STATUS_SUCCESS) << std::hex << c.oid;
  EXPECT_EQ(written_, c.length);
  // Zeroed first so that a 2-byte answer compares correctly: the driver version fills the low half
  // with 0x0600 and the high half stays 0.
  ULONG v = 0;
  std::memcpy(&v, buffer_.data(), c.length);
  EXPECT_EQ(v, c.value) << std::hex << c.oid;
  // One byte short: the length needed comes back.
  EXPECT_EQ(Query(c.oid, c.length - 1), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, c.length);
}

// The maximum total size of 1514 is the 1500-byte frame plus the 14-byte Ethernet header. The MAC
// options read 0x0D here because no registry value switches the priority option on. Test names
// come from the index, since a case carries no name of its own.
INSTANTIATE_TEST_SUITE_P(
    General, GenOidTest,
    ::testing::Values(GenCase{OID_GEN_HARDWARE_STATUS, 0, 4}, GenCase{OID_GEN_MEDIA_SUPPORTED, 0, 4},
                      GenCase{OID_GEN_MEDIA_IN_USE, 0, 4}, GenCase{OID_GEN_MAXIMUM_LOOKAHEAD, 1500, 4},
                      GenCase{OID_GEN_MAXIMUM_FRAME_SIZE, 1500, 4}, GenCase{OID_GEN_TRANSMIT_BLOCK_SIZE, 1500, 4},
                      GenCase{OID_GEN_RECEIVE_BLOCK_SIZE, 1500, 4}, GenCase{OID_GEN_CURRENT_LOOKAHEAD, 1500, 4},
                      GenCase{OID_GEN_DRIVER_VERSION, 0x0600, 2}, GenCase{OID_GEN_MAXIMUM_TOTAL_SIZE, 1514, 4},
                      GenCase{OID_GEN_MAC_OPTIONS, 0x0D, 4}, GenCase{OID_GEN_VENDOR_DRIVER_VERSION, 0x00020001, 4},
                      GenCase{OID_GEN_PHYSICAL_MEDIUM, 1, 4}, GenCase{OID_GEN_RCV_ERROR, 0, 4},
                      GenCase{OID_GEN_RCV_NO_BUFFER, 0, 4}, GenCase{OID_802_3_MAXIMUM_LIST_SIZE, 32, 4},
                      GenCase{OID_802_3_RCV_ERROR_ALIGNMENT, 0, 4}, GenCase{OID_802_3_XMIT_ONE_COLLISION, 0, 4},
                      GenCase{OID_802_3_XMIT_MORE_COLLISIONS, 0, 4}),
    [](const auto& info) { return "Oid" + std::to_string(info.index); });

TEST_F(MsysOidTest, QueueSpacesFollowTheHardwareLayersSizes) {
  Start();
  // The hardware layer keeps its queue sizes as powers of two. A size of 8, for example, means 256
  // packets and 1514 * 256 = 387584 bytes of buffer space. Only the low byte of the receive size
  // is the exponent, hence the mask.
  const ULONG tfd = context_.alon->mib.TfdQueueSize, rfd = context_.alon->mib.RfdQueueSize & 0xFF;
  ASSERT_EQ(Query(OID_GEN_TRANSMIT_BUFFER_SPACE, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(), 1514u << tfd);
  ASSERT_EQ(Query(OID_GEN_RECEIVE_BUFFER_SPACE, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(), 1514u << rfd);
  ASSERT_EQ(Query(OID_GEN_MAXIMUM_SEND_PACKETS, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(), 1u << tfd);
}

TEST_F(MsysOidTest, MacOptionsCarryThePriorityOptionUnlessTheQosBitSaysNo) {
  // Set before Start, since the answer depends on what the adapter reads at its build.
  registry().SetInt("TGeEnableBits", 7);
  Start();
  ASSERT_EQ(Query(OID_GEN_MAC_OPTIONS, 4), NDIS_STATUS_SUCCESS);
  // The default 0x0D plus 0x40, the NDIS option bit for 802.1p priority.
  EXPECT_EQ(Word(), 0x4Du);
}

TEST_F(MsysOidTest, VendorDescriptionIsTheDriverTextWithItsTerminator) {
  registry().SetString("DriverDesc", std::string("Abcdefghij"));
  Start();
  ASSERT_EQ(Query(OID_GEN_VENDOR_DESCRIPTION, 64), NDIS_STATUS_SUCCESS);
  // Ten characters and the terminator.
  EXPECT_EQ(written_, 11u);
  // The string is built up to the first zero. If the driver left out the terminator, the pattern
  // bytes behind the text would join it and the comparison would fail.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_.data())), "Abcdefghij");
}

// The vendor id is the OUI: the address's first three bytes, and a zero fourth byte.
TEST_F(MsysOidTest, VendorIdIsTheOui) {
  Start();
  ASSERT_EQ(Query(OID_GEN_VENDOR_ID, 4), NDIS_STATUS_SUCCESS);
  // The buffer held 0xA5 throughout, so the last 0x00 proves that the driver writes the fourth
  // byte too.
  EXPECT_EQ(std::vector<UCHAR>(buffer_.begin(), buffer_.begin() + 4), (std::vector<UCHAR>{0x02, 0x1D, 0x6A, 0x00}));
}

TEST_F(MsysOidTest, StatisticsWriteTheHeaderAndLeaveTheCountersToLaterSubscribers) {
  Start();
  // A short buffer, none included, learns the length the record needs and is left alone.
  for (ULONG length : {0u, 100u, 151u}) {
    EXPECT_EQ(Query(OID_GEN_STATISTICS, length), NDIS_STATUS_INVALID_LENGTH) << length;
    // 152 bytes are 4 of header, 4 for the supported word and 18 counters of 8 bytes. The 151 in
    // the list is therefore the longest buffer that must still be refused.
    EXPECT_EQ(needed_, 152u) << length;
    EXPECT_EQ(written_, 0u) << length;
    for (UCHAR b : buffer_) EXPECT_EQ(b, kPattern) << length;
  }
  // Eight bytes more than the record needs, to show further down that nothing is written behind
  // it.
  ASSERT_EQ(Query(OID_GEN_STATISTICS, 160), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written_, 152u);
  EXPECT_EQ(buffer_[0], 0x80);
  EXPECT_EQ(buffer_[1], 1);
  // The size field is little-endian in bytes 2 and 3 and gives the record's own length, not the
  // caller's.
  EXPECT_EQ(buffer_[2] | (buffer_[3] << 8), 152);
  // The record is the caller's from a clean start: the supported word is the receive and
  // send services' bits only, and no counter keeps the caller's bytes.
  EXPECT_EQ(Word(4), 0x3Bu | 0x80u | 0x200u | 0x400u);
  for (size_t at = 8; at < 152; at += 8) {
    ULONG64 counter = 0;
    std::memcpy(&counter, buffer_.data() + at, 8);
    // Compared with the pattern and not with 0, because a service that owns a counter may already
    // have filled it with a real count.
    EXPECT_NE(counter, 0xA5A5A5A5A5A5A5A5ull) << at;
  }
  ULONG64 broadcastIn = 1;  // a counter no service claims
  std::memcpy(&broadcastIn, buffer_.data() + 48, 8);
  EXPECT_EQ(broadcastIn, 0u);
  for (size_t at = 152; at < 160; at++) EXPECT_EQ(buffer_[at], kPattern) << at;
}

// The general OIDs take queries and, for the lookahead, a set: a method is refused and
// leaves the buffer and every count alone.
TEST_F(MsysOidTest, MethodsOfGeneralOidsAreRefused) {
  Start();
  for (ULONG oid :
       {OID_GEN_HARDWARE_STATUS, OID_GEN_MEDIA_SUPPORTED, OID_GEN_MEDIA_IN_USE, OID_GEN_MAXIMUM_LOOKAHEAD,
        OID_GEN_MAXIMUM_FRAME_SIZE, OID_GEN_TRANSMIT_BUFFER_SPACE, OID_GEN_RECEIVE_BUFFER_SPACE,
        OID_GEN_TRANSMIT_BLOCK_SIZE, OID_GEN_RECEIVE_BLOCK_SIZE, OID_GEN_VENDOR_ID, OID_GEN_VENDOR_DESCRIPTION,
        OID_GEN_CURRENT_LOOKAHEAD, OID_GEN_DRIVER_VERSION, OID_GEN_MAXIMUM_TOTAL_SIZE, OID_GEN_MAC_OPTIONS,
        OID_GEN_MAXIMUM_SEND_PACKETS, OID_GEN_VENDOR_DRIVER_VERSION, OID_GEN_PHYSICAL_MEDIUM, OID_GEN_RCV_ERROR,
        OID_GEN_RCV_NO_BUFFER, OID_GEN_STATISTICS}) {
    // Refilled for every OID, so that a write by one of them is not blamed on the next.
    buffer_.assign(160, kPattern);
    ULONG read = 0xFFFF;
    written_ = needed_ = 0xFFFF;
    EXPECT_EQ(mmacAlMpMethodInformationWithPort(fp(), oid, buffer_.data(), 160, &written_, &needed_, 160, &read, 0),
              NDIS_STATUS_NOT_SUPPORTED)
        << std::hex << oid;
    // Refused calls still report their counts: both come back as 0 rather than as the 0xFFFF put
    // in.
    EXPECT_EQ(written_, 0u) << std::hex << oid;
    EXPECT_EQ(needed_, 0u) << std::hex << oid;
    // An assertion, so a buffer that was overwritten gives one message instead of up to 160.
    for (UCHAR b : buffer_) ASSERT_EQ(b, kPattern) << std::hex << oid;
  }
}

TEST_F(MsysOidTest, SetsOfGeneralOids) {
  Start();
  // The lookahead set accepts a length other than 4 and reports all the bytes it was given as
  // taken.
  EXPECT_EQ(Set(OID_GEN_CURRENT_LOOKAHEAD, {1, 2, 3, 4, 5}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written_, 5u);
  EXPECT_EQ(Set(OID_GEN_MAXIMUM_LOOKAHEAD, {1, 2, 3, 4}), NDIS_STATUS_INVALID_OID);
  // The refusals differ: a general OID that cannot be set answers with an invalid OID, this 802.3
  // one with not supported.
  EXPECT_EQ(Set(OID_802_3_MAXIMUM_LIST_SIZE, {1, 2, 3, 4}), NDIS_STATUS_NOT_SUPPORTED);
}

// The packet filter is a 4-byte value: 4 written or read, and any other length learns 4.
TEST_F(MsysOidTest, PacketFilterCountsItsFourBytes) {
  Start();
  ASSERT_EQ(Query(OID_GEN_CURRENT_PACKET_FILTER, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written_, 4u);
  // Directed, multicast and broadcast: 1 + 2 + 8. The filter already holds this when no one has
  // set it since the start.
  EXPECT_EQ(Word(), 0x0000000Bu);
  // The 8 matters: where the general OIDs accept a longer buffer, this one demands exactly 4
  // bytes.
  for (ULONG length : {0u, 3u, 8u}) {
    EXPECT_EQ(Query(OID_GEN_CURRENT_PACKET_FILTER, length), NDIS_STATUS_INVALID_LENGTH) << length;
    EXPECT_EQ(written_, 0u) << length;
    EXPECT_EQ(needed_, 4u) << length;
    for (UCHAR b : buffer_) EXPECT_EQ(b, kPattern) << length;
  }
  for (ULONG filter : {0x0000000Bu, 0x00000003u}) {  // unchanged, then changed
    std::vector<UCHAR> bytes(4);
    std::memcpy(bytes.data(), &filter, 4);
    ASSERT_EQ(Set(OID_GEN_CURRENT_PACKET_FILTER, bytes), NDIS_STATUS_SUCCESS) << filter;
    EXPECT_EQ(written_, 4u) << filter;
  }
  EXPECT_EQ(Set(OID_GEN_CURRENT_PACKET_FILTER, {1, 2}), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(written_, 0u);
  EXPECT_EQ(needed_, 4u);
  ASSERT_EQ(Query(OID_GEN_CURRENT_PACKET_FILTER, 4), NDIS_STATUS_SUCCESS);
  // Still the last accepted filter, so the 2-byte set was refused before it changed anything.
  EXPECT_EQ(Word(), 0x00000003u);
}

TEST_F(MsysOidTest, AddressesByPortAndThePermanentFallBack) {
  // The override address differs from the EEPROM's, so an answer shows which of the two it came
  // from.
  registry().network_address = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  registry().has_network_address = true;
  // The hook changes the simulated card before the driver is built on it, and so it must be in
  // place before Start.
  beforeBuild_ = [](sim::ucode::SimNic& n) {
    sim::device::EepromFields fields;
    fields.mac_address = {};
    n.device.SetEeprom(sim::device::BuildEepromImage(sim::device::Family::CalvexA, fields));
  };
  Start();
  ASSERT_EQ(Query(OID_DOT11_CURRENT_ADDRESS, 6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(buffer_, (std::vector<UCHAR>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  // The EEPROM address is all zero: the permanent-address query answers the current one.
  ASSERT_EQ(Query(OID_DOT11_PERMANENT_ADDRESS, 6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(buffer_, (std::vector<UCHAR>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  // Port 1 has an address of its own, so the query must not fall back to port 0's.
  ASSERT_EQ(Query(OID_DOT11_CURRENT_ADDRESS, 6, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(buffer_, (std::vector<UCHAR>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Query(OID_DOT11_CURRENT_ADDRESS, 5), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 6u);
}

TEST_F(MsysOidTest, CurrentOperationMode) {
  Start();
  // A short query reports an overflow, while a short set below reports an invalid length. Both
  // name the same 8 bytes.
  EXPECT_EQ(Query(OID_DOT11_CURRENT_OPERATION_MODE, 4), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed_, 8u);
  EXPECT_EQ(Set(OID_DOT11_CURRENT_OPERATION_MODE, {0, 0, 0, 0}), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 8u);
  ASSERT_EQ(Query(OID_DOT11_CURRENT_OPERATION_MODE, 8), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(0), 0xA5A5A5A5u);  // the reserved word is left as it was
  EXPECT_EQ(Word(4), 4u);
  EXPECT_EQ(written_, 8u);
  // The mode is the second word, at offset 4. The first word is reserved, and only the 2 is
  // expected to reach the MIB.
  ASSERT_EQ(Set(OID_DOT11_CURRENT_OPERATION_MODE, {0, 0, 0, 0, 2, 0, 0, 0}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_NETWORK_MONITOR_MODE), 2u);
}

TEST_F(MsysOidTest, MonitorModeOnAndOff) {
  Start();
  ASSERT_EQ(Set(OID_VOKRA_ISV_PMODE_ENABLE, {0, 0, 0, 0}), NDIS_STATUS_SUCCESS);
  // 0 is the operation mode in which the adapter monitors; MonitorChannelTest sets it directly for
  // that reason.
  EXPECT_EQ(Ordinal(MIB_CURRENT_OPERATION_MODE), 0u);
  ASSERT_EQ(Query(OID_VOKRA_ISV_SNIFFER_STATE, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(), 0u);
  // Switching off needs no buffer at all and brings the operation mode to 3.
  ASSERT_EQ(Set(OID_VOKRA_ISV_PMODE_DISABLE, {}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_CURRENT_OPERATION_MODE), 3u);
  // A buffer shorter than the mode word is refused without reading it.
  EXPECT_EQ(Set(OID_VOKRA_ISV_PMODE_ENABLE, {0, 0}), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 4u);
  ASSERT_EQ(Query(OID_VOKRA_ISV_PMODE_BAND_CHANNEL_EX, 12), NDIS_STATUS_SUCCESS);
  // Band 2 and, at offset 8, extension 3 are what the MIB holds until a channel has been stored.
  // MonitorChannelTest relies on the same values to show that a refused set left no trace.
  EXPECT_EQ(Word(0), 2u);
  EXPECT_EQ(Word(8), 3u);
}

TEST_F(MsysOidTest, FirmwareVersionAndPciRecords) {
  // The version comes from the microcode's alive message, so it must be in place before the
  // bring-up receives that message.
  beforeBuild_ = [](sim::ucode::SimNic& n) {
    n.microcode.alive().major = 2;
    n.microcode.alive().minor = 5;
  };
  Start(Family::Tolvar);
  ASSERT_EQ(Query(OID_VOKRA_FIRMWARE_VERSION, 96), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_.data() + 32)), "2.5");
  // Only the beginning is compared; the rest of this version text is left open.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_.data() + 64), 4), "0.0.");
  EXPECT_EQ(buffer_[0], 0);
  UCHAR config[64];
  // The expected bytes are read from the card's own configuration space, so the test holds for
  // whatever IDs the simulated family has.
  ASSERT_EQ(alonExReadPciConfig(context_.alon, 0, 64, config), STATUS_SUCCESS);
  ASSERT_EQ(Query(OID_VOKRA_DEVICE_INFORMATION, 18), NDIS_STATUS_SUCCESS);
  // The first 4 bytes of a PCI header are the vendor and device IDs, and offset 8 is the revision.
  EXPECT_EQ(std::memcmp(buffer_.data(), config, 4), 0);
  EXPECT_EQ(buffer_[8], config[8]);
  EXPECT_EQ(buffer_[12], 4);
  ASSERT_EQ(Query(OID_VOKRA_ADAPTER_CONFIGURATION, 40), NDIS_STATUS_SUCCESS);
  // Offset 0x3C is the interrupt line, a single byte that the record widens to a word. Offset
  // 0x10, compared next, is the first base address register.
  EXPECT_EQ(Word(0), config[0x3C]);
  EXPECT_EQ(std::memcmp(buffer_.data() + 8, config + 0x10, 4), 0);
  EXPECT_EQ(buffer_[34], 4);
  EXPECT_EQ(Query(OID_VOKRA_ADAPTER_CONFIGURATION, 39), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 40u);
}

// ---- Statistics clearing -----------------------------------------------------------

// What the statistics services would see at the events around the clearing.
std::vector<std::pair<ULONG, ULONG>>& OrdinalSeen() {
  // One list for the whole process, reached through a function because event handlers are plain
  // functions without a context. It outlives a test, so a test has to clear it before use.
  static std::vector<std::pair<ULONG, ULONG>> seen;
  return seen;
}
NDIS_STATUS RecordOrdinalFive(MacService* service, FlowContext*, MacEvent* event) {
  // Samples ordinal 5 at the moment of the event, so the list shows both the order of the events
  // and whether the counter was already cleared.
  OrdinalSeen().push_back({event->id, mibOrdTblGet(service->fp->mib->ordTable, 5)});
  return NDIS_STATUS_SUCCESS;
}

TEST_F(MsysOidTest, AdapterStatisticsClearTheLowerCountersOfTheSixGroups) {
  Start();
  OrdinalSeen().clear();
  Subscribe(MMAC_EV_ORD_RESET_REQUEST, 19, RecordOrdinalFive);
  Subscribe(MMAC_EV_ORD_RESET_COMPLETE, 19, RecordOrdinalFive);
  // Named by the cleared rows: the first and last of each range that names ordinals.
  const ULONG cleared[] = {0, 5, 90, 91, 196, 953, 998, 999, 1203, 1206, 1211, 1312};
  // Named outside the ranges (963 is group 1), or by no row at all.
  const ULONG kept[] = {963, 197, 1313, 1210};
  for (ULONG o : cleared) mibOrdTblSet(mib()->ordTable, o, 0x1234);
  for (ULONG o : kept) mibOrdTblSet(mib()->ordTable, o, 0x1234);
  // The microcode version lives in the variable-length table, which the clearing must leave as it
  // is.
  const UCHAR version[4] = {7, 8, 0, 0};
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_UCODE_VERSION, 4, version), NDIS_STATUS_SUCCESS);

  // A set of the statistics OID is the request to clear.
  ASSERT_EQ(Set(OID_VOKRA_ADAPTER_STATISTICS, {0, 0, 0, 0}), NDIS_STATUS_SUCCESS);
  for (ULONG o : cleared) EXPECT_EQ(Ordinal(o), 0u) << o;
  for (ULONG o : kept) EXPECT_EQ(Ordinal(o), 0x1234u) << o;
  UCHAR after[4] = {};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_UCODE_VERSION, 4, after), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(after[0], 7);
  // The counters' owners see them before and after the clearing.
  EXPECT_EQ(OrdinalSeen(), (std::vector<std::pair<ULONG, ULONG>>{{MMAC_EV_ORD_RESET_REQUEST, 0x1234},
                                                                 {MMAC_EV_ORD_RESET_COMPLETE, 0}}));
}

// Only plain lower-MAC rows are cleared; ids without a row are skipped.
TEST_F(MsysOidTest, ClearTableLeavesUpperAndVariableLengthRowsAlone) {
  Start();
  // Each row is one reason to be kept or cleared: an upper-MAC row, a variable-length one (second
  // field 1), a plain lower-MAC one, and two with no ordinal. Only 502 may be cleared.
  const MsvOrdinalRow rows[] = {
      {kMsvUpperMac, 0, 500}, {kMsvLowerMac, 1, 501}, {kMsvLowerMac, 0, 502},
      {kMsvLowerMac, 0, kMsvOrdinalNone}, {kMsvLowerMac, 0, kMsvOrdinalNoneAlt},
  };
  MsvOrdinalMap map{};
  map.groups[0] = {rows, 5};
  map.groups[17] = {rows, 3};
  for (ULONG o : {500u, 501u, 502u}) mibOrdTblSet(mib()->ordTable, o, 9);
  // The system service sits in slot 0 of the service table. The call below goes straight to its
  // clearing routine, so the test can supply a map of its own.
  auto* sys = reinterpret_cast<MsysService*>(fp()->services->slots[0]);
  // 0xF000-0xF007 is group 0: rows 5 to 7 do not exist.
  EXPECT_EQ(prvMsysClearTable(sys, &map, 0xF000, 0xF008), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(500), 9u);
  EXPECT_EQ(Ordinal(501), 9u);
  EXPECT_EQ(Ordinal(502), 0u);
  EXPECT_TRUE(dbgLogHasBreadcrumb("ordinalGetData"));
  // Group 18 does not exist; 0x1100 is group 17.
  mibOrdTblSet(mib()->ordTable, 502, 9);
  // The range runs up to 0x1200 inclusive. The rows past the third in group 17 and the one ID in
  // group 18 are passed over, and the result is still success.
  EXPECT_EQ(prvMsysClearTable(sys, &map, 0x1100, 0x1201), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(502), 0u);
  // A row naming an ordinal beyond the lower MIB fails the clearing.
  const MsvOrdinalRow beyond[] = {{kMsvLowerMac, 0, 5000}, {kMsvLowerMac, 0, 502}};
  // The row that fails comes first, so the second row shows whether the loop goes on after a
  // failure.
  map.groups[0] = {beyond, 2};
  mibOrdTblSet(mib()->ordTable, 502, 9);
  // The failure is remembered and returned only after the whole range has been worked through.
  EXPECT_EQ(prvMsysClearTable(sys, &map, 0, 2), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Ordinal(502), 0u);  // the other rows are still cleared
}

// ---- Monitor channel and channel list ---------------------------------------------

int& RxOnUpdates() {
  // Shared by every test in the process, so a test sets it to 0 before it subscribes the counting
  // handler.
  static int n = 0;
  return n;
}
NDIS_STATUS CountRxOnUpdate(MacService*, FlowContext*, MacEvent*) {
  RxOnUpdates()++;
  return NDIS_STATUS_SUCCESS;
}

// Lays out the set buffer: the band in bytes 0 to 3, the channel in byte 4, three zero bytes, and
// the extension in bytes 8 to 11. A negative extension gives the short form, so BandChannel(1, 6)
// is the five bytes 1, 0, 0, 0, 6.
std::vector<UCHAR> BandChannel(ULONG band, UCHAR channel, int extension = -1) {
  std::vector<UCHAR> b(extension < 0 ? 5 : 12, 0);
  std::memcpy(b.data(), &band, 4);
  b[4] = channel;
  if (extension >= 0) std::memcpy(b.data() + 8, &extension, 4);
  return b;
}

// One set of the monitor channel. The status decides everything else that is checked: success
// means all three values are stored, and any other status that none of them is.
struct MonitorCase {
  const char* name;
  Family family;
  ULONG band;
  UCHAR channel;
  int extension;  // -1: the short form
  ULONG fatFlags;  // 40 MHz EEPROM record of the channel: byte 0 flags, byte 3 side
  NDIS_STATUS status;
};

class MonitorChannelTest : public MsysOidTest, public ::testing::WithParamInterface<MonitorCase> {};

TEST_P(MonitorChannelTest, StoresOnlyAListedChannelWithItsExtension) {
  const MonitorCase& c = GetParam();
  Start(c.family);
  // The OID and the channel table number the bands the opposite way round: band 1, with channels
  // such as 14, is table band 0, and band 0, with channels such as 36, is table band 1.
  const LONG tableBand = c.band == 1 ? 0 : 1;
  // Overwrites what the EEPROM gave for this channel, so the 40 MHz verdict depends only on the
  // case's flags.
  ASSERT_EQ(mibChTlbSetChannelEepromInfoFat(mib()->chTable, tableBand, c.channel, c.fatFlags), NDIS_STATUS_SUCCESS);
  RxOnUpdates() = 0;
  Subscribe(MMAC_EV_RXON_CMD_UPDATED, 7, CountRxOnUpdate);
  // An RXON update follows a stored channel only while monitoring, so without this the count below
  // would stay 0 even on success.
  mibOrdTblSet(mib()->ordTable, MIB_CURRENT_OPERATION_MODE, 0);  // monitoring
  const ULONG oid = c.extension < 0 ? OID_VOKRA_ISV_PMODE_BAND_CHANNEL : OID_VOKRA_ISV_PMODE_BAND_CHANNEL_EX;
  EXPECT_EQ(Set(oid, BandChannel(c.band, c.channel, c.extension)), c.status);
  const bool stored = c.status == NDIS_STATUS_SUCCESS;
  // When the set is refused the MIB keeps its starting values, band 2, channel 0 and extension 3,
  // none of which had been changed since Start.
  EXPECT_EQ(Ordinal(MIB_SNIFFER_BAND), stored ? c.band : 2u);
  EXPECT_EQ(Ordinal(MIB_SNIFFER_CHANNEL), stored ? c.channel : 0u);
  // The short form carries no extension and stores 0, which replaces the initial 3.
  EXPECT_EQ(Ordinal(MIB_SNIFFER_CHANNEL_OFFSET), stored ? static_cast<ULONG>(c.extension < 0 ? 0 : c.extension) : 3u);
  // Exactly one update for a stored channel, although three values change.
  EXPECT_EQ(RxOnUpdates(), stored ? 1 : 0);
  if (stored) {
    EXPECT_EQ(written_, c.extension < 0 ? 5u : 12u);
  }
}

// Byte 0 is 1 and byte 3 is 1. The second constant has 4 in byte 3, which goes with either
// extension.
constexpr ULONG kFatAbove = 0x01000001;   // valid, side 1
constexpr ULONG kFatEither = 0x04000001;  // valid, either side
// Extension 2 on channel 36 is refused when the record names side 1 and accepted when it allows
// either side; extension 1 fails when the record is 0. Channel 14 with an extension depends on the
// chip: the same record passes on Calvex A and fails on Tolvar.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorChannelTest,
    ::testing::Values(
        MonitorCase{"Band1Channel14Extension1OnMacType1", Family::Tolvar, 1, 14, 1, kFatAbove, STATUS_UNSUCCESSFUL},
        MonitorCase{"Band1Channel14Extension1OnCalvex", Family::CalvexA, 1, 14, 1, kFatAbove, NDIS_STATUS_SUCCESS},
        MonitorCase{"Band1Channel15", Family::CalvexA, 1, 15, -1, 0, STATUS_UNSUCCESSFUL},
        MonitorCase{"Band0Channel196", Family::CalvexA, 0, 196, -1, 0, NDIS_STATUS_SUCCESS},
        MonitorCase{"Band0Channel14NotListed", Family::CalvexA, 0, 14, -1, 0, STATUS_UNSUCCESSFUL},
        MonitorCase{"Extension2AgainstSide1", Family::CalvexA, 0, 36, 2, kFatAbove, STATUS_UNSUCCESSFUL},
        MonitorCase{"Extension2EitherSide", Family::CalvexA, 0, 36, 2, kFatEither, NDIS_STATUS_SUCCESS},
        MonitorCase{"ExtensionWithout40MHzRecord", Family::CalvexA, 0, 36, 1, 0, STATUS_UNSUCCESSFUL},
        // The side table has three entries: 3 and beyond are refused, never looked up.
        MonitorCase{"Extension3", Family::CalvexA, 0, 36, 3, kFatEither, STATUS_UNSUCCESSFUL},
        MonitorCase{"ExtensionHuge", Family::CalvexA, 0, 36, 0x7FFFFFFF, kFatEither, STATUS_UNSUCCESSFUL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MsysOidTest, MonitorChannelSetBuffersMustHoldWhatIsRead) {
  Start();
  auto b = BandChannel(1, 6);
  // Keeps the band but drops the channel byte, so the routine would have to read past the buffer
  // to go on.
  b.resize(4);
  EXPECT_EQ(Set(OID_VOKRA_ISV_PMODE_BAND_CHANNEL, b), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 5u);
  b = BandChannel(1, 6, 0);
  // One byte less than the extended form, which cuts into the extension at offsets 8 to 11.
  b.resize(11);
  EXPECT_EQ(Set(OID_VOKRA_ISV_PMODE_BAND_CHANNEL_EX, b), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 12u);
  // Neither short buffer may have stored the channel it did contain.
  EXPECT_EQ(Ordinal(MIB_SNIFFER_CHANNEL), 0u);
  // Not monitoring: stored without an RXON update.
  RxOnUpdates() = 0;
  Subscribe(MMAC_EV_RXON_CMD_UPDATED, 7, CountRxOnUpdate);
  // Start leaves the adapter out of monitoring mode. The channel is kept for later, and no update
  // is sent.
  ASSERT_EQ(Set(OID_VOKRA_ISV_PMODE_BAND_CHANNEL, BandChannel(1, 6)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_SNIFFER_CHANNEL), 6u);
  EXPECT_EQ(RxOnUpdates(), 0);
  ASSERT_EQ(Query(OID_VOKRA_ISV_PMODE_BAND_CHANNEL, 8), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(0), 1u);
  // All four bytes are compared, so the three behind the channel must be written as zero; left as
  // pattern, they would make this 0xA5A5A506.
  EXPECT_EQ(Word(4), 6u);
}

TEST_F(MsysOidTest, ChannelListMasksTheValidChannels) {
  Start();
  // Channels 12 to 14 get flags that are not zero but lack bit 0, so the test fails if any set
  // flag counts as valid.
  for (UCHAR ch = 1; ch <= 14; ch++) mibChTlbSetChannelEepromInfo(mib()->chTable, 0, ch, ch <= 11 ? 0x21 : 0x20);
  // Goes over the whole upper band so that no channel the EEPROM marked valid can add a bit of its
  // own.
  for (UCHAR ch = 30; ch <= 170; ch++)
    mibChTlbSetChannelEepromInfo(mib()->chTable, 1, ch, (ch == 36 || ch == 40 || ch == 44 || ch == 48) ? 1 : 0);
  ASSERT_EQ(Query(OID_VOKRA_ISV_CHANNEL_LIST, 8), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written_, 8u);
  // 0xAA has bits 1, 3, 5 and 7 set, for channels 36, 40, 44 and 48.
  EXPECT_EQ(Word(0), 0xAAu);
  // Eleven low bits for channels 1 to 11, with channel 1 in bit 0. Bits 11 to 13 stay clear for
  // the three channels without the valid flag.
  EXPECT_EQ(Word(4), 0x7FFu);
  EXPECT_EQ(Query(OID_VOKRA_ISV_CHANNEL_LIST, 7), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 8u);
}

}  // namespace
}  // namespace mmactest
