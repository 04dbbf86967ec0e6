// Transmit responses of any bytes for data frames really in flight: a lower MAC brought up
// once over a simulated CalvexA adapter with one access point in its station table sends
// a few MSDUs; the device takes them and answers none, and each frame then gets the
// input's response (any flags, the flushed bit among them, any body length) through the
// receive road into the scheduler's send-complete callback. A statistics notification of
// any bytes may follow. Every MSDU must complete to the upper side exactly once; what the
// input leaves in flight is answered with an empty response, so that a lost frame shows.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/sched/sched.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/test_support/send_fixture.h"

namespace {

std::vector<MacPacket*> g_completed;

using lmtest::Fail;
using lmtest::kStatisticsId;
using lmtest::kTxResponseId;
using lmtest::Msdu;

struct Stack : lmtest::LowerStack {
  Stack() : LowerStack({.program = "msched_txres_fuzz", .lockOwner = "fuzz"}) {
    lmtest::RecordCompletions(&g_completed);
    // Only MAC types 2 and 3 fetch data from the TID contexts.
    mibOrdTblSet(mib()->ordTable, MIB_MAC_TYPE, 2);
    OpenDataGate();
    AddAp();
    // The device takes every data frame and answers none: the input answers them.
    nic.dma.SetFrameResponder([this](const sim::device::TxDma::Frame& f) {
      inFlight.push_back(static_cast<uint16_t>((f.queue & 0x1F) << 8 | f.slot));
      sim::device::TxDma::FrameAnswer a;
      a.send = false;
      return a;
    });
  }
  void Answer(uint16_t sequence, uint8_t flags, const uint8_t* body, size_t length) {
    sim::device::RxPacket p;
    p.id = kTxResponseId;
    p.flags = flags;
    p.sequence = sequence;
    p.body.assign(body, body + length);
    nic.dma.InjectPacket(p);
  }
  std::vector<uint16_t> inFlight;  // sequences of frames the device took, oldest first
};

}  // namespace

// Input: byte 0 the MSDUs to send (low 2 bits + 1), a statistics notification at the end
// (bit 2); then per frame taken, a flags byte, a length byte and that many body bytes;
// what remains is the statistics notification's body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();
  if (size < 1) return 0;
  FlowProcessor* fp = stack->context.lowerFp;
  const ULONG count = (data[0] & 3) + 1;
  const bool statistics = data[0] & 4;
  std::vector<std::unique_ptr<Msdu>> msdus;
  PacketQueue queue{};
  for (ULONG i = 0; i < count; i++) {
    msdus.push_back(std::make_unique<Msdu>(stack->adapter.handle(), 40 + 20 * i));
    if (packetQueuePushBack(&queue, &msdus.back()->block.head) != NDIS_STATUS_SUCCESS) Fail("queue");
  }
  g_completed.clear();
  stack->inFlight.clear();
  mmacAlMpSendPackets(fp, &queue, count);
  Stack::Run(10);
  size_t at = 1;
  // Frames answered by the input may be sent again (retries, fragments): answer those too.
  for (size_t next = 0; next < stack->inFlight.size() && next < 64; next++) {
    uint8_t flags = 0;
    const uint8_t* body = nullptr;
    size_t length = 0;
    if (at + 2 <= size) {
      flags = data[at];
      length = data[at + 1];
      at += 2;
      if (length > size - at) length = size - at;
      body = data + at;
      at += length;
    }
    stack->Answer(stack->inFlight[next], flags, body, length);
    Stack::Run(1);
  }
  if (statistics && at < size) {
    sim::device::RxPacket p;
    p.id = kStatisticsId;
    p.flags = 0;
    p.body.assign(data + at, data + size);
    stack->nic.dma.InjectPacket(p);
    Stack::Run(1);
  }
  // Anything still unanswered (more than 64 sends) gets an empty response.
  for (size_t next = 64; next < stack->inFlight.size() && next < 256; next++) {
    stack->Answer(stack->inFlight[next], 0, nullptr, 0);
    Stack::Run(1);
  }
  Stack::Run(10);
  for (auto& m : msdus) {
    size_t n = 0;
    for (MacPacket* p : g_completed) n += p == &m->block.head;
    if (n != 1) {
      std::fprintf(stderr, "MSDU completed %zu times, frames taken %zu\n", n, stack->inFlight.size());
      Fail("an MSDU did not complete exactly once");
    }
  }
  return 0;
}
