/*
 * Puts the hardware layer on a simulated adapter for each test and records what it reports upward.
 * SetUp empties the static stores and fills the upcall table, Create builds the device and
 * attaches to it, then BringUp and Run drive it on virtual time. The callbacks are free or static
 * functions, so they reach their records through Up() and Completions().
 */
#include "win_driver/hardware/tests/nic_fixture.h"

#include <mutex>

namespace nictest {

namespace {

NDIS_STATUS UpReceive(PVOID, AlonRxIndication*) {
  NicTest::Up().frames++;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS UpNotification(PVOID, UCHAR* packet, ULONG length) {
  NicTest::Up().notifications.emplace_back(packet, packet + length);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS UpMe(PVOID) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS UpSsn(PVOID, UCHAR*, ULONG) { return NDIS_STATUS_SUCCESS; }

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

NDIS_STATUS NicTest::RecordCompletion(PVOID context, const TxReply* reply, PVOID* pair) {
  // Completions may run in DPCs on several processors at once (threaded mode).
  std::lock_guard<std::mutex> g(CompletionsLock());
  EXPECT_GE(reply->length, 4u);
  EXPECT_EQ(reply->refused != 0, (reply->packet[1] & kReplyFlagRefused) != 0);
  const UCHAR* p = reply->packet;
  // Copies the header bytes and both pointers, so pair must point to two entries.
  Completions().push_back({context, p[0], p[1], p[2], p[3], pair[0], pair[1], reply->length});
  return NDIS_STATUS_SUCCESS;
}

size_t NicTest::CompletionCount() {
  // Shares the lock with RecordCompletion, whose push_back may move the vector; Completions()
  // itself hands it out unlocked.
  std::lock_guard<std::mutex> g(CompletionsLock());
  return Completions().size();
}

void NicTest::SetUp() {
  hwharness::BeginTest();
  // Bus addresses start low again, so that the Brisel layout's 32-bit addresses hold.
  platform::ndis::SetBusAddressBase(0x10000000);
  Completions().clear();
  Up() = Upcalled{};
  upcalls_.context = &binding_;
  upcalls_.receiveComplete = UpReceive;
  upcalls_.notification = UpNotification;
  upcalls_.meInterrupt = UpMe;
  upcalls_.startSequenceReport = UpSsn;
}

void NicTest::TearDown() {
  Destroy();
  hwharness::EndTest(check_leaks_);
}

NTSTATUS NicTest::Create(Family family, bool message) {
  nic_ = std::make_unique<sim::ucode::SimNic>(family);
  return hwharness::AttachAlon(adapter_, &nic_->device, message, &binding_, &upcalls_, &config_, &alon_);
}

void NicTest::Destroy() {
  // Detaches while the simulated device still exists; after an earlier Destroy, TearDown passes
  // false here.
  hwharness::DetachAlon(adapter_, nic_ != nullptr, &binding_, &config_, &alon_);
  nic_.reset();
}

NTSTATUS NicTest::BringUp(USHORT image) { return alonNicConfig(alon_, image, 0x14); }

void NicTest::Run(uint64_t us) {
  // Rounds up to whole steps: Run(250) advances 300 us, Run(0) nothing.
  for (uint64_t t = 0; t < us; t += 100) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

}  // namespace nictest
