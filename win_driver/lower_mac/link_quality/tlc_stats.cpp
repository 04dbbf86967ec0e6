// Throughput statistics: transmit results, aggregates and block-ack responses counted per link-quality table index.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"
#include "win_driver/lower_mac/link_quality/tlc_internal.h"

namespace {

// Highest slot of perIndex, matching the sixteen entries that prvTptCalcBuildRateTable fills.
constexpr UCHAR kLastLqIndex = 15;

// Attempts past the last entry are counted on it: index 17 lands in slot 15.
UCHAR cappedIndex(ULONG index) { return index > kLastLqIndex ? kLastLqIndex : static_cast<UCHAR>(index); }

void clearPending(PendingAggregate* pending) { RtlZeroMemory(pending, sizeof(*pending)); }

// An aggregate whose block-ack response never came.
void flushPending(const TptStatsConfig* config, PendingAggregate* pending, TxRateStatistics* statistics) {
  // The index is charged with all frames or just one, depending on lostBaPolicy, but the totals
  // take them all. For 20 frames with the policy off, the index gains 1 failure and the totals 20.
  TlcCounts* counts = &statistics->perIndex[cappedIndex(pending->lqIndex)];
  tptAddCount(&counts->failures, config->lostBaPolicy ? pending->frameCount : 1u);
  tptAddCount(&statistics->totals.failures, pending->frameCount);
  tptAddCount(&statistics->flushedWithoutResponse, 1);
  clearPending(pending);
}

// Sequence numbers between two sequence controls (fragment bits 0-3 dropped).
LONG sequenceDifference(USHORT seqCtl, USHORT first) {
  // Reading the 16-bit difference as signed handles wrap-around: 0x0010 after 0xFFF0 gives 0x0020,
  // so 2. Earlier frames come out negative.
  return static_cast<SHORT>(static_cast<USHORT>(seqCtl - first)) >> 4;
}

}  // namespace

NDIS_STATUS tptStatsCollectSingleTXComplete(const TptStatsConfig* config, PendingAggregate* pending,
                                            const TlcTxComplete* report, ULONG tableIdentity,
                                            TxRateStatistics* statistics) {
  if (!config || !pending || !report || !statistics) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // Runs ahead of the staleness check, so an open aggregate is settled even if this report is not
  // counted.
  if (pending->frameCount > 0) flushPending(config, pending, statistics);

  // tableIdentity is either a generation, compared by its low byte, or a rate word compared under
  // the mask.
  const bool current = config->tableGeneration ? report->generation == (tableIdentity & 0xFF)
                                               : (report->rate & kRnfCompareMask) == (tableIdentity & kRnfCompareMask);
  if (!current) {
    tptAddCount(&statistics->notCounted, 1);
    return NDIS_STATUS_SUCCESS;
  }
  // With no attempt there is no index to charge, so only the totals grow. Leaving here also keeps
  // attempts - 1 below from wrapping.
  if (report->attempts == 0) {
    tptAddCount(&statistics->totals.failures, static_cast<ULONG>(report->frameCount) + 1);
    return NDIS_STATUS_SUCCESS;
  }
  const bool delivered = report->status == 0;
  if (!delivered) tptAddCount(&statistics->finallyFailed, 1);
  // Each attempt uses the next index and only the last can succeed. With lqIndex 1 and 3 attempts,
  // a delivered frame fails at 1 and 2 and succeeds at 3; an undelivered one fails at all three.
  const ULONG failures = delivered ? report->attempts - 1u : report->attempts;
  const ULONG first = report->lqIndex;
  for (ULONG attempt = 0; attempt < failures; attempt++)
    tptAddCount(&statistics->perIndex[cappedIndex(first + attempt)].failures, 1);
  tptAddCount(&statistics->totals.failures, failures);
  if (delivered) {
    tptAddCount(&statistics->perIndex[cappedIndex(first + report->attempts - 1u)].successes, 1);
    tptAddCount(&statistics->totals.successes, 1);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS tptStatsCollectAggTXResponse(const TptStatsConfig* config, PendingAggregate* pending,
                                         const TlcAggTxResponse* report, TxRateStatistics* statistics) {
  if (!config || !pending || !report || !statistics) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  if (pending->frameCount > 0 && pending->aggregateId != report->aggregateId) flushPending(config, pending, statistics);
  // Also true right after a flush. The first frame fixes the index that the whole aggregate is
  // counted on.
  if (pending->frameCount == 0) {
    pending->aggregateId = report->aggregateId;
    pending->firstSeqCtl = report->firstSeqCtl;
    pending->lqIndex = report->lqIndex;
    pending->rateTag = report->rateTag;
    pending->sentBitmap = 0;
  }
  // Stops at 255, since a count wrapping to 0 would read as no open aggregate.
  if (pending->frameCount < 0xFF) pending->frameCount++;
  if (config->trackBitmap) {
    const LONG bit = sequenceDifference(report->seqCtl, pending->firstSeqCtl);
    // The bitmap holds 64 frames from the first; a frame outside it is not tracked.
    if (bit >= 0 && bit < 64)
      pending->sentBitmap |= 1ull << bit;
    else
      BREADCRUMB();
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS tptStatsCollectBackResponse(const TptStatsConfig* config, PendingAggregate* pending,
                                        const TlcBaResponse* report, TxRateStatistics* statistics) {
  if (!config || !pending || !report || !statistics) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // Nothing is open, for example because a later report already flushed the aggregate.
  if (pending->frameCount == 0) {
    tptAddCount(&statistics->notCounted, 1);
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG count = pending->frameCount;
  ULONG acked = 0;
  // The response's own counts take precedence; a mismatch with the pending count is only traced.
  if (report->framesSent != 0) {
    acked = report->framesAcked;
    if (report->framesSent != count) BREADCRUMB();
    if (acked > report->framesSent) BREADCRUMB();
  } else {
    // Align the sent frames to the response's window: bit n of both is then one sequence number.
    const LONG shift = sequenceDifference(report->startSeqCtl, pending->firstSeqCtl);
    // Stays 0 for shifts of 64 or more, which C++ leaves undefined, so no frame counts as
    // acknowledged. With first frame 100 and window start 102, frame 103 moves from bit 3 to bit
    // 1. This path needs trackBitmap on, or sentBitmap is empty.
    ULONG64 sent = 0;
    if (shift >= 0 && shift < 64)
      sent = pending->sentBitmap >> shift;
    else if (shift < 0 && shift > -64)
      sent = pending->sentBitmap << -shift;
    acked = static_cast<ULONG>(__builtin_popcountll(report->bitmap & sent));
  }
  // Keeps the unsigned count - acked below from wrapping.
  if (acked > count) {
    BREADCRUMB();
    acked = count;
  }
  TlcCounts* counts = &statistics->perIndex[cappedIndex(pending->lqIndex)];
  tptAddCount(&counts->successes, acked);
  tptAddCount(&counts->failures, count - acked);
  tptAddCount(&statistics->totals.successes, acked);
  tptAddCount(&statistics->totals.failures, count - acked);
  clearPending(pending);
  return NDIS_STATUS_SUCCESS;
}

// Leaves any PendingAggregate alone, so one still open is later counted into the cleared
// statistics.
NDIS_STATUS tptStatsClearStatstics(TxRateStatistics* statistics) {
  if (statistics) RtlZeroMemory(statistics, sizeof(*statistics));
  return NDIS_STATUS_SUCCESS;
}
