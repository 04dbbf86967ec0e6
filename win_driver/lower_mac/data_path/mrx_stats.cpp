// Receive statistics: per-PHY and per-station counters, the per-channel noise averages
// and the noise view.
#include "platform/ndis/dot11.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/micnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mrx_internal.h"

namespace {

// mrxNoiseAverage returns this when a channel has no sample, or no entry in its table. Callers
// must test for it before doing arithmetic with the result.
constexpr LONG kNoNoiseValue = 0x7FFFFFFF;
constexpr ULONG kNoiseView = 9;
// The PHY records of the statistics requests follow the adapter's PHY attribute array;
// before the binding has built one, 802.11a, b, g.
constexpr ULONG kPhyOrder[] = {4, 5, 6};
// Bounds the type arrays on the stack as well as the fallback list, so adding a type to kPhyOrder
// widens both.
constexpr ULONG kMaxPhys = sizeof(kPhyOrder) / sizeof(kPhyOrder[0]);

// Fills `types` in the order the PHY records are laid out and returns how many entries are valid.
// When utilGetPhyTypes fails, the fixed list stands in, so a request made early still gets three
// records: types 4, 5 and 6.
ULONG phyTypesOf(MrxService* s, ULONG (&types)[kMaxPhys]) {
  ULONG count = 0;
  if (utilGetPhyTypes(s->head.fp, types, kMaxPhys, &count) == NDIS_STATUS_SUCCESS) return count;
  for (ULONG i = 0; i < kMaxPhys; i++) types[i] = kPhyOrder[i];
  return kMaxPhys;
}

// A type outside the counter array gets a shared row of zeros, so the callers can sum or copy it
// without a test of their own. The pointer refers to live counters: read it only while the service
// lock is held.
const ULONG64* countersOfType(const MrxStatistics& st, ULONG type) {
  static const ULONG64 kNone[kRxPhyCounters] = {};
  return type < kRxPhyTypes ? st.phy[type] : kNone;
}

// The view context the diagnostic service passes by address.
struct MrxViewContext {
  VornTextBuffer text;
  ULONG view;
};

// Layout of the station record's counters field as used here: slot 2 counts frames received from
// the station, slot 3 its MPDUs that became ready.
struct MrxStationCounters {
  ULONG64 counters[4];
};

// Bit 0 of the PHY flags picks the 2.4 GHz table, otherwise the 5.2 GHz one. A null result means
// the channel number lies past the end of that table.
NoiseAverageEntry* entryOf(MrxService* s, USHORT channel, USHORT phyFlags) {
  // The device's channel word indexes the table only when the table has that channel.
  if (phyFlags & 1) return channel < sizeof(s->noise24) / sizeof(s->noise24[0]) ? &s->noise24[channel] : nullptr;
  return channel < sizeof(s->noise52) / sizeof(s->noise52[0]) ? &s->noise52[channel] : nullptr;
}

// `index` alone is not enough: it returns to 0 when the ring fills and on each later wrap, and
// from then on `full` vouches for the average.
bool hasValue(const NoiseAverageEntry& e) { return e.full || e.index; }

// Null for a missing station or a failed field lookup, both with a breadcrumb. Callers still count
// the frame in the service's totals and skip just the station's own slot.
MrxStationCounters* countersOf(MrxService* s, void* station) {
  void* field = nullptr;
  if (!station || mibStaTblGetFld(s->head.staTable, kMmacStaFieldCounters, station, &field) != NDIS_STATUS_SUCCESS ||
      !field) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<MrxStationCounters*>(field);
}

// Null unless the event carries a whole request record, so the handlers can read its members after
// this one test. The buffer inside the request is checked separately.
OidEventRequest* requestOf(MacEvent* event) {
  if (!event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  return static_cast<OidEventRequest*>(event->data);
}

// A refused request reports nothing written. A request answered leaves the counts as the
// services answering the same request with their own parts of the buffer set them.
void clearCounts(OidEventRequest* r) {
  if (r->bytesWritten) *r->bytesWritten = 0;
  if (r->bytesNeeded) *r->bytesNeeded = 0;
  if ((r->kind == 6 || r->kind == 7) && r->methodBytesRead) *r->methodBytesRead = 0;
}

// Queries, also as the private method delivers them (kinds 6 and 7).
bool isQuery(USHORT kind) { return kind == 1 || kind == 4 || kind == 6 || kind == 7; }
// The bytes a query may write: a method's output length.
ULONG roomOf(const OidEventRequest* r) { return r->kind == 6 || r->kind == 7 ? r->outputLength : r->bufferLength; }

// Holds the service lock for a scope and restores the previous IRQL at its end. The lock is not
// recursive, so code inside the scope must not call something that takes it again, such as
// mrxPrintNoiseView.
class ServiceLock {
 public:
  explicit ServiceLock(MrxService* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &irql_); }
  ~ServiceLock() { KeReleaseSpinLock(&s_->lock, irql_); }

 private:
  MrxService* s_;
  KIRQL irql_;
};

// Clears every receive counter in one step under the lock, so no reader sees a half-cleared set.
// The noise averages and the kept rate ordinals live outside `stats` and survive, as do the
// per-station counters.
NDIS_STATUS mrxHandleDot11StatisticsReset(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  {
    ServiceLock lock(s);
    RtlZeroMemory(&s->stats, sizeof(s->stats));
  }
  return NDIS_STATUS_SUCCESS;
}

// The receive half of DOT11_STATISTICS; a buffer that cannot hold the PHY records it is
// given is refused whole.
NDIS_STATUS mrxHandleDot11Statistics(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  OidEventRequest* r = requestOf(event);
  if (event->id != MMAC_EV_DOT11_STATISTICS || !r || !isQuery(r->kind)) return STATUS_UNSUCCESSFUL;
  ULONG types[kMaxPhys];
  const ULONG phys = phyTypesOf(s, types);
  const ULONG fixed = static_cast<ULONG>(offsetof(DOT11_STATISTICS, PhyCounters));
  // The size follows the number of PHYs: with three types it is the fixed part plus three PHY
  // records.
  const ULONG needed = fixed + phys * static_cast<ULONG>(sizeof(DOT11_PHY_FRAME_STATISTICS));
  if (!r->buffer || roomOf(r) < needed) {
    clearCounts(r);
    // Must follow clearCounts, which sets this count to 0; the caller reads the needed size from
    // here to retry with a larger buffer.
    if (r->bytesNeeded) *r->bytesNeeded = needed;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* out = static_cast<UCHAR*>(r->buffer);
  DOT11_MAC_FRAME_STATISTICS unicast{}, multicast{};
  // The structures are read first and written back whole, because the same buffer also holds
  // fields that other services answer. Just the receive members change in between.
  RtlCopyMemory(&unicast, out + offsetof(DOT11_STATISTICS, MacUcastCounters), sizeof(unicast));
  RtlCopyMemory(&multicast, out + offsetof(DOT11_STATISTICS, MacMcastCounters), sizeof(multicast));
  {
    ServiceLock lock(s);
    const MrxStatistics& st = s->stats;
    for (ULONG i = 0; i < phys; i++) {
      UCHAR* at = out + fixed + i * sizeof(DOT11_PHY_FRAME_STATISTICS);
      DOT11_PHY_FRAME_STATISTICS phy;
      RtlCopyMemory(&phy, at, sizeof(phy));
      // Record i belongs to types[i], so the records keep the order phyTypesOf returned.
      const ULONG64* c = countersOfType(st, types[i]);
      phy.ullReceivedFrameCount = c[kRxCntFrames];
      phy.ullMulticastReceivedFrameCount = c[kRxCntMulticastFrames];
      phy.ullPromiscuousReceivedFrameCount = c[kRxCntPromiscuousFrames];
      phy.ullMaxRXLifetimeExceededCount = c[kRxCntAbandoned];
      phy.ullFrameDuplicateCount = c[kRxCntDuplicates];
      phy.ullReceivedFragmentCount = c[kRxCntFragments];
      phy.ullPromiscuousReceivedFragmentCount = c[kRxCntPromiscuousFragments];
      phy.ullFCSErrorCount = c[kRxCntFcsErrors];
      RtlCopyMemory(at, &phy, sizeof(phy));
    }
    unicast.ullReceivedFrameCount = st.unicastMsdus;
    multicast.ullReceivedFrameCount = st.multicastMsdus;
    // Failures are derived, not counted: frames seen less MSDUs delivered. With 100 unicast frames
    // and 97 MSDUs, 3 are reported.
    unicast.ullReceivedFailureFrameCount = st.unicastFrames - st.unicastMsdus;
    multicast.ullReceivedFailureFrameCount = st.multicastFrames - st.multicastMsdus;
  }
  RtlCopyMemory(out + offsetof(DOT11_STATISTICS, MacUcastCounters), &unicast, sizeof(unicast));
  RtlCopyMemory(out + offsetof(DOT11_STATISTICS, MacMcastCounters), &multicast, sizeof(multicast));
  return NDIS_STATUS_SUCCESS;
}

// Sums the per-PHY counters of the adapter's types into the NDIS totals. The sums are taken in
// locals under the lock, and the caller's buffer is written after its release.
NDIS_STATUS mrxHandleGenStatistics(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  OidEventRequest* r = requestOf(event);
  if (event->id != MMAC_EV_OID_GEN_STATISTICS || !r) return STATUS_UNSUCCESSFUL;
  if (!r->buffer || roomOf(r) < sizeof(NDIS_STATISTICS_INFO)) {
    clearCounts(r);
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(NDIS_STATISTICS_INFO);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  NDIS_STATISTICS_INFO info;
  RtlCopyMemory(&info, r->buffer, sizeof(info));
  // ORed in, so bits already set by another service answering the same request stay set.
  info.SupportedStatistics |= 0x3B;
  ULONG types[kMaxPhys];
  const ULONG phys = phyTypesOf(s, types);
  ULONG64 fcs = 0, abandoned = 0, duplicates = 0, fragments = 0, multicast = 0;
  {
    ServiceLock lock(s);
    for (ULONG i = 0; i < phys; i++) {
      const ULONG64* c = countersOfType(s->stats, types[i]);
      fcs += c[kRxCntFcsErrors];
      abandoned += c[kRxCntAbandoned];
      duplicates += c[kRxCntDuplicates];
      fragments += c[kRxCntFragments];
      multicast += c[kRxCntMulticastFrames];
    }
    info.ifHCInOctets = s->stats.dataBytes;
  }
  // FCS errors and duplicates enter both totals, abandoned frames just the discards: 5 FCS errors,
  // 2 abandoned and 3 duplicates give 10 discards and 8 errors.
  info.ifInDiscards = fcs + abandoned + duplicates;
  info.ifInErrors = fcs + duplicates;
  info.ifHCInUcastPkts = fragments;
  info.ifHCInMulticastPkts = multicast;
  RtlCopyMemory(r->buffer, &info, sizeof(info));
  return NDIS_STATUS_SUCCESS;
}

// Fills the two receive packet counts from the service-wide totals for known transmitters and
// leaves the rest of the record as it arrived. A failure is a frame from a known station that did
// not become a ready MPDU: 50 frames with 48 ready give 2.
NDIS_STATUS mrxHandleDot11EnumAssocInfo(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  OidEventRequest* r = requestOf(event);
  if (event->id != MMAC_EV_DOT11_ENUM_ASSOC_INFO || !r || !isQuery(r->kind)) return STATUS_UNSUCCESSFUL;
  if (!r->buffer || roomOf(r) < sizeof(DOT11_ASSOCIATION_INFO_EX)) {
    clearCounts(r);
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(DOT11_ASSOCIATION_INFO_EX);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  DOT11_ASSOCIATION_INFO_EX info;
  RtlCopyMemory(&info, r->buffer, sizeof(info));
  {
    ServiceLock lock(s);
    info.ullNumOfRxPacketSuccesses = s->stats.mpdusReadyFromKnown;
    info.ullNumOfRxPacketFailures = s->stats.framesFromKnown - s->stats.mpdusReadyFromKnown;
  }
  RtlCopyMemory(r->buffer, &info, sizeof(info));
  return NDIS_STATUS_SUCCESS;
}

// The station-table view event: the receive service prints view 9 only.
NDIS_STATUS mrxHandleVornEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // The event's data holds a pointer to the context, not the context itself, so the length is
  // compared with a pointer's size and the pointer is tested again once read.
  if (!event->data || event->length < sizeof(MrxViewContext*)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* view = *static_cast<MrxViewContext**>(event->data);
  if (!view) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  mrxPrintNoiseView(mrxOf(service), view->view, &view->text);
  return NDIS_STATUS_SUCCESS;
}

// Increments the ordinal when the lookup named one (0 = none).
void bump(MibOrdinalTable* t, volatile LONG* block, ULONG ordinal, LONG by = 1) {
  if (ordinal) mibOrdTblCounterUnlockedAdd(t, block, ordinal, by);
}

// The ordinals are a pure function of rate word, RXON flags and preamble: the last ones
// are kept, and the answer is that kept record (read before the next lookup). A rate the
// tables refuse is left invalid there and looked up every time, so it still leaves its
// breadcrumb. Service lock held.
const RateStatOrdinals& lookUp(MrxService* s, FlowContext* flow, const MpduDesc* mpdu, ULONG kind, ULONG rxonFlags) {
  // The rate code fills the low byte and the rate flags start at bit 8, so bit 0x100 of the word
  // is bit 0 of the flags.
  const ULONG rateWord = mpdu->phy.rateCode | (static_cast<ULONG>(mpdu->phy.rateFlags) << 8);
  // Bit 0 of the first receiver address byte, at offset 4, marks a group address.
  const bool group = (mpdu->frame[4] & 1) != 0;
  if (auto* e = static_cast<MrxStatOrdinalsRecord*>(cfAllocate(flow, sizeof(MrxStatOrdinalsRecord)))) {
    *e = MrxStatOrdinalsRecord{kind, rateWord, mrxU16(mpdu->frame), 0, group ? 0u : 1u};
    // Posted before the kept record is consulted, so a repeated rate still produces its event.
    // Without arena memory the event is skipped and the lookup goes on.
    if (cfCreateAndPostEvent(flow, MMAC_EV_RX_STAT_ORDINALS, 0, e, sizeof(*e)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  const UCHAR preamble = group ? 1 : 0;
  auto& kept = s->rateOrdinals;
  // All three inputs must match. A run of frames at one rate takes this exit and avoids the table
  // lookup.
  if (kept.valid && kept.rateWord == rateWord && kept.rxonFlags == rxonFlags && kept.preamble == preamble)
    return kept.ordinals;
  // `o` refers to the kept record itself, so from here the old answer is overwritten and `valid`
  // must be decided again below.
  RateStatOrdinals& o = kept.ordinals;
  o = RateStatOrdinals{};
  o.band = 0;  // the receive direction
  o.preamble = preamble;
  utilGetRateStatOrdinals(rateWord, rxonFlags, &o);
  // Words with bit 0x100 set are not checked against the rate index table and are kept.
  const bool refused = !(rateWord & 0x100) && utilUCodeToRateIndex(rateWord) == 0xFF;
  kept.valid = refused ? 0 : 1;
  if (!refused) {
    kept.rateWord = rateWord;
    kept.rxonFlags = rxonFlags;
    kept.preamble = preamble;
  }
  return o;
}

}  // namespace

// Adds one received frame to the ordinal counters. Needs the service lock, for the kept ordinals,
// and a non-null `mpdu->frame`. The counter block is fetched once and passed to each addition.
void prvmRxUpdateStatOrdinals(MrxService* s, FlowContext* flow, const MpduDesc* mpdu, ULONG rxonFlags) {
  MibOrdinalTable* t = s->head.ordTable;
  volatile LONG* block = mibOrdTblCounterBlock(t);
  const RateStatOrdinals& o = lookUp(s, flow, mpdu, 1, rxonFlags);
  const ULONG* w = o.ordinal;  // words 1-12 at 0-11
  bump(t, block, w[0]);
  bump(t, block, w[1]);
  bump(t, block, w[2]);
  const ULONG perRate = w[2], kind = w[1];
  ULONG extra = 0;
  // Derives one more counter from the frame's position among four neighbouring per-rate ordinals:
  // with perRate 120 and kind 98, extra is 120 - 119 + 98 + 1 = 100. The range test below stops an
  // unexpected `kind` from adding to an unrelated counter; it leaves a breadcrumb instead.
  if (perRate >= 119 && perRate <= 122) extra = perRate - 119 + kind + 1;
  if (perRate >= 144 && perRate <= 147) extra = perRate - 144 + kind + 1;
  if (extra) {
    if ((extra >= 99 && extra <= 102) || (extra >= 124 && extra <= 127))
      mibOrdTblCounterUnlockedAdd(t, block, extra, 1);
    else
      BREADCRUMB();
  }
  const USHORT fc = mrxU16(mpdu->frame);
  // The Retry bit of the frame control: retransmitted frames are counted in three further
  // ordinals.
  if (fc & 0x0800) {
    bump(t, block, w[4]);
    bump(t, block, w[5]);
    bump(t, block, w[6]);
  }
  // These two ordinals add up bytes, so they grow by the frame's length instead of by 1.
  bump(t, block, w[7], mpdu->frameLength);
  bump(t, block, w[8], mpdu->frameLength);
  // Data subtypes that carry data: 0x00-0x30 and 0x80-0xB0.
  const UCHAR subtype = fc & 0xF0;
  // The gaps are the subtypes without a payload: a null-function frame, frame control 0x48, has
  // subtype 0x40 and adds no traffic bytes.
  if ((fc & 0xC) == 0x8 && (subtype <= 0x30 || (subtype >= 0x80 && subtype <= 0xB0)))
    mibOrdTblCounterUnlockedAdd(t, block, MIB_DATA_TRAFFIC_BYTES, mpdu->frameLength);
}

// The per-PHY duplicate count needs just the PHY flags and is taken first. The ordinals also need
// the frame and known RXON flags, and are skipped without them.
void prvmRxUpdateDuplicateOrdinals(MrxService* s, FlowContext* flow, const MpduDesc* mpdu, bool haveFlags,
                                   ULONG rxonFlags) {
  s->stats.phy[mrxPhyType(mpdu->phy.phyFlags)][kRxCntDuplicates]++;
  if (!mpdu->frame || !haveFlags) return;
  const RateStatOrdinals& o = lookUp(s, flow, mpdu, 0, rxonFlags);
  MibOrdinalTable* t = s->head.ordTable;
  volatile LONG* block = mibOrdTblCounterBlock(t);
  bump(t, block, o.ordinal[9]);
  bump(t, block, o.ordinal[10]);
  bump(t, block, o.ordinal[11]);
}


// Maps the PHY flags to the type that indexes `stats.phy`: bit 0 clear gives 4, bits 0 and 1 give
// 5, bit 0 alone gives 6. The result is one of these three values for any input.
ULONG mrxPhyType(USHORT phyFlags) {
  if (!(phyFlags & 1)) return 4;
  return (phyFlags & 2) ? 5 : 6;
}

// Keeps a running average over the last 32 samples of each channel. A notification with a noise
// difference, or with no signal average, gives no sample.
void prvmRxUpdateNoiseAverage(MrxService* s, const RxPhyPart* phy) {
  if (phy->noiseDifference != 0 || phy->signalAverage == 0) return;
  NoiseAverageEntry* e = entryOf(s, phy->channel, phy->phyFlags);
  if (!e) return;
  // Recentres the low byte to -128..127, which fits a signed char: 130 becomes 2, which the noise
  // view prints as -93 when it is the average.
  const signed char sample = static_cast<signed char>((phy->signalAverage & 0xFF) - 128);
  if (!e->full) {
    e->sum += sample;
    // While the ring fills, `index` is also the number of samples. It is advanced before the
    // division below, so the divisor is at least 1.
    e->samples[e->index++] = sample;
    e->average = e->sum / e->index;
    if (e->index == 32) {
      e->full = 1;
      e->index = 0;
    }
  } else {
    // `index` now points at the oldest sample. Its value must leave the sum before the slot is
    // overwritten: replacing 2 with 6 raises the sum by 4.
    e->sum += sample - e->samples[e->index];
    e->samples[e->index] = sample;
    e->index = static_cast<UCHAR>((e->index + 1) % 32);
    e->average = e->sum / 32;
  }
}

// Takes no lock itself, unlike the noise view. The value is the raw average, without the 95 that
// the view subtracts.
LONG mrxNoiseAverage(MrxService* s, USHORT channel, USHORT phyFlags) {
  const NoiseAverageEntry* e = entryOf(s, channel, phyFlags);
  return e && hasValue(*e) ? e->average : kNoNoiseValue;
}

void prvmRxUpdatePhyStats(MrxService* s, const MpduDesc* mpdu, bool promiscuous) {
  ULONG64* c = s->stats.phy[mrxPhyType(mpdu->phy.phyFlags)];
  const USHORT fc = mrxU16(mpdu->frame);
  // The More Fragments bit is clear on the last or only fragment, so a frame sent in three
  // fragments counts as one frame here and as three fragments below.
  if (!(fc & 0x0400)) {
    c[kRxCntFrames]++;
    if (mpdu->frame[4] & 1) c[kRxCntMulticastFrames]++;
    if (promiscuous) c[kRxCntPromiscuousFrames]++;
  }
  // Management and data frames count as fragments; control frames do not.
  if ((fc & 0xC) == 0x0 || (fc & 0xC) == 0x8) c[kRxCntFragments]++;
  if (promiscuous) c[kRxCntPromiscuousFragments]++;
}

// The total rises even when the station's own counter cannot be reached.
void mrxCountFromKnown(MrxService* s, void* station) {
  s->stats.framesFromKnown++;
  if (MrxStationCounters* c = countersOf(s, station)) c->counters[2]++;
}

void mrxCountIfFromKnown(MrxService* s, const MpduDesc* mpdu) {
  // The transmitter address takes bytes 10 to 15, so a shorter frame, such as a CTS or ACK, names
  // no sender and is left out.
  if (mpdu->frameLength < 16) return;
  Mib* mib = s->head.mib;
  MibLockRequest request{};
  request.staTable = mib->staTable;
  // The lock spans both the lookup and the count, because `station` points into the table and must
  // not be used after the release.
  imibAquireTblLock(mib, &request, 1, "mrxStats");
  void* station = nullptr;
  if (mibStaTblGetExact(mib->staTable, mpdu->frame + 10, mpdu->panFrame ? 1 : 0, &station) == NDIS_STATUS_SUCCESS)
    mrxCountFromKnown(s, station);
  imibReleaseTblLock(mib, &request, 1, "mrxStats");
}

void prvmRxUpdateDot11StatsOnNotifyRcvFrame(MrxService* s, const MpduDesc* mpdu, bool crcBad, bool countKnown) {
  if (crcBad) s->stats.phy[mrxPhyType(mpdu->phy.phyFlags)][kRxCntFcsErrors]++;
  const UCHAR* f = mpdu->frame;
  const USHORT fc = mrxU16(f);
  const bool control = (fc & 0xC) == 0x4;
  if (countKnown) mrxCountIfFromKnown(s, mpdu);
  // The low four bits at offset 22 are the fragment number; later fragments stop here, so a
  // fragmented frame counts once. Control frames have no such field and the test order keeps it
  // from being read for them.
  if (!control && (mrxU16(f + 22) & 0xF)) return;
  // A group frame without a multicast match is counted in neither total.
  if (mpdu->multicastMatch)
    s->stats.multicastFrames++;
  else if (!(f[4] & 1))
    s->stats.unicastFrames++;
}

// The counterpart of mrxCountFromKnown: the difference between the two totals is what the
// association query reports as failures.
void prvmRxUpdateDot11StatsOnMpduReady(MrxService* s, const MpduDesc* mpdu, void* station, bool abandons) {
  if (MrxStationCounters* c = countersOf(s, station)) c->counters[3]++;
  s->stats.mpdusReadyFromKnown++;
  if (abandons) s->stats.phy[mrxPhyType(mpdu->phy.phyFlags)][kRxCntAbandoned]++;
}

// Prints just the channels that have samples, and nothing for another view number. It takes the
// service lock itself, so the caller must not hold it.
void mrxPrintNoiseView(MrxService* s, ULONG view, VornTextBuffer* out) {
  if (!s || !out || view != kNoiseView) return;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  vornBufferPrintf(out, "Band 2.4 Noise info\n");
  for (ULONG ch = 1; ch <= 13; ch++)
    if (hasValue(s->noise24[ch]))
      vornBufferPrintf(out, "Channel   %2u       avg. Noise  %3d\n", static_cast<unsigned>(ch),
                       static_cast<int>(s->noise24[ch].average - 95));
  vornBufferPrintf(out, "Band 5.2 Noise info\n");
  for (ULONG ch = 1; ch <= 255; ch++)
    if (hasValue(s->noise52[ch]))
      vornBufferPrintf(out, "Channel   %2u       avg. Noise  %3d\n", static_cast<unsigned>(ch),
                       static_cast<int>(s->noise52[ch].average - 95));
  KeReleaseSpinLock(&s->lock, irql);
}

// Subscribes the five handlers under the service's id. The first refusal ends the loop with
// STATUS_UNSUCCESSFUL, and the rows before it stay registered.
NDIS_STATUS mrxRegisterStatistics(MrxService* s) {
  struct Row {
    ULONG event;
    EventHandler handler;
  };
  const Row rows[] = {{MMAC_EV_DOT11_STATISTICS_RESET, mrxHandleDot11StatisticsReset},
                      {MMAC_EV_DOT11_STATISTICS, mrxHandleDot11Statistics},
                      {MMAC_EV_OID_GEN_STATISTICS, mrxHandleGenStatistics},
                      {MMAC_EV_DOT11_ENUM_ASSOC_INFO, mrxHandleDot11EnumAssocInfo},
                      {MMAC_EV_VORN_STATION_TABLE, mrxHandleVornEvent}};
  for (const Row& row : rows) {
    if (emRegisterHandlerForEvent(s->head.fp->eventManager, row.event, s->head.serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  return NDIS_STATUS_SUCCESS;
}
