#include "win_driver/hardware/tests/hw_fixture.h"

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/tx_queue.h"

namespace hwtest {

Recorder& Rec() {
  static Recorder r;
  return r;
}

namespace {

Alon* AlonOf(NDIS_HANDLE context) { return context ? static_cast<BindingContext*>(context)->alon : nullptr; }

BOOLEAN EntryIsr(NDIS_HANDLE context, BOOLEAN* queueDpc, ULONG* targets) {
  Alon* alon = AlonOf(context);
  if (!queueDpc || !targets) return FALSE;
  *targets = 0;
  if (!alon) return FALSE;
  BOOLEAN recognised = FALSE;
  alon->isrObject->isrRoutine(alon->isrObject, &recognised, queueDpc);
  return recognised;
}
BOOLEAN EntryMessageIsr(NDIS_HANDLE context, ULONG, BOOLEAN* queueDpc, ULONG* targets) {
  return EntryIsr(context, queueDpc, targets);
}
void EntryDpc(NDIS_HANDLE context, PVOID, PVOID, PVOID) {
  Alon* alon = AlonOf(context);
  if (alon) alon->isrObject->dpcRoutine(alon->isrObject, alon);
}
void EntryMessageDpc(NDIS_HANDLE context, ULONG, PVOID, PVOID, PVOID) { EntryDpc(context, nullptr, nullptr, nullptr); }
void EntryDisable(NDIS_HANDLE context) { isrDisableInterrupts(AlonOf(context)); }
void EntryEnable(NDIS_HANDLE context) { isrEnableInterrupts(AlonOf(context)); }
void EntryMessageDisable(NDIS_HANDLE context, ULONG) { EntryDisable(context); }
void EntryMessageEnable(NDIS_HANDLE context, ULONG) { EntryEnable(context); }

NDIS_STATUS UpReceive(PVOID, AlonRxIndication* ind) {
  Recorder& r = Rec();
  r.frames.push_back({ind->buffer, ind->packet, ind->packet[0], ind->returnNow});
  r.order.push_back("rx");
  if (r.onFrame) r.onFrame(ind);
  ind->returnNow = r.keepFrames ? 0 : 1;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS UpNotification(PVOID, UCHAR* packet) {
  Rec().notifications.push_back(packet[0]);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS UpMe(PVOID) {
  Rec().meInterrupts++;
  Rec().order.push_back("me");
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS UpSsn(PVOID, UCHAR*) {
  Rec().ssnReports++;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

void InstallBindingEntries() {
  static const IsrBindingEntries entries = {EntryIsr,        EntryDpc,        EntryDisable,        EntryEnable,
                                            EntryMessageIsr, EntryMessageDpc, EntryMessageDisable, EntryMessageEnable};
  isrSetBindingEntries(&entries);
}

NTSTATUS RecordingNicState(Alon*, ULONG event) {
  Rec().nicEvents.push_back(event);
  char name[16];
  snprintf(name, sizeof(name), "nic%04x", event);
  Rec().order.push_back(name);
  return STATUS_SUCCESS;
}

void HwTest::SetUp() {
  sched::Reset();
  platform::ndis::ClearErrorLog();
  DbgFlags = 0;
  AlonChipStep = 0;
  Rec() = Recorder{};
  dbgLogConstruct();
  InstallBindingEntries();
  upcalls_.context = &context_;
  upcalls_.receiveComplete = UpReceive;
  upcalls_.notification = UpNotification;
  upcalls_.meInterrupt = UpMe;
  upcalls_.startSequenceReport = UpSsn;
}

void HwTest::TearDown() {
  Destroy();
  dbgLogRelease();
  if (check_leaks_) {
    EXPECT_EQ(pool_outstanding(kTagDriver), 0u);
    EXPECT_EQ(platform::ndis::SharedMemoryOutstanding().blocks, 0u);
    EXPECT_EQ(platform::ndis::MappedWindowCount(), 0);
    EXPECT_EQ(platform::ndis::RegisteredInterruptCount(), 0);
  }
  platform::PoolClearFaults();
  platform::ndis::SharedMemoryFailNth(0);
}

NTSTATUS HwTest::Create(Family family, bool message, std::function<void(sim::device::SimAdapter&)> prepare) {
  sim_ = std::make_unique<sim::device::SimAdapter>(family);
  if (prepare) prepare(*sim_);
  platform::ndis::AttachDevice(adapter_.handle(), sim_.get());
  platform::ndis::SetOfferMessageInterrupts(adapter_.handle(), message);
  config_ = platform::ndis::OpenConfiguration(adapter_.config());
  platform::ndis::ResourceList resources(adapter_.handle());
  NTSTATUS s = alonInitialize(&alon_, adapter_.handle(), &context_, config_, resources.get(), &upcalls_);
  context_.alon = alon_;
  return s;
}

void HwTest::Destroy() {
  if (alon_) {
    EXPECT_EQ(alonHalt(alon_), STATUS_SUCCESS);
    alon_ = nullptr;
    context_.alon = nullptr;
  }
  sched::RunPending();
  if (config_) {
    NdisCloseConfiguration(config_);
    config_ = nullptr;
  }
  if (sim_) {
    platform::ndis::AttachDevice(adapter_.handle(), nullptr);
    sim_.reset();
  }
}

void HwTest::PowerUp() {
  ASSERT_EQ(apmHandleEvent(alon_->apmObject, APM_EV_POWER_UP), STATUS_SUCCESS);
}

void HwTest::StartReceive() {
  PowerUp();
  alon_->nicStateHandler = RecordingNicState;
  ASSERT_EQ(rfdQueueReset(rx()), STATUS_SUCCESS);
  isrResetIct(isr());
  isrEnable(isr(), alon_->mib.interruptMask);
  ASSERT_TRUE(dev().RxRunning());
}

sim::device::RxPacket Frame(UCHAR id, size_t body) {
  sim::device::RxPacket p;
  p.id = id;
  p.sequence = 0x8000;
  p.body.assign(body, 0x5A);
  return p;
}

sim::device::RxPacket Notification(UCHAR id, size_t body) { return Frame(id, body); }

sim::device::RxPacket Reply(UCHAR id, UCHAR queue, size_t body) {
  sim::device::RxPacket p;
  p.id = id;
  p.sequence = static_cast<uint16_t>((queue & 0x1F) << 8);
  p.body.assign(body, 0);
  return p;
}

}  // namespace hwtest
