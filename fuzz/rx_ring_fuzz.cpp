// Arbitrary receive buffers, as the device writes them (length words, end markers, ids,
// sequence words, several packets per buffer), delivered by the simulated adapter's raw
// receive path and walked by the hardware layer's ring dispatch: ISR, DPC and every
// upcall. One adapter per layout: a single packet per buffer (Brisel) and several (CalvexB).
//
// The upcalls read what a receiver reads and check that it lies inside one receive
// buffer of the ring; every buffer must come back to the device (a delivery that finds
// no free buffer is a lost buffer).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/device/sim_adapter.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/isr.h"
#include "win_driver/hardware/rx_queue.h"

namespace {

struct Ring {
  explicit Ring(sim::device::Family family);
  // The receive buffer that holds [p, p + n), or null.
  const RxBuffer* BufferOf(const UCHAR* p, ULONG n) const;

  Alon* alon = nullptr;
  sim::device::SimAdapter device;
  platform::ndis::Adapter adapter;
  uint64_t upcalls = 0;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "rx_ring_fuzz: %s\n", what);
  std::abort();
}

// Reads [p, p + n) as a receiver would, after checking that it lies in one buffer.
void Read(Ring& r, const UCHAR* p, ULONG n) {
  if (!r.BufferOf(p, n)) Fail("an upcall's bytes are not inside one receive buffer");
  volatile UCHAR sink = 0;
  for (ULONG i = 0; i < n; i++) sink = sink + p[i];
  r.upcalls++;
}

Alon* AlonOf(NDIS_HANDLE c) { return static_cast<Ring*>(c)->alon; }

// The received packet, read whole within the length the indication gives.
NDIS_STATUS Receive(PVOID context, AlonRxIndication* ind) {
  auto& r = *static_cast<Ring*>(context);
  if (ind->packetLength < 4) Fail("an indication shorter than a packet header");
  if (!ind->buffer || r.BufferOf(ind->packet, ind->packetLength) != ind->buffer) Fail("indication names another buffer");
  Read(r, ind->packet, ind->packetLength);
  ind->returnNow = 1;
  return NDIS_STATUS_SUCCESS;
}

// Notifications and sequence reports, read whole within the length they come with.
NDIS_STATUS Notification(PVOID context, UCHAR* packet, ULONG length) {
  Read(*static_cast<Ring*>(context), packet, length);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SequenceReport(PVOID context, UCHAR* packet, ULONG length) {
  Read(*static_cast<Ring*>(context), packet, length);
  return NDIS_STATUS_SUCCESS;
}

NTSTATUS AcceptAll(Alon*, ULONG) { return STATUS_SUCCESS; }

Ring::Ring(sim::device::Family family) : device(family) {
  platform::ndis::AttachDevice(adapter.handle(), &device);
  NDIS_HANDLE config = platform::ndis::OpenConfiguration(adapter.config());
  platform::ndis::ResourceList resources(adapter.handle());
  AlonUpcalls up{};
  up.context = this;
  up.receiveComplete = Receive;
  up.notification = Notification;
  up.startSequenceReport = SequenceReport;
  if (alonInitialize(&alon, adapter.handle(), this, config, resources.get(), &up) != STATUS_SUCCESS)
    Fail("alonInitialize failed");
  NdisCloseConfiguration(config);
  apmHandleEvent(alon->apmObject, APM_EV_POWER_UP);
  alon->nicStateHandler = AcceptAll;
  rfdQueueReset(alon->rxQueue);
  isrResetIct(alon->isrObject);
  isrEnable(alon->isrObject, alon->mib.interruptMask);
  sched::RunPending();
}

const RxBuffer* Ring::BufferOf(const UCHAR* p, ULONG n) const {
  const SharedMemoryList& list = alon->rxQueue->buffers;
  for (ULONG i = 0; i < list.count; i++) {
    const RxBuffer& b = list.blocks[i].aligned;
    const auto* base = static_cast<const UCHAR*>(b.virtualAddress);
    if (p >= base && p <= base + b.length && n <= static_cast<ULONG>(base + b.length - p)) return &b;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sched::Reset();
  dbgLogConstruct();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Ring* rings[2] = {};
  if (!rings[0]) {
    hwtest::InstallBindingEntries(AlonOf);
    rings[0] = new Ring(sim::device::Family::Brisel);
    rings[1] = new Ring(sim::device::Family::CalvexB);
  }
  const std::vector<uint8_t> bytes(data, data + std::min<size_t>(size, sim::device::kRxBufferBytes));
  for (Ring* r : rings) {
    if (!r->device.DeliverRawRx(bytes)) Fail("no free receive buffer: the ring lost one");
    sched::RunPending();
    if (r->device.RxDeviceWriteIndex() != r->alon->rxQueue->ring->readIndex) Fail("a filled buffer was not walked");
  }
  return 0;
}
