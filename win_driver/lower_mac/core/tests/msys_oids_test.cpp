// The OIDs the system service answers, through the lower MAC's OID entries.
#include <cstring>

#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/msys_internal.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {
namespace {

class MsysOidTest : public MmacTest {
 protected:
  void Start(Family family = Family::CalvexA) {
    ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  }
  NDIS_STATUS Query(ULONG oid, ULONG length, ULONG port = 0) {
    buffer_.assign(length, 0xCC);
    written_ = needed_ = 0xFFFF;
    return mmacAlMpQueryInformationWithPort(fp(), oid, length ? buffer_.data() : nullptr, length, &written_,
                                            &needed_, port);
  }
  NDIS_STATUS Set(ULONG oid, std::vector<UCHAR> bytes) {
    buffer_ = std::move(bytes);
    written_ = needed_ = 0xFFFF;
    return mmacAlMpSetInformation(fp(), oid, buffer_.empty() ? nullptr : buffer_.data(),
                                  static_cast<ULONG>(buffer_.size()), &written_, &needed_);
  }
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
  ULONG length;
};

class GenOidTest : public MsysOidTest, public ::testing::WithParamInterface<GenCase> {};

TEST_P(GenOidTest, AnswersItsValue) {
  Start();
  const GenCase& c = GetParam();
  ASSERT_EQ(Query(c.oid, 8), NDIS_STATUS_SUCCESS) << std::hex << c.oid;
  EXPECT_EQ(written_, c.length);
  ULONG v = 0;
  std::memcpy(&v, buffer_.data(), c.length);
  EXPECT_EQ(v, c.value) << std::hex << c.oid;
  // One byte short: the length needed comes back.
  EXPECT_EQ(Query(c.oid, c.length - 1), WDRV_STATUS_BUFFER_TOO_SHORT);
  EXPECT_EQ(needed_, c.length);
}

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
  const ULONG tfd = context_.alon->mib.TfdQueueSize, rfd = context_.alon->mib.RfdQueueSize & 0xFF;
  ASSERT_EQ(Query(OID_GEN_TRANSMIT_BUFFER_SPACE, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(), 1514u << tfd);
  ASSERT_EQ(Query(OID_GEN_RECEIVE_BUFFER_SPACE, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(), 1514u << rfd);
  ASSERT_EQ(Query(OID_GEN_MAXIMUM_SEND_PACKETS, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(), 1u << tfd);
}

TEST_F(MsysOidTest, MacOptionsCarryThePriorityOptionUnlessTheQosBitSaysNo) {
  registry().SetInt("TGeEnableBits", 7);
  Start();
  ASSERT_EQ(Query(OID_GEN_MAC_OPTIONS, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(), 0x4Du);
}

TEST_F(MsysOidTest, VendorDescriptionIsTheDriverTextWithItsTerminator) {
  registry().SetString("DriverDesc", std::string("Abcdefghij"));
  Start();
  ASSERT_EQ(Query(OID_GEN_VENDOR_DESCRIPTION, 64), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written_, 11u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_.data())), "Abcdefghij");
}

// The vendor id is the OUI: the address's first three bytes, and a zero fourth byte.
TEST_F(MsysOidTest, VendorIdIsTheOui) {
  Start();
  ASSERT_EQ(Query(OID_GEN_VENDOR_ID, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::vector<UCHAR>(buffer_.begin(), buffer_.begin() + 4), (std::vector<UCHAR>{0x02, 0x1D, 0x6A, 0x00}));
}

TEST_F(MsysOidTest, StatisticsWriteTheHeaderAndLeaveTheCountersToLaterSubscribers) {
  Start();
  EXPECT_EQ(Query(OID_GEN_STATISTICS, 100), WDRV_STATUS_BUFFER_TOO_SHORT);
  EXPECT_EQ(needed_, 0u);
  ASSERT_EQ(Query(OID_GEN_STATISTICS, 152), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written_, 152u);
  EXPECT_EQ(buffer_[0], 0x80);
  EXPECT_EQ(buffer_[1], 1);
  EXPECT_EQ(buffer_[2] | (buffer_[3] << 8), 152);
}

TEST_F(MsysOidTest, SetsOfGeneralOids) {
  Start();
  EXPECT_EQ(Set(OID_GEN_CURRENT_LOOKAHEAD, {1, 2, 3, 4, 5}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written_, 5u);
  EXPECT_EQ(Set(OID_GEN_MAXIMUM_LOOKAHEAD, {1, 2, 3, 4}), WDRV_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Set(OID_802_3_MAXIMUM_LIST_SIZE, {1, 2, 3, 4}), NDIS_STATUS_NOT_SUPPORTED);
}

TEST_F(MsysOidTest, AddressesByPortAndThePermanentFallBack) {
  registry().network_address = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  registry().has_network_address = true;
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
  ASSERT_EQ(Query(OID_DOT11_CURRENT_ADDRESS, 6, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(buffer_, (std::vector<UCHAR>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Query(OID_DOT11_CURRENT_ADDRESS, 5), WDRV_STATUS_BUFFER_TOO_SHORT);
  EXPECT_EQ(needed_, 6u);
}

TEST_F(MsysOidTest, CurrentOperationMode) {
  Start();
  EXPECT_EQ(Query(OID_DOT11_CURRENT_OPERATION_MODE, 4), WDRV_STATUS_MORE_ENTRIES);
  EXPECT_EQ(needed_, 8u);
  EXPECT_EQ(Set(OID_DOT11_CURRENT_OPERATION_MODE, {0, 0, 0, 0}), WDRV_STATUS_BUFFER_TOO_SHORT);
  EXPECT_EQ(needed_, 8u);
  ASSERT_EQ(Query(OID_DOT11_CURRENT_OPERATION_MODE, 8), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(0), 0xCCCCCCCCu);  // the reserved word is left as it was
  EXPECT_EQ(Word(4), 4u);
  EXPECT_EQ(written_, 8u);
  ASSERT_EQ(Set(OID_DOT11_CURRENT_OPERATION_MODE, {0, 0, 0, 0, 2, 0, 0, 0}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_NETWORK_MONITOR_MODE), 2u);
}

TEST_F(MsysOidTest, MonitorModeOnAndOff) {
  Start();
  ASSERT_EQ(Set(OID_VOKRA_ISV_PMODE_ENABLE, {0, 0, 0, 0}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_CURRENT_OPERATION_MODE), 0u);
  ASSERT_EQ(Query(OID_VOKRA_ISV_SNIFFER_STATE, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(), 0u);
  ASSERT_EQ(Set(OID_VOKRA_ISV_PMODE_DISABLE, {}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_CURRENT_OPERATION_MODE), 3u);
  // A buffer shorter than the mode word is refused without reading it.
  EXPECT_EQ(Set(OID_VOKRA_ISV_PMODE_ENABLE, {0, 0}), WDRV_STATUS_BUFFER_TOO_SHORT);
  EXPECT_EQ(needed_, 4u);
  ASSERT_EQ(Query(OID_VOKRA_ISV_PMODE_BAND_CHANNEL_EX, 12), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(0), 2u);
  EXPECT_EQ(Word(8), 3u);
}

TEST_F(MsysOidTest, FirmwareVersionAndPciRecords) {
  beforeBuild_ = [](sim::ucode::SimNic& n) {
    n.microcode.alive().major = 2;
    n.microcode.alive().minor = 5;
  };
  Start(Family::Tolvar);
  ASSERT_EQ(Query(OID_VOKRA_FIRMWARE_VERSION, 96), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_.data() + 32)), "2.5");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_.data() + 64), 4), "0.0.");
  EXPECT_EQ(buffer_[0], 0);
  UCHAR config[64];
  ASSERT_EQ(alonExReadPciConfig(context_.alon, 0, 64, config), STATUS_SUCCESS);
  ASSERT_EQ(Query(OID_VOKRA_DEVICE_INFORMATION, 18), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer_.data(), config, 4), 0);
  EXPECT_EQ(buffer_[8], config[8]);
  EXPECT_EQ(buffer_[12], 4);
  ASSERT_EQ(Query(OID_VOKRA_ADAPTER_CONFIGURATION, 40), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(0), config[0x3C]);
  EXPECT_EQ(std::memcmp(buffer_.data() + 8, config + 0x10, 4), 0);
  EXPECT_EQ(buffer_[34], 4);
  EXPECT_EQ(Query(OID_VOKRA_ADAPTER_CONFIGURATION, 39), WDRV_STATUS_BUFFER_TOO_SHORT);
  EXPECT_EQ(needed_, 40u);
}

}  // namespace
}  // namespace mmactest
