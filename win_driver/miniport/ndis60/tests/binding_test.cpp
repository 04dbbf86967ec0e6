// The binding and the upper adaptation layer linked into the test program (DriverEntry
// given to the host directly), so that a test can stand where a service not built yet
// would stand: indicating received lists, raising statuses, reading the MIBs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/device/registers.h"
#include "sim/host/sim_host_adapter.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/miniport/ndis60/mp_internal.h"
#include "win_driver/miniport/ndis60/tests/wlanmp6_fixture.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/upper_mac/core/hmac_pt.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

namespace wlanmp6_test {
namespace {

TEST(MiniportState, OnlyTheAllowedPredecessorsChangeTheState) {
  struct Case {
    ULONG from, to;
    bool allowed;
  };
  const Case cases[] = {
      {0, MINIPORT_STATE_INITIALIZING, true},
      {0, MINIPORT_STATE_PAUSED, false},
      {MINIPORT_STATE_INITIALIZING, MINIPORT_STATE_INITIALIZING, true},
      {MINIPORT_STATE_INITIALIZING, MINIPORT_STATE_PAUSED, true},
      {MINIPORT_STATE_INITIALIZING, MINIPORT_STATE_RUNNING, false},
      {MINIPORT_STATE_PAUSED, MINIPORT_STATE_RESTARTING, true},
      {MINIPORT_STATE_PAUSED, MINIPORT_STATE_RUNNING, false},
      {MINIPORT_STATE_PAUSED, MINIPORT_STATE_PAUSING, false},
      {MINIPORT_STATE_RESTARTING, MINIPORT_STATE_RUNNING, true},
      {MINIPORT_STATE_RESTARTING, MINIPORT_STATE_PAUSED, true},
      {MINIPORT_STATE_RUNNING, MINIPORT_STATE_PAUSING, true},
      {MINIPORT_STATE_RUNNING, MINIPORT_STATE_PAUSED, false},
      {MINIPORT_STATE_PAUSING, MINIPORT_STATE_PAUSED, true},
      {MINIPORT_STATE_PAUSING, MINIPORT_STATE_RUNNING, false},
      {MINIPORT_STATE_RUNNING, MINIPORT_STATE_SHUT_DOWN, true},
      {MINIPORT_STATE_INITIALIZING, MINIPORT_STATE_SHUT_DOWN, false},
      {MINIPORT_STATE_SHUT_DOWN, MINIPORT_STATE_PAUSED, false},
      {7, MINIPORT_STATE_PAUSED, false},
  };
  for (const Case& c : cases) {
    MiniportAdapterContext adapter{};
    KeInitializeSpinLock(&adapter.lock);
    adapter.state = c.from;
    EXPECT_EQ(MiniportChangeState(&adapter, c.to) != FALSE, c.allowed) << c.from << " -> " << c.to;
    EXPECT_EQ(adapter.state, c.allowed ? c.to : c.from);
  }
}

TEST(DriverEntryPath, APathThatLeavesNoRoomForItsTerminatorFailsTheLoad) {
  std::vector<WCHAR> text(128, u'a');
  UNICODE_STRING path{256, 256, text.data()};  // 128 characters: 256 bytes, no room for the terminator
  DRIVER_OBJECT object{};
  EXPECT_EQ(DriverEntry(&object, &path), STATUS_UNSUCCESSFUL);
}

TEST(HmacPhyState, BothRecordFormsDecodeByLength) {
  const UCHAR twoBytes[] = {1, 0};
  UCHAR record[12] = {0x80, 1, 12, 0, 0, 0, 0, 0, 0, 1};
  UCHAR hw = 9, sw = 9;
  ASSERT_TRUE(hmacDecodePhyState(twoBytes, sizeof(twoBytes), &hw, &sw));
  EXPECT_EQ(hw, 1);
  EXPECT_EQ(sw, 0);
  ASSERT_TRUE(hmacDecodePhyState(record, sizeof(record), &hw, &sw));
  EXPECT_EQ(hw, 0);
  EXPECT_EQ(sw, 1);
  EXPECT_FALSE(hmacDecodePhyState(twoBytes, 1, &hw, &sw));
}

class BindingTest : public Wlanmp6Test {
 public:
  void SetUp() override {
    Wlanmp6Test::SetUp();
    std::string error;
    driver_ = Driver::FromEntry(DriverEntry, &error);
    ASSERT_TRUE(driver_) << error;
  }
  void TearDown() override {
    adapter_.reset();
    if (driver_) driver_->Unload();
    driver_.reset();
    EXPECT_TRUE(Violations().empty()) << Describe(Violations());
    Wlanmp6Test::TearDown();
  }
  MiniportAdapterContext* Start(SimAdapterOptions options = Options()) {
    adapter_ = std::make_unique<SimHostAdapter>(*driver_, options);
    EXPECT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    Settle();
    return static_cast<MiniportAdapterContext*>(adapter_->context());
  }
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<SimHostAdapter> adapter_;
};

TEST_F(BindingTest, StatusIndicationsFollowTheTwoMaps) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  // The codes are written as numbers on purpose: the test pins the maps' values
  // (0x8 VOKRA_EVENT_HARDWARE_RADIO_SWITCH, 0x60050021 ADL_SV_STATUS_SCAN_COMPLETE,
  // 0xFA03 the first QoS event, 0x11 VOKRA_EVENT_IBSS_NETWORK_CREATED).
  const size_t before = adapter_->status_log().size();
  const UCHAR two[] = {0xAB, 0xCD};
  EXPECT_EQ(adlIndicateStatusWithPort(c->adapterHandle, 0x8, two, 2, "test", 0, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adlIndicateStatusWithPort(c->adapterHandle, 0x60050021, nullptr, 0, "test", 0, 0), NDIS_STATUS_SUCCESS);
  const UCHAR pmkid[] = {1, 2, 3};
  EXPECT_EQ(adlIndicateStatusWithPort(c->adapterHandle, 0x4003000A, pmkid, 3, "test", 0, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adlIndicateStatusWithPort(c->adapterHandle, 0x4001000B, two, 2, "test", 0, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adlIndicateStatusWithPort(c->adapterHandle, 0xFA03, nullptr, 0, "test", 0, 0), NDIS_STATUS_SUCCESS);
  // A short private record is wrapped without a pool allocation, a long one with one.
  const uint64_t pool = platform::PoolAllocationCount();
  EXPECT_EQ(adlIndicateStatusWithPort(c->adapterHandle, 0x11, nullptr, 0, "test", 0, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(platform::PoolAllocationCount(), pool);
  std::vector<UCHAR> long_record(200, 0x5A);
  EXPECT_EQ(adlIndicateStatusWithPort(c->adapterHandle, 0x8, long_record.data(), 200, "test", 0, 0),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(platform::PoolAllocationCount(), pool + 1);
  // Private data whose length does not fit the 16-bit field is refused, not truncated.
  std::vector<UCHAR> huge(0x10000);
  EXPECT_EQ(adlIndicateStatusWithPort(c->adapterHandle, 0x8, huge.data(), 0x10000, "test", 0, 0),
            STATUS_INSUFFICIENT_RESOURCES);

  const auto log = adapter_->status_log();
  ASSERT_EQ(log.size() - before, 7u);
  const auto& wrapped = log[before];
  EXPECT_EQ(wrapped.code, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION);
  EXPECT_EQ(wrapped.buffer, (std::vector<uint8_t>{0x08, 0x00, 0x02, 0x00, 0xAB, 0xCD}));
  EXPECT_EQ(log[before + 1].code, static_cast<NDIS_STATUS>(0x60050021));
  EXPECT_EQ(log[before + 1].buffer, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(log[before + 2].code, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION);
  EXPECT_EQ(log[before + 2].buffer, (std::vector<uint8_t>{0x0A, 0x00, 0x03, 0x00, 1, 2, 3}));
  EXPECT_EQ(log[before + 2].port, 1u);
  EXPECT_EQ(log[before + 3].code, static_cast<NDIS_STATUS>(0x4003000A));
  EXPECT_EQ(log[before + 3].buffer, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(log[before + 4].buffer, (std::vector<uint8_t>{0x03, 0xFA, 0x00, 0x00}));
  EXPECT_EQ(log[before + 5].buffer, (std::vector<uint8_t>{0x11, 0x00, 0x00, 0x00}));
  ASSERT_EQ(log[before + 6].buffer.size(), 204u);
  EXPECT_EQ(log[before + 6].buffer[2], 200);
  EXPECT_EQ(log[before + 6].buffer[203], 0x5A);

  // An upper service's indication keeps its port; without a processor nothing is indicated.
  const UCHAR bytes[] = {7, 8};
  EXPECT_EQ(hmacAlMpIndicateStatusExWithPort(c->upperFp, 0x8, bytes, 2, "service", 1, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(hmacAlMpIndicateStatusExWithPort(nullptr, 0x8, bytes, 2, "service", 1, 1), NDIS_STATUS_SUCCESS);
  const auto after = adapter_->status_log();
  ASSERT_EQ(after.size(), log.size() + 1);
  EXPECT_EQ(after.back().port, 1u);
  EXPECT_EQ(after.back().buffer, (std::vector<uint8_t>{0x08, 0x00, 0x02, 0x00, 7, 8}));
  adapter_->Halt();
}

// Past the maps: a code neither map carries reaches NDIS as it is, on the caller's port.
TEST_F(BindingTest, AnUnmappedIndicationGoesAsItIs) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  const size_t before = adapter_->status_log().size();
  const UCHAR two[] = {0xAB, 0xCD};
  adlIndicateStatusUnmapped(c->adapterHandle, NDIS_STATUS_MEDIA_CONNECT, nullptr, 0, 0);
  adlIndicateStatusUnmapped(c->adapterHandle, 0x8, two, 2, 1);  // a private code is not wrapped
  const auto log = adapter_->status_log();
  ASSERT_EQ(log.size() - before, 2u);
  EXPECT_EQ(log[before].code, NDIS_STATUS_MEDIA_CONNECT);
  EXPECT_EQ(log[before].port, 0u);
  EXPECT_TRUE(log[before].buffer.empty());
  EXPECT_EQ(log[before + 1].code, static_cast<NDIS_STATUS>(0x8));
  EXPECT_EQ(log[before + 1].port, 1u);
  EXPECT_EQ(log[before + 1].buffer, (std::vector<uint8_t>{0xAB, 0xCD}));
  adapter_->Halt();
}

std::vector<ULONG> g_powerSources;
NDIS_STATUS RecordPowerSource(MacService*, FlowContext*, MacEvent* event) {
  ULONG v = 0;
  if (event->data && event->length == 4) std::memcpy(&v, event->data, 4);
  g_powerSources.push_back(event->length == 4 ? v : 0xFFFFFFFF);
  return NDIS_STATUS_SUCCESS;
}

TEST_F(BindingTest, OnlyAFourBytePowerProfileReachesTheLowerMac) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  g_powerSources.clear();
  ASSERT_EQ(emRegisterHandlerForEvent(c->lowerFp->eventManager, MMAC_EV_WIN_POWER_SOURCE, 1, RecordPowerSource),
            NDIS_STATUS_SUCCESS);
  adapter_->DevicePnPEvent(NdisDevicePnPEventPowerProfileChanged, {1, 0, 0, 0});
  adapter_->DevicePnPEvent(NdisDevicePnPEventPowerProfileChanged, {1, 0, 0});
  adapter_->DevicePnPEvent(NdisDevicePnPEventPowerProfileChanged, {1, 0, 0, 0, 0});
  adapter_->DevicePnPEvent(NdisDevicePnPEventSurpriseRemoved, {1, 0, 0, 0});
  EXPECT_EQ(g_powerSources, (std::vector<ULONG>{1}));
  emDisableHandlerForEvent(c->lowerFp->eventManager, MMAC_EV_WIN_POWER_SOURCE, 1);
  adapter_->Halt();
}

std::vector<ULONG> g_scanCompleteLengths;
NDIS_STATUS RecordScanComplete(MacService*, FlowContext*, MacEvent* event) {
  g_scanCompleteLengths.push_back(static_cast<const StatusEventRecord*>(event->data)->length);
  return NDIS_STATUS_SUCCESS;
}

// The microcode model sends notification 0x84 with length words that lie: the upper MAC
// gets the length the hardware layer checked, never one read from the word itself.
TEST_F(BindingTest, ANotificationLengthWordThatLiesIsNotBelieved) {
  std::shared_ptr<Models> models;
  SimAdapterOptions o = Options();
  o.device_models = [&](sim::device::SimAdapter& d) {
    models = std::make_shared<Models>(d);
    return std::static_pointer_cast<void>(models);
  };
  MiniportAdapterContext* c = Start(o);
  ASSERT_TRUE(c && models);
  g_scanCompleteLengths.clear();
  ASSERT_EQ(emRegisterHandlerForEvent(c->upperFp->eventManager, HMAC_EV_NIC_SCAN_COMPLETE, 1, RecordScanComplete),
            NDIS_STATUS_SUCCESS);
  const std::vector<uint8_t> body(12, 0xAB);
  models->microcode.SendNotification(0x84, body);
  Settle(5);
  models->microcode.SendNotification(0x84, body, 0xABC00000u | 20);  // junk above the low 14 bits
  Settle(5);
  ASSERT_EQ(g_scanCompleteLengths.size(), 2u);
  EXPECT_EQ(g_scanCompleteLengths[1], g_scanCompleteLengths[0]);
  models->microcode.SendNotification(0x84, body, 0x3FFF);  // far past the packet
  Settle(5);
  for (ULONG length : g_scanCompleteLengths) EXPECT_LE(length, sim::device::kRxBufferBytes);
  emDisableHandlerForEvent(c->upperFp->eventManager, HMAC_EV_NIC_SCAN_COMPLETE, 1);
  adapter_->Halt();
}

TEST_F(BindingTest, ThePendingSlotNamesNoRequestOnceItReturned) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c && c->pendingOid);
  EXPECT_EQ(c->pendingOid->request, nullptr) << "initialise's own queries lived on its stack";
  EXPECT_EQ(adapter_->Query(0x0D010702, 6).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(c->pendingOid->request, nullptr);
  adapter_->Halt();
}

// The binding's own queries (the PHY list reads the hardware PHY state through the OID
// road) leave a request NDIS has pending in its slot: the reset still completes it.
TEST_F(BindingTest, TheBindingsOwnQueriesLeaveAPendedRequestInItsSlot) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  std::vector<uint8_t> reset(12, 0);
  reset[0] = 3;  // PHY and MAC
  ASSERT_TRUE(adapter_->Issue(NdisRequestMethod, 0x0D010310, reset, 12, 0, false).pended);
  UtilNativePhyAttributes phys{};
  EXPECT_EQ(utilUpdatePhyAttributes(c, &phys), NDIS_STATUS_SUCCESS);
  const OidResult done = adapter_->WaitForPendedOid(3000);
  EXPECT_FALSE(adapter_->oid_pending());
  EXPECT_EQ(done.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(c->pendingOid->request, nullptr);
  adapter_->Halt();
}

// Both shutdowns leave the device as the system wants it: interrupts masked, bus
// mastering stopped, the NIC reset, MAC access and the clock request dropped. The
// bug-check one comes at HIGH_LEVEL, where the platform faults on any spin lock taken.
TEST_F(BindingTest, ShutdownStopsTheDeviceAndTheBugCheckOneTakesNoLock) {
  namespace reg = sim::device::reg;
  for (NDIS_SHUTDOWN_ACTION action : {NdisShutdownPowerOff, NdisShutdownBugCheck}) {
    MiniportAdapterContext* c = Start();
    ASSERT_TRUE(c);
    ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
    sim::device::SimAdapter& d = adapter_->device();
    const uint32_t resets = d.nic_resets();
    adapter_->Shutdown(action);
    EXPECT_EQ(c->state, MINIPORT_STATE_SHUT_DOWN) << action;
    EXPECT_EQ(d.Reg(reg::kMask), 0u) << action;
    EXPECT_GT(d.nic_resets(), resets) << action;
    EXPECT_TRUE(d.Reg(reg::kResetCtl) & reg::kResetMasterDisabled) << action;
    EXPECT_EQ(d.Reg(reg::kGpCtl) & (reg::kGpInitDone | reg::kGpMacAccessRequest), 0u) << action;
    EXPECT_FALSE(d.RxRunning()) << action;
    adapter_->Halt();
    EXPECT_EQ(d.DescribeBreaches(), "") << action << ": the halt after the shutdown reached the stopped device";
    adapter_.reset();
  }
}

TEST_F(BindingTest, WirelessModeSplitsOnlyWhenBothHalvesAreValid) {
  struct Case {
    ULONG mode, band, modulation, modeAfter;
  };
  const Case cases[] = {{0x21, 1, 2, 0x21}, {0x13, 2, 2, 0xFFFFFFFF}, {0x30, 2, 2, 0xFFFFFFFF}};
  for (const Case& k : cases) {
    SimAdapterOptions o = Options();
    o.registry = [&](ConfigStore& r) { r.SetInt("WirelessMode", k.mode); };
    MiniportAdapterContext* c = Start(o);
    ASSERT_TRUE(c);
    MibRegIntTable* t = c->upperFp->mib->regIntTable;
    EXPECT_EQ(mibRegTblGet(t, kHmacRegBandType), k.band) << std::hex << k.mode;
    EXPECT_EQ(mibRegTblGet(t, kHmacRegModulationType), k.modulation) << std::hex << k.mode;
    EXPECT_EQ(mibRegTblGet(t, kHmacRegWirelessMode), k.modeAfter) << std::hex << k.mode;
    adapter_->Halt();
  }
}

TEST_F(BindingTest, OidRoadEdgeCases) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  constexpr ULONG kDesiredBssType = 0x0E01017F;
  ULONG mode = 2;
  ASSERT_EQ(mmacAlMpSetOrdinal(c->lowerFp, 1365, 0, &mode, sizeof(mode)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adapter_->Set(kDesiredBssType, {1, 0, 0, 0}).status, STATUS_UNSUCCESSFUL);
  EXPECT_NE(adapter_->Query(kDesiredBssType, 4).status, STATUS_UNSUCCESSFUL);
  mode = 0;
  ASSERT_EQ(mmacAlMpSetOrdinal(c->lowerFp, 1365, 0, &mode, sizeof(mode)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adapter_->Query(0x0E01017C, 64).status, STATUS_UNSUCCESSFUL);  // desired SSID list
  mode = 3;
  ASSERT_EQ(mmacAlMpSetOrdinal(c->lowerFp, 1365, 0, &mode, sizeof(mode)), NDIS_STATUS_SUCCESS);

  ULONG written = 0, needed = 0;
  ULONG value = 0;
  OidEventRequest r{0x00010107, &value, 4, 0, &written, nullptr, &needed, 3, 0, 0};
  EXPECT_EQ(hmacAlMpOidRequestWithPort(c->upperFp, &r), NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(hmacAlPtIsNicSetupComplete(c->upperFp));
  // Sends outside RUNNING are never counted in sends-in-progress.
  SendSpec spec;
  spec.frame.assign(100, 0x11);
  spec.lists = 2;
  adapter_->Send(spec);
  EXPECT_EQ(mpCounterGet(c->upperFp, MIB_SENDS_IN_PROGRESS), 0u);
  // The system service clears the check's result byte while all is well.
  EXPECT_FALSE(hmacAlMpCheckForHang(c->upperFp));
  adapter_->Halt();
}

struct SeenPhyState {
  int calls = 0;
  ULONG code = 0;
  std::vector<UCHAR> data;
} g_seen;

NDIS_STATUS RecordPhyState(MacService*, FlowContext*, MacEvent* event) {
  auto* r = static_cast<StatusEventRecord*>(event->data);
  g_seen.calls++;
  g_seen.code = r->code;
  const auto* d = static_cast<const UCHAR*>(r->data);
  g_seen.data.assign(d, d + r->length);
  return NDIS_STATUS_SUCCESS;
}

TEST_F(BindingTest, OwnershipPhyStateRaisesItsEventWithTheNativeRecord) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  g_seen = {};
  // Stands in for the service that will handle the event.
  ASSERT_EQ(emRegisterHandlerForEvent(c->upperFp->eventManager, HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED, 1, RecordPhyState),
            NDIS_STATUS_SUCCESS);
  UCHAR data[] = {1, 0};
  hmacAlPtIndicateStatus(c->upperFp, MMAC_STATUS_OWNERSHIP_PHY_STATE, data, sizeof(data));
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.code, 0x4003000Bu);
  EXPECT_EQ(g_seen.data, (std::vector<UCHAR>{0x80, 1, 12, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  // A code without a row raises nothing.
  hmacAlPtIndicateStatus(c->upperFp, 0x60040084, data, sizeof(data));
  EXPECT_EQ(g_seen.calls, 1);
  adapter_->Halt();
}

// Stands where the receive service stands: one list over a packet of its own (a list
// that comes back through the return handler is freed by the receive service).
struct Received {
  explicit Received(NDIS_HANDLE handle) {
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof p};
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = PoolTag("Test");
    pool = NdisAllocateNetBufferListPool(handle, &p);
    mdl = NdisAllocateMdl(handle, data, sizeof(data));
    nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, sizeof(data));
    packet.info = &info;
    nbl->MiniportReserved[0] = &packet;
    auto* context = reinterpret_cast<DOT11_EXTSTA_RECV_CONTEXT*>(info.nativeContext);
    context->lRSSI = 40;  // dBm + 95
  }
  ~Received() {
    if (nbl) {
      NdisFreeNetBufferList(nbl);
      NdisFreeMdl(mdl);
    }
    NdisFreeNetBufferListPool(pool);
  }
  UCHAR data[64] = {0x08, 0x02};
  NDIS_HANDLE pool;
  MDL* mdl;
  NET_BUFFER_LIST* nbl;
  MacPacket packet{};
  RxPacketInfo info{};
  ULONG freeAtOnce = 0;
};

// A list NDIS returns from inside the indication (return state 2) is freed once, by the
// indicating side; one NDIS keeps comes back through the return handler.
TEST_F(BindingTest, ReturnDuringTheIndicationIsFreedOnceByTheIndicatingSide) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
  for (ReturnPolicy policy : {ReturnPolicy::Inside, ReturnPolicy::Later}) {
    adapter_->SetReturnPolicy(policy);
    Received rx(c->adapterHandle);
    rx.info.listsLent = 1;
    rx.packet.freeAtOnce = &rx.freeAtOnce;
    const ULONG freedHere = hmacAlMpIndicateReceivePacket(c->upperFp, rx.nbl, &rx.packet);
    if (policy == ReturnPolicy::Inside) {
      EXPECT_EQ(freedHere, 1u);
      EXPECT_EQ(rx.freeAtOnce, 1u);
      rx.nbl = nullptr;  // freed by the indicating side
    } else {
      EXPECT_EQ(freedHere, 0u);
      EXPECT_EQ(rx.packet.returnState, kRxReturnHeldByNdis);
      EXPECT_EQ(mpCounterGet(c->upperFp, MIB_RX_INDICATIONS_OUTSTANDING), 1u);
      adapter_->ReturnHeld();
      EXPECT_EQ(rx.freeAtOnce, 0u);
      rx.nbl = nullptr;  // the receive service frees what comes back
    }
    EXPECT_EQ(mpCounterGet(c->upperFp, MIB_RX_INDICATIONS_OUTSTANDING), 0u);
  }
  ASSERT_EQ(adapter_->Pause(), NDIS_STATUS_SUCCESS);
  adapter_->Halt();
}

TEST_F(BindingTest, PausePendsWhileReceivesAreHeldAndCompletesWhenTheyReturn) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  {
    Received rx(c->adapterHandle);
    // Paused: not indicated, not counted.
    EXPECT_EQ(mpdlMpIndicateReceivePacket(c->upperFp, rx.nbl, &rx.packet, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mpCounterGet(c->upperFp, MIB_RX_INDICATIONS_OUTSTANDING), 0u);
    ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
    adapter_->SetReturnPolicy(ReturnPolicy::Later);
    ASSERT_EQ(mpdlMpIndicateReceivePacket(c->upperFp, rx.nbl, &rx.packet, 0), NDIS_STATUS_SUCCESS);
    rx.packet.returnState = kRxReturnHeldByNdis;  // what the indicating side sets after the call
    EXPECT_EQ(mpCounterGet(c->upperFp, MIB_RX_INDICATIONS_OUTSTANDING), 1u);
    const auto received = adapter_->receives();
    ASSERT_EQ(received.size(), 1u);
    ASSERT_TRUE(received[0].has_receive_context);
    EXPECT_EQ(received[0].receive_context.lRSSI, -55);
    // The host gives the list back 20 ms into the pause.
    HostAdapter* host = adapter_.get();
    sched::QueueWorkAt(sched::Now() + 20 * sched::kTicksPerMs, 2, [host] { host->ReturnHeld(); });
    const ULONG forcedBefore = mpCounterGet(c->upperFp, MIB_FORCED_PAUSE_COUNT);
    EXPECT_EQ(adapter_->Pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->state(), AdapterState::Paused);
    EXPECT_EQ(c->state, MINIPORT_STATE_PAUSED);
    EXPECT_EQ(mpCounterGet(c->upperFp, MIB_FORCED_PAUSE_COUNT), forcedBefore + 1);
    EXPECT_EQ(mpCounterGet(c->upperFp, MIB_RX_INDICATIONS_OUTSTANDING), 0u);
    rx.nbl = nullptr;  // freed by the receive service when it came back
  }
  adapter_->Halt();
}

// A list that comes back in a state none of the roads set (a second return, or a word
// overwritten) says nothing about the lists still out: the pause keeps waiting for the
// one the host holds.
TEST_F(BindingTest, AReturnInAnUnknownStateLeavesThePendingPauseWaiting) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
  adapter_->SetReturnPolicy(ReturnPolicy::Later);
  {
    Received held(c->adapterHandle);
    ASSERT_EQ(mpdlMpIndicateReceivePacket(c->upperFp, held.nbl, &held.packet, 0), NDIS_STATUS_SUCCESS);
    held.packet.returnState = kRxReturnHeldByNdis;
    ASSERT_EQ(mpCounterGet(c->upperFp, MIB_RX_INDICATIONS_OUTSTANDING), 1u);
    for (LONG state : {kRxReturnEarly, LONG{7}}) {
      Received stray(c->adapterHandle);
      stray.packet.returnState = state;
      HostAdapter* host = adapter_.get();
      const ULONG unexpectedBefore = mpCounterGet(c->upperFp, MIB_UNEXPECTED_RETURN_COUNT);
      if (state == 7) {
        // The stray comes back 10 ms into the pause, the held list 30 ms in.
        NET_BUFFER_LIST* nbl = stray.nbl;
        sched::QueueWorkAt(sched::Now() + 10 * sched::kTicksPerMs, 2,
                           [c, nbl] { MiniportReturnNetBufferLists(c, nbl, 0); });
        sched::QueueWorkAt(sched::Now() + 30 * sched::kTicksPerMs, 2, [host] { host->ReturnHeld(); });
        EXPECT_EQ(adapter_->Pause(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(adapter_->receives_held(), 0u) << "the pause completed while the host still held a list";
        held.nbl = nullptr;  // freed by the receive service when it came back
      } else {
        MiniportReturnNetBufferLists(c, stray.nbl, 0);
        EXPECT_EQ(mpCounterGet(c->upperFp, MIB_RX_INDICATIONS_OUTSTANDING), 1u);
      }
      EXPECT_EQ(mpCounterGet(c->upperFp, MIB_UNEXPECTED_RETURN_COUNT), unexpectedBefore + 1);
    }
    EXPECT_EQ(mpCounterGet(c->upperFp, MIB_RX_INDICATIONS_OUTSTANDING), 0u);
  }
  adapter_->Halt();
}

TEST_F(BindingTest, APauseWhoseReceivesNeverComeBackIsReportedByTheHost) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
  adapter_->SetReturnPolicy(ReturnPolicy::Never);
  Received rx(c->adapterHandle);
  ASSERT_EQ(mpdlMpIndicateReceivePacket(c->upperFp, rx.nbl, &rx.packet, 0), NDIS_STATUS_SUCCESS);
  rx.packet.returnState = kRxReturnHeldByNdis;
  adapter_->Pause();
  const auto v = Violations();
  ASSERT_EQ(v.size(), 1u) << Describe(v);
  EXPECT_EQ(v[0].call, "MiniportPause");
  EXPECT_EQ(c->state, MINIPORT_STATE_PAUSING);
  ClearViolations();
  // The host gives the list back at last: the pause completes then.
  adapter_->SetReturnPolicy(ReturnPolicy::Later);
  adapter_->ReturnHeld();
  rx.nbl = nullptr;  // freed by the receive service
  EXPECT_EQ(c->state, MINIPORT_STATE_PAUSED);
  // The host gave up on that pause, so it reports the late completion and the halt that
  // follows it; only the driver's side is checked here.
  adapter_->Halt();
  ClearViolations();
}

TEST_F(BindingTest, SecondIndicationOfAPacketKeepsItsRssi) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
  {
    Received rx(c->adapterHandle);
    ASSERT_EQ(mpdlMpIndicateReceivePacket(c->upperFp, rx.nbl, &rx.packet, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mpdlMpIndicateReceivePacket(c->upperFp, rx.nbl, &rx.packet, 1), NDIS_STATUS_SUCCESS);
    // With the resources flag nothing is counted and NDIS keeps nothing.
    EXPECT_EQ(mpCounterGet(c->upperFp, MIB_RX_INDICATIONS_OUTSTANDING), 0u);
    const auto received = adapter_->receives();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].receive_context.lRSSI, -55);
    EXPECT_EQ(received[1].receive_context.lRSSI, -55);
  }
  // A list indicated for a later return (flag 0x40) and accepted is neither freed nor
  // counted down here.
  adapter_->SetReturnPolicy(ReturnPolicy::Later);
  {
    Received rx(c->adapterHandle);
    // A subframe's list lies over a block of its own.
    NdisFreeNetBufferList(rx.nbl);
    NdisFreeMdl(rx.mdl);
    void* block = OsAllocateFixedBlock(kMpdlInternalDataBlockBytes);
    rx.mdl = NdisAllocateMdl(c->adapterHandle, block, sizeof(rx.data));
    rx.nbl = NdisAllocateNetBufferAndNetBufferList(rx.pool, 0, 0, rx.mdl, 0, sizeof(rx.data));
    rx.nbl->MiniportReserved[0] = &rx.packet;
    rx.info.flags = kRxPktFlagAmsdu;
    rx.info.listsLent = 1;
    rx.packet.freeAtOnce = &rx.freeAtOnce;
    EXPECT_EQ(hmacAlMpIndicateReceivePacket(c->upperFp, rx.nbl, &rx.packet), 0u);
    EXPECT_EQ(rx.info.listsLent, 1u);
    EXPECT_EQ(rx.packet.returnState, kRxReturnLater);
    adapter_->ReturnHeld();
    rx.nbl = nullptr;  // list, MDL and block freed by the receive service
  }
  const ULONG forced = mpCounterGet(c->upperFp, MIB_FORCED_PAUSE_COUNT);
  ASSERT_EQ(adapter_->Pause(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mpCounterGet(c->upperFp, MIB_FORCED_PAUSE_COUNT), forced) << "drained: paused in one pass";
  adapter_->Halt();
}

// Threaded: NDIS returns each list from a DPC on another processor, racing the indicating
// side's compare-and-swap; every list is freed exactly once either way.
TEST_F(BindingTest, ReturnsRacingTheIndicationFreeEachListOnce) {
  sched::Reset(sched::Mode::Threaded);
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
  adapter_->SetReturnPolicy(ReturnPolicy::AtOnce);
  int freedByDriver = 0;
  for (int i = 0; i < 200; i++) {
    auto rx = std::make_unique<Received>(c->adapterHandle);
    rx->info.listsLent = 1;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    const ULONG freed = hmacAlMpIndicateReceivePacket(c->upperFp, rx->nbl, &rx->packet);
    KeLowerIrql(irql);
    sched::RunPending();
    if (freed) freedByDriver++;
    else EXPECT_EQ(rx->packet.returnState, kRxReturnHeldByNdis);
    // Either side freed it: the indicating side, or the receive service on its return.
    rx->nbl = nullptr;
  }
  EXPECT_EQ(mpCounterGet(c->upperFp, MIB_RX_INDICATIONS_OUTSTANDING), 0u);
  ASSERT_EQ(adapter_->Pause(), NDIS_STATUS_SUCCESS);
  adapter_->Halt();
  RecordProperty("freed_by_indicating_side", freedByDriver);
}

}  // namespace
}  // namespace wlanmp6_test

namespace wlanmp6_test {
namespace {

// The native attributes point NDIS at the adapter's own PHY array; a rebuild over the
// upper MIB's PHY masks fills it, and the statistics read the same array.
TEST_F(BindingTest, ThePhyListFollowsTheUpperMibAndTheStatisticsReadIt) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  const AdapterAttributes a = GetAdapterAttributes(adapter_->handle());
  EXPECT_EQ(a.native.SupportedPhyAttributes, mpNdis6Context(c)->phyTable.phys);

  MibOrdinalTable* o = mibGetOrdTbl(fpGetMib(c->upperFp));
  ASSERT_EQ(mibOrdTblSet(o, kUtilOrdSupportedPhys, 0x70), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibOrdTblSet(o, kUtilOrdDesiredPhys, 0x60), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibOrdTblSet(o, kUtilOrdPhySwPowerState, 0x20), NDIS_STATUS_SUCCESS);
  UtilNativePhyAttributes phys{};
  ASSERT_EQ(utilUpdatePhyAttributes(c, &phys), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(phys.NumSupportedPhys, 2u);
  ASSERT_EQ(phys.SupportedPhyAttributes, mpNdis6Context(c)->phyTable.phys);
  EXPECT_EQ(phys.SupportedPhyAttributes[0].PhyType, dot11_phy_type_hrdsss);
  EXPECT_EQ(phys.SupportedPhyAttributes[1].PhyType, dot11_phy_type_erp);
  EXPECT_EQ(phys.SupportedPhyAttributes[0].bSoftwarePhyState, 1);
  EXPECT_EQ(phys.SupportedPhyAttributes[1].bSoftwarePhyState, 0);
  // The hardware state is what the adapter's own OID road answers, 1 when it answers nothing.
  const OidResult hardware = adapter_->Query(0x0E010190, 1);
  const UCHAR expected = hardware.status == NDIS_STATUS_SUCCESS ? hardware.buffer[0] : 1;
  EXPECT_EQ(phys.SupportedPhyAttributes[0].bHardwarePhyState, expected);

  ULONG types[3] = {};
  ULONG count = 0;
  ASSERT_EQ(utilGetPhyTypes(c->lowerFp, types, 3, &count), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(types[0], static_cast<ULONG>(dot11_phy_type_hrdsss));
  EXPECT_EQ(types[1], static_cast<ULONG>(dot11_phy_type_erp));
  adapter_->Halt();
}

}  // namespace
}  // namespace wlanmp6_test

namespace wlanmp6_test {
namespace {

struct DisconnectSeen {
  int calls = 0;
  ULONG oid = 0;
  USHORT kind = 0;
} g_disconnect;

NDIS_STATUS RecordDisconnect(MacService*, FlowContext*, MacEvent* event) {
  const auto* r = static_cast<const OidEventRequest*>(event->data);
  g_disconnect.calls++;
  g_disconnect.oid = r->oid;
  g_disconnect.kind = r->kind;
  return NDIS_STATUS_SUCCESS;
}

// The management tool's disassociate, inside the method OID and its envelope, raises the
// upper MAC's disconnect event as the native disconnect request.
TEST_F(BindingTest, VokraDisassociateRaisesTheDisconnectEvent) {
  MiniportAdapterContext* c = Start();
  ASSERT_TRUE(c);
  g_disconnect = {};
  // Stands in for the connection service that will handle the event.
  ASSERT_EQ(emRegisterHandlerForEvent(c->upperFp->eventManager, HMAC_EV_OID_DOT11_DISCONNECT_REQUEST, 1,
                                      RecordDisconnect),
            NDIS_STATUS_SUCCESS);
  // The policy refuses a disconnect before any connect; only the road is tested here.
  emDisableHandlerForEvent(c->upperFp->eventManager, HMAC_EV_OID_DOT11_DISCONNECT_REQUEST, 5);
  const OidResult r = adapter_->PrivateMethod(0xFF10000C /* OID_VOKRA_DISASSOCIATE */, 2, {}, 32, true);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(g_disconnect.calls, 1);
  EXPECT_EQ(g_disconnect.oid, 0x0E01018Eu);  // OID_DOT11_DISCONNECT_REQUEST
  EXPECT_EQ(g_disconnect.kind, 2);
  adapter_->Halt();
}

}  // namespace
}  // namespace wlanmp6_test

namespace wlanmp6_test {
namespace {

// "QJDModeEnabled" of the initialisation table reaches the hardware layer's switch; only
// the value 1 turns it on.
TEST_F(BindingTest, QjdModeFollowsTheRegistry) {
  for (const auto& [value, expected] : {std::pair<ULONG, ULONG>{1, 1}, {0, 0}, {2, 0}}) {
    SimAdapterOptions o = Options();
    o.registry = [value = value](ConfigStore& r) { r.SetInt("QJDModeEnabled", value); };
    ASSERT_TRUE(Start(o));
    EXPECT_EQ(mhiffGetQJDModeEnabled(), expected) << value;
    adapter_->Halt();
    adapter_.reset();
  }
}

}  // namespace
}  // namespace wlanmp6_test
