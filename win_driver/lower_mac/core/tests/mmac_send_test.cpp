// Host commands down through the generation's table, and the hardware layer's upcalls
// up as lower-MAC flows and upper-MAC statuses.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {
namespace {

struct Seen {
  ULONG eventId;
  LONG flag;
  ULONG length;
  std::vector<UCHAR> data;
};
std::vector<Seen>& Events() {
  static std::vector<Seen> events;
  return events;
}
NDIS_STATUS Record(MacService*, FlowContext*, MacEvent* event) {
  const auto* d = static_cast<const UCHAR*>(event->data);
  Events().push_back({event->id, event->flag, event->length, d ? std::vector<UCHAR>(d, d + event->length) : std::vector<UCHAR>{}});
  return NDIS_STATUS_SUCCESS;
}
template <typename T>
T As(const std::vector<UCHAR>& bytes) {
  T value{};
  if (bytes.size() >= sizeof(T)) memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

class SendTest : public MmacTest {
 protected:
  void SetUp() override {
    MmacTest::SetUp();
    Events().clear();
  }
  void TearDown() override {
    if (flow_) cfDestruct(flow_);
    flow_ = nullptr;
    MmacTest::TearDown();
  }
  // A flow of the lower MAC to send from, as a service's handler would.
  FlowContext* Flow() {
    if (!flow_) flow_ = cfConstruct(fp());
    return flow_;
  }
  // Commands the microcode has taken, once the device had time to fetch them.
  size_t CommandsQueued() {
    Run(1000);
    return nic().dma.Commands().size();
  }
  NDIS_STATUS Send(UCHAR id, USHORT length, void* payload, void* check = nullptr, bool withFlow = true) {
    command_ = HostCommand{id, length, payload, nullptr, withFlow ? Flow() : nullptr};
    return mmacAlSendCommandEx(fp(), &command_, check, nullptr, nullptr);
  }
  void SubscribeAll() {
    for (ULONG e = 1; e < kMmacEventIdCount; e++) Subscribe(e, 2, Record);
  }

  FlowContext* flow_ = nullptr;
  HostCommand command_{};
  UCHAR payload_[128] = {};
};

// ---- Sending ----------------------------------------------------------------------------

struct DropCase {
  Family family;
  std::vector<UCHAR> dropped;
};

class DropTest : public SendTest, public ::testing::WithParamInterface<DropCase> {};

// The start-up leaves the NIC active: a command that reaches the hardware layer is queued;
// a dropped one returns 0 before it gets there (the queue's count tells them apart).
TEST_P(DropTest, EachMacTypeDropsTheCommandsItDoesNotTake) {
  ASSERT_EQ(Build(GetParam().family), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  const std::vector<UCHAR>& dropped = GetParam().dropped;
  for (UCHAR id : {71, 90, 152, 177, 242, 255, 0x77, 0x50}) {
    const bool drop = std::find(dropped.begin(), dropped.end(), id) != dropped.end();
    const size_t before = CommandsQueued();
    EXPECT_EQ(Send(id, 16, payload_), NDIS_STATUS_SUCCESS) << int(id);
    EXPECT_EQ(CommandsQueued(), before + (drop ? 0 : 1)) << int(id);
  }
}

INSTANTIATE_TEST_SUITE_P(MacTypes, DropTest,
                         ::testing::Values(DropCase{Family::Brisel, {90, 152, 242}},
                                           DropCase{Family::Tolvar, {71, 90, 152, 177, 255}},
                                           DropCase{Family::CalvexA, {71, 177, 255}},
                                           DropCase{Family::CalvexC, {71, 177, 255}}),
                         [](const auto& info) { return std::string(sim::device::FamilyName(info.param.family)); });

TEST_F(SendTest, TheTableFixesTheLengthAndTheTranslationLivesInTheFlowArena) {
  ASSERT_EQ(Build(Family::Brisel), NDIS_STATUS_SUCCESS);
  for (size_t i = 0; i < sizeof(payload_); i++) payload_[i] = static_cast<UCHAR>(i + 1);
  // HOST_CMD_POWER_VECTOR has a fixed length of 32 on this generation and no builder.
  EXPECT_EQ(Send(0x77, 0, payload_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(command_.length, 32);
  ASSERT_NE(command_.payload, payload_);
  EXPECT_EQ(memcmp(command_.payload, payload_, 32), 0);
  // A longer command keeps its length; the buffer holds it whole.
  EXPECT_EQ(Send(0x77, 40, payload_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(command_.length, 40);
  EXPECT_NE(command_.payload, payload_);
  // A shorter command is copied as far as its payload reaches, the rest of the fixed
  // length is zero (the payload sits alone on the heap, so reading past it is caught).
  std::vector<UCHAR> shortPayload(8, 0xA5);
  EXPECT_EQ(Send(0x77, 8, shortPayload.data()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(command_.length, 8);
  ASSERT_NE(command_.payload, shortPayload.data());
  std::vector<UCHAR> padded(32, 0);
  std::fill_n(padded.begin(), 8, 0xA5);
  EXPECT_EQ(memcmp(command_.payload, padded.data(), 32), 0);
  // An id the table does not describe goes as the caller built it.
  EXPECT_EQ(Send(0x50, 12, payload_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(command_.payload, payload_);
  EXPECT_EQ(command_.length, 12);
  // A described command needs the flow whose arena takes the translation.
  EXPECT_EQ(Send(0x77, 0, payload_, nullptr, false), NDIS_STATUS_FAILURE);
}

ULONG g_checkerCalls = 0;
NDIS_STATUS Suppress(void*, void*, ULONG* send) {
  g_checkerCalls++;
  *send = 0;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS Refuse(void*, void*, ULONG*) {
  g_checkerCalls++;
  return NDIS_STATUS_INVALID_DATA;
}
NDIS_STATUS FailBuild(const void*, void*, USHORT) { return STATUS_UNSUCCESSFUL; }
const void* g_builtFrom = nullptr;
NDIS_STATUS MarkBuild(const void* source, void* destination, USHORT length) {
  g_builtFrom = source;
  memset(destination, 0xEE, length);
  return NDIS_STATUS_SUCCESS;
}

TEST_F(SendTest, BuildersAndCheckersDecideWhatIsSent) {
  ASSERT_EQ(Build(Family::CalvexB), NDIS_STATUS_SUCCESS);
  MibHostCmdTable* table = mib()->hostCmdTable;
  const MhiffCommandEntry suppress{8, MarkBuild, Suppress};
  const MhiffCommandEntry refuse{8, MarkBuild, Refuse};
  const MhiffCommandEntry failing{8, FailBuild, nullptr};
  ASSERT_EQ(mibMhiffTblSet(table, 0, 0x60, &suppress), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibMhiffTblSet(table, 0, 0x61, &refuse), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibMhiffTblSet(table, 0, 0x62, &failing), NDIS_STATUS_SUCCESS);
  int checkArgument = 0;
  g_checkerCalls = 0;

  EXPECT_EQ(Send(0x60, 0, payload_, &checkArgument), NDIS_STATUS_SUCCESS);  // suppressed: not sent
  EXPECT_EQ(g_builtFrom, payload_);
  EXPECT_EQ(Send(0x61, 0, payload_, &checkArgument), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(g_checkerCalls, 2u);
  // Without a check argument no checker runs.
  EXPECT_EQ(Send(0x60, 0, payload_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(g_checkerCalls, 2u);
  EXPECT_EQ(static_cast<UCHAR*>(command_.payload)[7], 0xEE);
  EXPECT_EQ(Send(0x62, 0, payload_, &checkArgument), STATUS_UNSUCCESSFUL);
}

TEST_F(SendTest, MissingFlowProcessorOrMibIsRefused) {
  HostCommand command{0x77, 0, payload_, nullptr, nullptr};
  EXPECT_EQ(mmacAlSendCommandEx(nullptr, &command, nullptr, nullptr, nullptr), WDRV_STATUS_BAD_ARGUMENT);
  FlowProcessor bare{};
  EXPECT_EQ(mmacAlSendCommandEx(&bare, &command, nullptr, nullptr, nullptr), NDIS_STATUS_FAILURE);
}

// ---- On an active NIC -------------------------------------------------------------------

struct Completed {
  PVOID context;
  UCHAR id;
  PVOID responseRecord;
};
std::vector<Completed>& Completions() {
  static std::vector<Completed> c;
  return c;
}
NDIS_STATUS OnReply(PVOID context, const TxReply* reply, PVOID* pair) {
  Completions().push_back({context, reply->packet[0], pair[0]});
  return NDIS_STATUS_SUCCESS;
}

class ActiveNicTest : public SendTest, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    Completions().clear();
  }
};

TEST_P(ActiveNicTest, TheAliveComesUpAndCommandsReachTheMicrocode) {
  ASSERT_EQ(Build(GetParam()), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  // The alive notification went up as well, its first 8 bytes.
  ASSERT_EQ(StatusCount(MMAC_STATUS_FW_NOTIFICATION + 1), 1u);
  for (const auto& status : Upper().statuses) {
    EXPECT_EQ(status.fp, UpperFp());
    if (status.code == MMAC_STATUS_FW_NOTIFICATION + 1) {
      EXPECT_EQ(status.length, 8u);
    }
  }

  RxOnParams rxon{};
  rxon.deviceType = 3;
  rxon.channel = 6;
  rxon.flags = 1;
  rxon.ofdmBasicRates = 0x15;
  rxon.cckBasicRates = 0x0F;
  // The start-up's last commands (the coexistence table on Calvex) may still be queued.
  Run(2000);
  const ULONG sentBefore = static_cast<ULONG>(nic().dma.Commands().size());
  int response = 0;
  HostCommand command{RxOnCommand, 0, &rxon, &response, Flow()};
  EXPECT_EQ(mmacAlSendCommandEx(fp(), &command, nullptr, this, OnReply), NDIS_STATUS_SUCCESS);
  Run(2000);
  const auto commands = nic().dma.Commands();
  ASSERT_EQ(commands.size(), sentBefore + 1);
  EXPECT_EQ(commands.back().id, RxOnCommand);
  EXPECT_EQ(commands.back().payload.size(), GetParam() == Family::Brisel || GetParam() == Family::Tolvar ? 44u : 52u);
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].context, this);
  EXPECT_EQ(Completions()[0].id, RxOnCommand);
  EXPECT_EQ(Completions()[0].responseRecord, &response);

  // The transmit-antenna command reaches the microcode only where the MAC type takes it.
  UCHAR antennas[8] = {3};
  command = HostCommand{HOST_CMD_TX_ANTENNAS, 4, antennas, nullptr, Flow()};
  EXPECT_EQ(mmacAlSendCommandEx(fp(), &command, nullptr, nullptr, nullptr), NDIS_STATUS_SUCCESS);
  Run(2000);
  const bool takes = Ordinal(MIB_MAC_TYPE) >= 2;
  EXPECT_EQ(nic().dma.Commands().size(), sentBefore + (takes ? 2 : 1));
}

TEST_P(ActiveNicTest, AReceivedFrameBecomesALowerFlowOfItsKind) {
  ASSERT_EQ(Build(GetParam()), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  Run(5000);
  Subscribe(MMAC_EV_RX_FRAME, 10, Record);
  Subscribe(MMAC_EV_RX_FRAME_SXL, 10, Record);
  const UCHAR id = GetParam() == Family::Brisel ? 0x1B : 0xC3;
  sim::device::RxPacket frame;
  frame.id = id;
  frame.body.assign(64, 0x5A);
  ASSERT_TRUE(dev().DeliverRx({frame}));
  Run(1000);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].eventId, id == 0x1B ? MMAC_EV_RX_FRAME_SXL : MMAC_EV_RX_FRAME);
  EXPECT_EQ(Events()[0].length, sizeof(AlonRxIndication*));
}

INSTANTIATE_TEST_SUITE_P(Families, ActiveNicTest,
                         ::testing::Values(Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexC),
                         [](const auto& info) { return std::string(sim::device::FamilyName(info.param)); });

// ---- Upcalls ----------------------------------------------------------------------------

TEST_F(SendTest, EveryNotificationOfTheTableRaisesItsEventAndGoesUp) {
  ASSERT_EQ(Build(Family::Tolvar), NDIS_STATUS_SUCCESS);
  SubscribeAll();
  ULONG rows = 0;
  for (const StatusEventMapEntry* row = kMmacStatusEventMap; row->code != kEventMapEnd; row++, rows++) {
    Events().clear();
    Upper().statuses.clear();
    UCHAR packet[16] = {static_cast<UCHAR>(row->code), 0, 0, 0x80};
    // A failed channel switch: the spectrum service adds no report of its own.
    if (row->event == MMAC_EV_NTF_CHANNEL_SWITCH) packet[8] = 1;
    mmacAlCbNotification(fp(), packet, sizeof(packet));
    ASSERT_EQ(Events().size(), 1u) << std::hex << row->code;
    EXPECT_EQ(Events()[0].eventId, row->event);
    EXPECT_EQ(Events()[0].flag, 0);
    const auto record = As<MmacNotificationRecord>(Events()[0].data);
    EXPECT_EQ(record.packet, packet);
    EXPECT_EQ(record.length, sizeof(packet));
    ASSERT_EQ(Upper().statuses.size(), 1u);
    EXPECT_EQ(Upper().statuses[0].code, MMAC_STATUS_FW_NOTIFICATION + row->code);
    EXPECT_EQ(Upper().statuses[0].data, packet);
    EXPECT_EQ(Upper().statuses[0].length, 8u);
  }
  EXPECT_EQ(rows, kMmacStatusEventMapRows);
}

TEST_F(SendTest, NotificationsOutsideTheTableOnlyGoUp) {
  ASSERT_EQ(Build(Family::CalvexA), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  Upper() = UpperCalls{};
  SubscribeAll();
  UCHAR packet[16] = {0x82};
  mmacAlCbNotification(fp(), packet, sizeof(packet));
  EXPECT_TRUE(Events().empty());
  ASSERT_EQ(Upper().statuses.size(), 1u);
  EXPECT_EQ(Upper().statuses[0].code, 0x60040082u);
  // Nobody subscribes event 85: notification 0x7C reaches only the upper MAC.
  Upper().statuses.clear();
  packet[0] = 0x7C;
  Events().clear();
  mmacAlCbNotification(fp(), packet, sizeof(packet));
  ASSERT_EQ(Upper().statuses.size(), 1u);
  EXPECT_EQ(Upper().statuses[0].code, 0x6004007Cu);
  // A lower MAC that is not running still reports the notification up.
  WriteLongRelease(&fp()->running, 0);
  Events().clear();
  Upper().statuses.clear();
  packet[0] = 0x02;
  mmacAlCbNotification(fp(), packet, sizeof(packet));
  WriteLongRelease(&fp()->running, 1);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Upper().statuses.size(), 1u);
}

TEST_F(SendTest, ReceivedPacketsAreDispatchedByTheirFirstByte) {
  ASSERT_EQ(Build(Family::CalvexB), NDIS_STATUS_SUCCESS);
  SubscribeAll();
  const struct {
    UCHAR id;
    ULONG event;
  } cases[] = {{0x1B, 115}, {0xC0, 133}, {0xC1, 134}, {0xC3, 116}, {0x55, 115}};
  for (const auto& c : cases) {
    Events().clear();
    UCHAR packet[8] = {c.id};
    AlonRxIndication indication{1, nullptr, packet, sizeof(packet), 0};
    mmacAlCbReceiveComplete(fp(), &indication);
    ASSERT_EQ(Events().size(), 1u) << int(c.id);
    EXPECT_EQ(Events()[0].eventId, c.event) << int(c.id);
    EXPECT_EQ(As<AlonRxIndication*>(Events()[0].data), &indication);
  }
  Events().clear();
  mmacAlCbReceiveComplete(fp(), nullptr);
  mmacAlCbReceiveComplete(nullptr, nullptr);
  EXPECT_TRUE(Events().empty());
}

TEST_F(SendTest, OnceTheHaltClosesReceiveFramesGoBackToTheRingAndNotificationsStillFlow) {
  ASSERT_EQ(Build(Family::CalvexB), NDIS_STATUS_SUCCESS);
  SubscribeAll();
  mmacAlCloseReceive(fp());
  Events().clear();
  UCHAR packet[8] = {0xC3};
  AlonRxIndication indication{1, nullptr, packet, sizeof(packet), 0};
  mmacAlCbReceiveComplete(fp(), &indication);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(indication.returnNow, 1u);
  EXPECT_EQ(fp()->receiveUpcalls, 0);
  UCHAR notification[8] = {0x02};
  mmacAlCbNotification(fp(), notification, sizeof(notification));
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(SendTest, EngineInterruptAndSequenceReportStartTheirFlows) {
  ASSERT_EQ(Build(Family::CalvexC), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  Upper() = UpperCalls{};
  SubscribeAll();
  mmacAlCbHapInterrupt(fp());
  UCHAR report[16] = {0xC5, 0, 0, 0x80, 9, 9};
  mmacAlCbSequenceReport(fp(), report, sizeof(report));
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[0].eventId, MMAC_EV_HAP_NOTIFICATION);
  EXPECT_EQ(Events()[0].length, 0u);
  EXPECT_EQ(Events()[1].eventId, MMAC_EV_BA_RESPONSE);
  ASSERT_EQ(Events()[1].length, sizeof(MmacBaResponseRecord));
  const auto record = As<MmacBaResponseRecord>(Events()[1].data);
  EXPECT_EQ(record.source, 2u);
  EXPECT_EQ(record.body, report + 4);
  EXPECT_EQ(record.bodyLength, sizeof(report) - 4);
  for (UCHAR b : record.reserved) EXPECT_EQ(b, 0);
  EXPECT_TRUE(Upper().statuses.empty());
}

#if defined(__SANITIZE_ADDRESS__)
#define MMAC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MMAC_TEST_ASAN 1
#endif
#endif

// The notification receiver as it was before the length travelled with the packet: it
// hands the usual 8 bytes up whatever the packet holds.
void LengthBlindNotification(FlowProcessor* upper, UCHAR* packet) {
  hmacAlPtIndicateStatus(upper, MMAC_STATUS_FW_NOTIFICATION + packet[0], packet, 8);
}

// A packet of exactly `length` bytes at the end of its own allocation: a read past it
// is a heap overflow.
std::unique_ptr<UCHAR[]> ShortPacket(std::initializer_list<UCHAR> bytes) {
  std::unique_ptr<UCHAR[]> p(new UCHAR[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), p.get());
  return p;
}

TEST_F(SendTest, ShortPacketsAreReadOnlyWithinTheirLength) {
  ASSERT_EQ(Build(Family::CalvexA), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  Upper() = UpperCalls{};
  SubscribeAll();
  // A header-only notification: what goes up is its 4 bytes, not the usual 8.
  auto notification = ShortPacket({0x90, 0, 0, 0x80});
  mmacAlCbNotification(fp(), notification.get(), 4);
  ASSERT_EQ(Upper().statuses.size(), 1u);
  EXPECT_EQ(Upper().statuses[0].length, 4u);
  EXPECT_EQ(Upper().statuses[0].bytes, (std::vector<UCHAR>{0x90, 0, 0, 0x80}));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(As<MmacNotificationRecord>(Events()[0].data).length, 4u);
  // A sequence report without body: its record says so.
  Events().clear();
  auto report = ShortPacket({0xC5, 0, 0, 0x80});
  mmacAlCbSequenceReport(fp(), report.get(), 4);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(As<MmacBaResponseRecord>(Events()[0].data).bodyLength, 0u);
  // Nothing to read at all: no flow, nothing up.
  Events().clear();
  Upper().statuses.clear();
  mmacAlCbNotification(fp(), notification.get(), 0);
  mmacAlCbSequenceReport(fp(), report.get(), 3);
  UCHAR frame[1] = {0xC3};
  AlonRxIndication empty{1, nullptr, frame, 0, 0};
  mmacAlCbReceiveComplete(fp(), &empty);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Upper().statuses.empty());
#ifdef MMAC_TEST_ASAN
  // A receiver that takes the usual 8 bytes whatever the packet holds is caught.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LengthBlindNotification(UpperFp(), notification.get()), "heap-buffer-overflow");
#endif
}

}  // namespace
}  // namespace mmactest
