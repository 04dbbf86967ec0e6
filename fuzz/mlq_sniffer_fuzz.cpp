// The smart sniffer's table under received frames of any header bytes and length (any
// rate word and RSSI byte) and own completions whose descriptors hold any header bytes,
// between adds and removals of links taken from the input and the indication's
// collection and clear. Each step's bytes are an exact-size copy, so that a read past
// them is caught; the table must stay whole after every step.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/sched/sched.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

// The library's other services reach the upper MAC; no lower MAC is built here.
#include "fuzz/lower_stand_in.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "mlq_sniffer_fuzz: %s\n", what);
  std::abort();
}

void CheckWhole(SnifferStatsContext* c) {
  ULONG linked = 0;
  for (SnifferLinkRecord* head : c->buckets)
    for (SnifferLinkRecord* r = head; r; r = r->next) {
      if (!r->inUse || !r->requesters || ++linked > kSnifferLinkRecords) Fail("a bucket holds a stale record");
      for (ULONG d = 0; d < 2; d++)
        if ((r->samples[d] & ~kSnifferRingFull) >= kSnifferRingLength) Fail("a ring position past its end");
    }
  if (linked != c->links || c->links + c->freeRecords != kSnifferLinkRecords) Fail("the counts disagree");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sched::Reset();
  dbgLogConstruct();
  return 0;
}

// Steps: a selector byte, a length byte, then that many bytes (cut at the input's end).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SnifferStatsContext* context = new SnifferStatsContext;
  SnifferStatsContext* c = context;
  mSmartSnifferInitContext(c);
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t selector = data[at];
    size_t n = data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    std::unique_ptr<UCHAR[]> bytes(new UCHAR[n ? n : 1]);
    if (n) std::memcpy(bytes.get(), data + at, n);
    at += n;
    const ULONG mask = 1u + ((selector >> 3) & 1);
    switch (selector % 5) {
      case 0:  // add or remove the pair the bytes name
      case 1:
        if (n >= 12) {
          KIRQL irql;
          KeAcquireSpinLock(&c->lock, &irql);
          if (selector % 5 == 0)
            mSnifferStatsAddPair(c, bytes.get(), bytes.get() + 6, mask);
          else if (selector & 0x80)
            mSnifferStatsRemoveEarliest(c, mask);
          else
            mSnifferStatsRemovePair(c, bytes.get(), bytes.get() + 6, mask);
          KeReleaseSpinLock(&c->lock, irql);
        }
        break;
      case 2:  // a received frame of any header bytes
        mSmartSnifferEvUpdateSnifferStats(c, n ? bytes.get() : nullptr, static_cast<ULONG>(n),
                                          n ? bytes[0] | ((selector & 0x40) ? 0x100u : 0u) : 0, selector, n * 7u);
        break;
      case 3: {  // an own completion whose command area holds the bytes, any lengths it claims
        MmacFragDesc d{};
        const size_t copy = n < kFragCommandBytes ? n : kFragCommandBytes;
        std::memcpy(d.command, bytes.get(), copy);
        d.commandLength = static_cast<USHORT>(n ? bytes[0] * 2u : 0);
        d.txCommandLength = static_cast<USHORT>(n > 1 ? bytes[1] : 0);
        d.nominalLength = n > 2 ? bytes[2] : 0;
        TxResult response{};
        response.firstStatus = selector & 1;
        response.retryWord = selector;
        response.rateWord = n > 3 ? bytes[3] : 0;
        MmacTxCompleteRecord record{};
        record.descriptor = &d;
        record.result = &response;
        mSmartSnifferUpdate(c, &d, &record, &response, selector);
        break;
      }
      case 4: {  // the indication's collection, then the clear
        SnifferLinkStatistics entries[kSnifferLinkRecords];
        const ULONG capacity = selector % (kSnifferLinkRecords + 1);
        KIRQL irql;
        KeAcquireSpinLock(&c->lock, &irql);
        const ULONG got = prvmSnifferStatsCollectEntries(c, mask, 0, entries, capacity);
        if (selector & 0x20) mSnifferClearStats(c, 0);
        KeReleaseSpinLock(&c->lock, irql);
        if (got > capacity) Fail("more entries than the buffer holds");
        break;
      }
    }
    CheckWhole(c);
  }
  return 0;
}
