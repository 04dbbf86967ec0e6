#include "win_driver/hardware/tests/nic_fixture.h"

#include <mutex>

#include "win_driver/framework/trace.h"

namespace nictest {

namespace {

Alon* AlonOf(NDIS_HANDLE context) { return context ? static_cast<Alon* const*>(context)[0] : nullptr; }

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

NDIS_STATUS UpReceive(PVOID, AlonRxIndication*) {
  NicTest::Up().frames++;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS UpNotification(PVOID, UCHAR* packet) {
  NicTest::Up().notifications.emplace_back(packet, packet + 4 + ((packet[0] == 1) ? 36 : 0));
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS UpMe(PVOID) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS UpSsn(PVOID, UCHAR*) { return NDIS_STATUS_SUCCESS; }

}  // namespace

std::vector<Completion>& NicTest::Completions() {
  static std::vector<Completion> c;
  return c;
}
Upcalled& NicTest::Up() {
  static Upcalled u;
  return u;
}

namespace {
std::mutex& CompletionsLock() {
  static std::mutex m;
  return m;
}
}  // namespace

NDIS_STATUS NicTest::RecordCompletion(PVOID context, UCHAR* reply, PVOID* pair) {
  // Completions may run in DPCs on several processors at once (threaded mode).
  std::lock_guard<std::mutex> g(CompletionsLock());
  Completions().push_back({context, reply[0], reply[1], reply[2], reply[3], pair[0], pair[1]});
  return NDIS_STATUS_SUCCESS;
}

size_t NicTest::CompletionCount() {
  std::lock_guard<std::mutex> g(CompletionsLock());
  return Completions().size();
}

void NicTest::SetUp() {
  sched::Reset();
  // Bus addresses start low again, so that the Brisel layout's 32-bit addresses hold.
  platform::ndis::SetBusAddressBase(0x10000000);
  platform::ndis::ClearErrorLog();
  DbgFlags = 0;
  AlonChipStep = 0;
  Completions().clear();
  Up() = Upcalled{};
  dbgLogConstruct();
  static const IsrBindingEntries entries = {EntryIsr,        EntryDpc,        EntryDisable,        EntryEnable,
                                            EntryMessageIsr, EntryMessageDpc, EntryMessageDisable, EntryMessageEnable};
  isrSetBindingEntries(&entries);
  upcalls_.context = &binding_;
  upcalls_.receiveComplete = UpReceive;
  upcalls_.notification = UpNotification;
  upcalls_.meInterrupt = UpMe;
  upcalls_.startSequenceReport = UpSsn;
}

void NicTest::TearDown() {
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

NTSTATUS NicTest::Create(Family family, bool message) {
  nic_ = std::make_unique<sim::ucode::SimNic>(family);
  platform::ndis::AttachDevice(adapter_.handle(), &nic_->device);
  platform::ndis::SetOfferMessageInterrupts(adapter_.handle(), message);
  config_ = platform::ndis::OpenConfiguration(adapter_.config());
  platform::ndis::ResourceList resources(adapter_.handle());
  NTSTATUS s = alonInitialize(&alon_, adapter_.handle(), &binding_, config_, resources.get(), &upcalls_);
  binding_.alon = alon_;
  return s;
}

void NicTest::Destroy() {
  if (alon_) {
    EXPECT_EQ(alonHalt(alon_), STATUS_SUCCESS);
    alon_ = nullptr;
    binding_.alon = nullptr;
  }
  sched::RunPending();
  if (config_) {
    NdisCloseConfiguration(config_);
    config_ = nullptr;
  }
  if (nic_) {
    platform::ndis::AttachDevice(adapter_.handle(), nullptr);
    nic_.reset();
  }
}

NTSTATUS NicTest::BringUp(USHORT image) { return alonNicConfig(alon_, image, 0x14); }

void NicTest::Run(uint64_t us) {
  for (uint64_t t = 0; t < us; t += 100) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

}  // namespace nictest
