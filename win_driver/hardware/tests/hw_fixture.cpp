/*
 * Builds an Alon on a simulated adapter for a test, takes it down again, and records what the Alon
 * reports upwards. The upcalls are plain functions, so they share one static Recorder, which SetUp
 * replaces before each test. Create attaches the Alon to the adapter; StartReceive then powers it
 * up, and interrupts are enabled once the receive ring is ready. The functions at the end build
 * the packets that tests feed to the device.
 */
#include "win_driver/hardware/tests/hw_fixture.h"

namespace hwtest {

Recorder& Rec() {
  static Recorder r;
  return r;
}

namespace {

NDIS_STATUS UpReceive(PVOID, AlonRxIndication* ind) {
  Recorder& r = Rec();
  EXPECT_GE(ind->packetLength, 4u);
  // returnNow is saved as it was on entry, because it is overwritten below, after onFrame has run;
  // a value set by onFrame does not last.
  r.frames.push_back({ind->buffer, ind->packet, ind->packet[0], ind->returnNow, ind->packetLength});
  r.order.push_back("rx");
  if (r.onFrame) r.onFrame(ind);
  ind->returnNow = r.keepFrames ? 0 : 1;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS UpNotification(PVOID, UCHAR* packet, ULONG length) {
  EXPECT_GE(length, 4u);
  if (length) Rec().notifications.push_back(packet[0]);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS UpMe(PVOID) {
  Rec().meInterrupts++;
  Rec().order.push_back("me");
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS UpSsn(PVOID, UCHAR*, ULONG) {
  Rec().ssnReports++;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RecordingNicState(Alon*, ULONG event) {
  Rec().nicEvents.push_back(event);
  char name[16];
  snprintf(name, sizeof(name), "nic%04x", event);
  Rec().order.push_back(name);
  return STATUS_SUCCESS;
}

void HwTest::SetUp() {
  hwharness::BeginTest();
  // This also drops an onFrame callback left by the previous test, which could refer to locals
  // that are gone.
  Rec() = Recorder{};
  upcalls_.context = &context_;
  upcalls_.receiveComplete = UpReceive;
  upcalls_.notification = UpNotification;
  upcalls_.meInterrupt = UpMe;
  upcalls_.startSequenceReport = UpSsn;
}

void HwTest::TearDown() {
  Destroy();
  hwharness::EndTest(check_leaks_);
}

NTSTATUS HwTest::Create(Family family, bool message, std::function<void(sim::device::SimAdapter&)> prepare) {
  sim_ = std::make_unique<sim::device::SimAdapter>(family);
  // Runs before the Alon is attached, so initialisation already sees whatever it changes on the
  // adapter.
  if (prepare) prepare(*sim_);
  return hwharness::AttachAlon(adapter_, sim_.get(), message, &context_, &upcalls_, &config_, &alon_);
}

void HwTest::Destroy() {
  // The Alon is detached while the adapter it points to still exists. TearDown may call this again
  // after a test's own Destroy, and sim_ is then null.
  hwharness::DetachAlon(adapter_, sim_ != nullptr, &context_, &config_, &alon_);
  sim_.reset();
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
  // The queue takes bits 8 to 12, so queue 4 gives 0x0400. Bit 15 stays clear, whereas Frame sets
  // it.
  p.sequence = static_cast<uint16_t>((queue & 0x1F) << 8);
  p.body.assign(body, 0);
  return p;
}

}  // namespace hwtest
