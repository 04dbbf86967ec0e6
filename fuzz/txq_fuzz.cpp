// Arbitrary transmit responses, command replies and start-sequence reports, as the device
// writes them into the receive ring (the reply id included), through the completion paths
// of a block-ack queue, a plain queue and the command queue, and a flush of what is left. The completion callback reads
// what a real one reads: the reply's bytes within its length and the fragment it names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/ndis/ndis.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/txq_queue.h"

namespace {

// A completion as the lower MAC's reads it: the header (id, flags with the refused bit,
// slot, queue), the rest of the reply within its length, and the fragment of the pair.
// A flushed entry carries exactly its 4-byte header.
NDIS_STATUS Done(PVOID, const TxReply* reply, PVOID* pair) {
  if (!reply || reply->length < 4 || (reply->refused && reply->length != 4)) {
    std::fprintf(stderr, "txq_fuzz: a completion without a well-formed reply record\n");
    std::abort();
  }
  volatile ULONG sink = 0;
  for (ULONG i = 0; i < reply->length; i++) sink = sink + reply->packet[i];
  if (const auto* f = static_cast<const MmacFragDesc*>(pair[0])) sink = sink + f->indexInAggregate + f->aggregateTag;
  return NDIS_STATUS_SUCCESS;
}

struct Queues {
  explicit Queues(ULONG flags, ULONG count) {
    mib.hardwareFlags = flags;
    mib.queueCount = count;
    mib.TfdQueueSize = 3;  // 8 slots: frame counts and slots beyond it must be caught
    if (tfdQueueMgrAlloc(&manager, adapter.handle(), &mib) != STATUS_SUCCESS) abort();
    tfdQueueMgrInit(manager, nullptr);
  }
  // Eight outstanding fragments on queue 10 (block-ack) and on queue 1 (plain), and eight
  // commands of two ids on the command queue, each record's header naming its slot.
  void Refill() {
    TxQueue* c = manager->queues[tfdCommandQueueIndex(mib.hardwareFlags)];
    c->ring->readIndex = 250;
    c->ring->writeIndex = 2;
    c->ring->count = 8;
    for (ULONG s = 0; s < c->window; s++) {
      c->records[s] = {};
      c->records[s].header = (s & 1 ? 0x23u : 0x24u) | s << 16 | static_cast<ULONG>(c->queueIndex) << 24;
      c->records[s].callback = Done;
    }
    for (ULONG index : {1u, 10u}) {
      TxQueue* q = manager->queues[index];
      q->flags = index == 10 ? (kTxqFlagScheduled | kTxqFlagAggregation) : 0;
      q->ring->readIndex = 250;
      q->ring->writeIndex = 2;
      q->ring->count = 8;
      for (ULONG s = 0; s < q->window; s++) {
        q->records[s] = {};
        q->records[s].header = kTxCommandIdFragment;
        q->records[s].first = &fragment;
        q->records[s].callback = Done;
      }
    }
  }
  platform::ndis::Adapter adapter;
  AlonMib mib{};
  TxQueueManager* manager = nullptr;
  MmacFragDesc fragment{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    dbgLogConstruct();
    return true;
  }();
  (void)once;
  static Queues tolvar(0x804, 16), calvex(0x8A4, 20);
  // The packet as the receive ring holds it: a truthful length word, then the bytes,
  // in a buffer of exactly that size so that any read past it is caught.
  const size_t length = size > 0x3FF0 ? 0x3FF0 : size;
  std::unique_ptr<uint8_t[]> packet(new uint8_t[length + 4]);
  const uint32_t word = static_cast<uint32_t>(length + 4);
  memcpy(packet.get(), &word, 4);
  if (length) memcpy(packet.get() + 4, data, length);
  UCHAR* header = packet.get() + 4;
  if (length < 4) return 0;
  for (Queues* qs : {&tolvar, &calvex}) {
    qs->Refill();
    tfdQueueSendComplete(qs->manager->queues[10], header, static_cast<ULONG>(length), nullptr);
    tfdQueueSendComplete(qs->manager->queues[1], header, static_cast<ULONG>(length), nullptr);
    TxQueue* commands = qs->manager->queues[tfdCommandQueueIndex(qs->mib.hardwareFlags)];
    tfdQueueSendComplete(commands, header, static_cast<ULONG>(length), nullptr);
    tfdQueueMgrHandleSsnChange(qs->manager, header, static_cast<ULONG>(length));
    if (qs->manager->queues[10]->ring->count > 8 || qs->manager->queues[1]->ring->count > 8 ||
        commands->ring->count > 8)
      abort();
    tfdQueueFlush(commands);
    tfdQueueFlush(qs->manager->queues[10]);
    tfdQueueFlush(qs->manager->queues[1]);
  }
  return 0;
}
