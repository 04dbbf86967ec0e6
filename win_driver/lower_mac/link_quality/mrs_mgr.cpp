// MAC type 0: the throughput manager: its registry set-up, the rate-scaling table and
// command 71, the peer's supported rates and neighbour tables, a frame's rate, results,
// RXON updates, the periodic flush, new stations, the lowest rate and the link speeds.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

// Registry rows of the lower MAC's table.
enum : ULONG {
  kRegConnectionPriority = 0,
  kRegWindowSize = 37,
  kRegNoAckEnabled = 62,
  kRegValidAntenna = 95,
  kRegRetryPerRate = 98,
  kRegSrMinFail = 102,
  kRegSrMinPass = 103,
  kRegSupportedTxRates = 111,
  kRegLegacyFlushMs = 112,
  kRegLegacySrNoDecrease = 127,
  kRegSrForceDecrease = 128,
  kRegSrAllowIncrease = 129,
};
constexpr ULONG kRegStrPibssPeerMacAddress = 4;

// Rate codes are held in rate-index order, the eight OFDM rates first and the four CCK rates after
// them. kBuiltNext, kMixedNext and nextIndices all count on this order, so a row can only move
// together with them.
constexpr UCHAR kPlcp[kLegacyRateCount] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};
// Next rate index as built: 6 and 9 -> 6, each OFDM rate to the one below; 1 and 2 -> 1,
// each other CCK rate to the one below.
constexpr UCHAR kBuiltNext[kLegacyRateCount] = {0, 0, 1, 2, 3, 4, 5, 6, 8, 8, 9, 10};
// Before a send, by the neighbour tables in use.
constexpr UCHAR kMixedNext[kLegacyRateCount] = {9, 0, 1, 2, 3, 4, 5, 6, 8, 8, 9, 10};
// Counted in units of 100 bit/s, so 540000 is 54 Mbit/s. mTptMgrGetMaxLinkSpeed stops comparing
// stations once it has reached this value.
constexpr ULONG kSpeed54 = 540000;
constexpr ULONG kDeviceTypeInfrastructure = 3;
constexpr ULONG kDeviceTypeIbss = 4;
constexpr ULONG kDeviceTypePanFirst = 7;
constexpr ULONG kDeviceTypePanSecond = 8;
constexpr ULONG kRxOnBand24 = 0x01;
constexpr ULONG kRxOnModulationBits = 0x06;
constexpr UCHAR kOfdmIndex54 = 7;

ULONG ord(const TptManager* m, ULONG ordinal) { return mibOrdTblGet(m->ordTable, ordinal); }

// Masks 0 and 2 carry the OFDM rates, masks 1 and 3 the CCK rates, and a rate counts when either
// of its pair has it. Index 9, for example, tests bit 1 of mask[1] | mask[3]. CCK is refused at 5
// GHz whatever the masks hold.
bool usableRate(const TptRateMasks& masks, UCHAR index, bool fiveGHz) {
  if (index < kRateIndexFirstCck) return (((masks.mask[0] | masks.mask[2]) >> index) & 1) != 0;
  return index < kLegacyRateCount && !fiveGHz &&
         (((masks.mask[1] | masks.mask[3]) >> (index - kRateIndexFirstCck)) & 1) != 0;
}

// An index past the table gives speed 0 instead of reading beyond its end.
ULONG speedOfIndex(UCHAR index) { return index < kRateIndexCount ? kTlcLinkSpeedTable[index][0] : 0; }

// mask[0] goes into the lowest byte, the layout that mTtptMgtGetTxSupportedRates takes apart
// again. Masks {0xFF, 0x0F, 0, 0} become 0x00000FFF.
ULONG combined(const TptRateMasks& m) {
  return static_cast<ULONG>(m.mask[0]) | static_cast<ULONG>(m.mask[1]) << 8 | static_cast<ULONG>(m.mask[2]) << 16 |
         static_cast<ULONG>(m.mask[3]) << 24;
}

// The rewritten next indices of a neighbour choice; false for an unknown choice.
bool nextIndices(ULONG kind, ULONG band, UCHAR* next) {
  // Until a frame has chosen the neighbour tables the band decides: OFDM only on band 1, which is
  // 5 GHz, and the mixed chain otherwise. A command sent that early still gets a complete chain.
  if (kind == kTptNeighboursNone) kind = band == 1 ? kTptNeighboursOfdm : kTptNeighboursMixed;
  // Each case below starts from the built chain and rewrites only what it needs. An unknown kind
  // leaves the built chain in `next`, but the false result tells the caller not to use it.
  RtlCopyMemory(next, kBuiltNext, kLegacyRateCount);
  switch (kind) {
    case kTptNeighboursMixed:
      // The mixed chain differs from the built one in its first entry, which leaves OFDM for CCK
      // instead of repeating itself. From index 2 the steps are 1, 0, 9, 8 and then 8 again.
      RtlCopyMemory(next, kMixedNext, kLegacyRateCount);
      return true;
    case kTptNeighboursOfdm:
      // The low end stays within OFDM: 2 goes to 1, 1 goes to 0, and 0 repeats itself.
      next[0] = next[1] = 0;
      next[2] = 1;
      // The CCK rows point at index 0 as well, so no step of this chain can lead to a CCK rate,
      // which matters on a band that has none.
      for (UCHAR i = kRateIndexFirstCck; i < kLegacyRateCount; i++) next[i] = 0;
      return true;
    case kTptNeighboursCck:
      // An OFDM row drops straight to the lowest CCK rate after its own tries, and from there the
      // built CCK steps apply.
      for (UCHAR i = 0; i < kRateIndexFirstCck; i++) next[i] = kRateIndexFirstCck;
      return true;
    default:
      return false;
  }
}

// Each call sends a fresh copy from the flow's memory with its own table id. The caller's table is
// not touched, which lets the same one serve for both ids.
NDIS_STATUS sendTable(TptManager* m, FlowContext* flow, const MacType0RateScalingTable* table, UCHAR id) {
  auto* payload = static_cast<MacType0RateScalingTable*>(cfAllocate(flow, sizeof(MacType0RateScalingTable)));
  if (!payload) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *payload = *table;
  payload->tableId = id;
  HostCommand command{};
  command.commandId = HOST_CMD_RATE_SCALE;
  command.length = sizeof(MacType0RateScalingTable);
  command.payload = payload;
  command.flowContext = flow;
  return mmacAlSendCommandEx(m->fp, &command, nullptr, nullptr, nullptr);
}

// The calculator of every live record of `kind` (all kinds with kLqPeerKindAll).
template <typename Visit>
void forEachRecord(TptManager* m, ULONG kind, Visit visit) {
  MibStationTable* table = m->staTable;
  if (!table || !table->headers) return;
  // The bitmap is copied once, and `live & (live - 1)` clears its lowest set bit on each turn.
  // With 0b1010 the walk visits slot 1, then slot 3, then ends.
  for (ULONG64 live = table->liveSlots; live; live &= live - 1) {
    const ULONG index = static_cast<ULONG>(__builtin_ctzll(live));
    // Slots come in ascending order, so the first one beyond the limit ends the walk. The slot
    // equal to maxRecords is still visited.
    if (index > table->maxRecords) break;
    const MibStationEntryHeader& header = table->headers[index];
    if (kind != kLqPeerKindAll && header.type != kind) continue;
    visit(header);
  }
}

}  // namespace

// ---- Set-up and the table --------------------------------------------------------------

NDIS_STATUS mTptMgrInit(TptManager* m, LinkQualityService* service, FlowContext*) {
  if (!m || !service || !service->head.regIntTable) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  m->owner = service;
  m->fp = service->head.fp;
  m->regTable = service->head.regIntTable;
  m->staTable = service->head.staTable;
  m->ordTable = service->head.ordTable;
  m->varLenTable = service->head.varLenTable;
  KeInitializeSpinLock(&m->lock);
  // These rows go straight into the manager. A row that can't be read fails the whole set-up, so
  // the manager is never left to run on a partly read configuration that reported success.
  const struct {
    ULONG row;
    ULONG* value;
  } rows[] = {
      {kRegConnectionPriority, &m->connectionPriority}, {kRegWindowSize, &m->windowSize},
      {kRegNoAckEnabled, &m->noAckEnabled},             {kRegSrMinFail, &m->minFail},
      {kRegSrMinPass, &m->minPass},                     {kRegSupportedTxRates, &m->supportedTxRates},
      {kRegLegacyFlushMs, &m->flushAgeUs},
  };
  for (const auto& row : rows) {
    if (mibRegTblGet(m->regTable, row.row, row.value) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  ULONG noDecrease = 0, forceDecrease = 0, allowIncrease = 0, antennas = 0, retry = 0;
  if (mibRegTblGet(m->regTable, kRegLegacySrNoDecrease, &noDecrease) != NDIS_STATUS_SUCCESS ||
      mibRegTblGet(m->regTable, kRegSrForceDecrease, &forceDecrease) != NDIS_STATUS_SUCCESS ||
      mibRegTblGet(m->regTable, kRegSrAllowIncrease, &allowIncrease) != NDIS_STATUS_SUCCESS ||
      mibRegTblGet(m->regTable, kRegValidAntenna, &antennas) != NDIS_STATUS_SUCCESS ||
      mibRegTblGet(m->regTable, kRegRetryPerRate, &retry) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The three limits are kept multiplied by 128, so a registry value of 50 is stored as 6400.
  // Anything compared with them has to be on the same scale.
  m->noDecrease = static_cast<LONG>(noDecrease * 128);
  m->forceDecrease = static_cast<LONG>(forceDecrease * 128);
  m->allowIncrease = static_cast<LONG>(allowIncrease * 128);
  m->supportedAntennas = 7;
  // A registry value of zero selects the two lowest chains (3). Other values are cut to the three
  // supported bits, so 11 also becomes 3.
  m->validAntennas = static_cast<UCHAR>(antennas ? antennas & 7 : 3);
  m->retryPerRate = static_cast<UCHAR>(retry);
  // The loop above read this row in milliseconds, and from here on the field holds microseconds:
  // 5000 becomes 5000000. The product fits the ULONG only up to 4294967 ms.
  m->flushAgeUs *= 1000;
  if (m->windowSize == 0) m->windowSize = 50;
  // With no kind chosen, the first unicast frame that asks for its rates counts as a change. That
  // fills in the two neighbour pointers and queues command 71.
  m->neighbourKind = kTptNeighboursNone;
  m->lowerNeighbours = nullptr;
  m->higherNeighbours = nullptr;
  m->lowRateMode = 0;
  m->commandPending = 0;
  m->commandSending = 0;
  // This has to come last, because the table is built from retryPerRate and stored through the
  // owner's MIB.
  return initRateScalingTbl(m);
}

// Only the MIB copy is built here and nothing is sent. sendRateScalingCommand later reads this
// copy, puts the chain in use into it and sends it.
NDIS_STATUS initRateScalingTbl(TptManager* m) {
  if (!m || !m->owner) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MacType0RateScalingTable table{};
  // The stored id is not the one that goes out: sendTable overwrites it with 0 and then with 1.
  table.tableId = 1;
  for (UCHAR i = 0; i < kLegacyRateCount; i++) table.entries[i] = {kPlcp[i], m->retryPerRate, kBuiltNext[i]};
  const NDIS_STATUS status =
      mibOrdVarLenTblSetLocked(m->owner->head.mib, MIB_VL_RATE_SCALE_TABLE, sizeof(table), &table);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

namespace {

// Command 71 with the chain of the neighbour tables in use; `sent` says whether it went
// out (not while suspended). Ordinals 10 and 16 take the new chain only once both tables
// were sent: until then the completions walk the chain the microcode holds.
NDIS_STATUS sendRateScalingCommand(TptManager* m, FlowContext* flow, bool* sent) {
  *sent = false;
  // Success is returned although nothing went out, so only `sent` tells the two apart. A caller
  // that must not lose the change has to look at it.
  if (prvmLinkQualSuspended(m->owner)) return NDIS_STATUS_SUCCESS;
  MacType0RateScalingTable table;
  {
    // The table lock covers just this copy. The edits below work on the local table, and the lock
    // is free again before the commands are sent.
    MibLockRequest request{};
    request.varLenTable = m->varLenTable;
    Mib* mib = m->owner->head.mib;
    if (imibAquireTblLock(mib, &request) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    const NDIS_STATUS status =
        mibOrdVarLenTblRead(m->varLenTable, MIB_VL_RATE_SCALE_TABLE, sizeof(table), &table);
    imibReleaseTblLock(mib, &request);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  UCHAR next[kLegacyRateCount];
  UCHAR retry;
  bool known;
  {
    // Kind, band and retry count are taken under one hold of the manager lock, so the chain can't
    // mix the kind of one moment with the band of another.
    TptManagerLock lock(m);
    known = nextIndices(m->neighbourKind, m->band, next);
    retry = m->retryPerRate;
  }
  if (!known) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  for (UCHAR i = 0; i < kLegacyRateCount; i++) table.entries[i].nextIndex = next[i];
  // Looking at the first entry is enough, because the try counts are written for the whole table
  // at once, both here and in initRateScalingTbl.
  if (table.entries[0].tryCount != retry)
    for (MacType0RateScalingEntry& e : table.entries) e.tryCount = retry;
  // The same chain goes out under ids 0 and 1. If either send fails, `sent` stays false and the
  // MIB keeps the old chain, so a later attempt sends both again.
  for (UCHAR id = 0; id < 2; id++) {
    const NDIS_STATUS status = sendTable(m, flow, &table, id);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
  }
  *sent = true;
  Mib* mib = m->owner->head.mib;
  // A store that fails is only traced. Both tables have already gone out, and reporting an error
  // would suggest that they had not.
  if (mibOrdVarLenTblSetLocked(mib, MIB_VL_RATE_SCALE_TABLE, sizeof(table), &table) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  // This second item takes the entries alone, without the id and the rest of the table around
  // them.
  if (mibOrdVarLenTblSetLocked(mib, MIB_VL_RATE_SCALE_SENT, kRateScaleEntryBytes, table.entries) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Sends at once, whether or not a change is pending. While the service is suspended it returns
// success with nothing sent, and it does not mark the change as pending.
NDIS_STATUS prvmTptMgrSendRateScalingCommand(TptManager* m, FlowContext* flow) {
  if (!m || !m->owner || !flow) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  bool sent;
  return sendRateScalingCommand(m, flow, &sent);
}

// Call this with neither the table lock nor the manager lock held, since the send takes each of
// them in turn and a spin lock can't be taken twice. For that reason the methods here only set
// commandPending under their locks and call this after the scope has closed.
NDIS_STATUS mTptMgrSendPendingCommand(TptManager* m, FlowContext* flow) {
  if (!m || !m->owner || !flow) return NDIS_STATUS_SUCCESS;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // One sender at a time, so that the microcode takes the tables in the order they were
  // chosen: a caller that finds another sending leaves the change pending for it.
  while (ReadLongAcquire(&m->commandPending) != 0 && status == NDIS_STATUS_SUCCESS) {
    if (InterlockedCompareExchange(&m->commandSending, 1, 0) != 0) return NDIS_STATUS_SUCCESS;
    // The flag is cleared before the send, not after it. A change marked while the command is on
    // its way sets the flag again and gets another turn, where clearing it afterwards would lose
    // that change.
    while (InterlockedExchange(&m->commandPending, 0) != 0) {
      bool sent = false;
      status = sendRateScalingCommand(m, flow, &sent);
      // Not sent (suspended, or the send failed): the change waits for the next frame.
      if (!sent) {
        InterlockedExchange(&m->commandPending, 1);
        break;
      }
    }
    // Once the gate is open the outer loop looks at the flag again. That catches a change marked
    // after the last exchange, whose own caller found the gate closed and left.
    InterlockedExchange(&m->commandSending, 0);
    // Stopped by a suspension: the next frame after the resume sends it.
    if (status == NDIS_STATUS_SUCCESS && prvmLinkQualSuspended(m->owner)) break;
  }
  return status;
}

// ---- Rates of a peer ---------------------------------------------------------------------

NDIS_STATUS mTtptMgtGetTxSupportedRates(TptManager* m, const MmacStationInfo* peer, const UCHAR* peerAddress,
                                        TptRateMasks* out, TptPeerRates* outPeer, BOOLEAN usePeerRates,
                                        BOOLEAN chooseTables) {
  if (!m || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The lowest bit of the first address byte marks a group address, broadcast included.
  const bool group = peerAddress && (peerAddress[0] & 1);
  // Group frames and an access point go at the rates of the BSS: the broadcast record and
  // the access point's allow every rate.
  const bool own = usePeerRates && peer && !group && m->deviceType != kDeviceTypeInfrastructure;
  // The word holds basic OFDM, basic CCK, supported OFDM and supported CCK rates, from the lowest
  // byte up.
  const ULONG word = own ? peer->legacyRates : ord(m, MIB_OPERATIONAL_RATES);
  const UCHAR r0 = static_cast<UCHAR>(word), r1 = static_cast<UCHAR>(word >> 8);
  const UCHAR r2 = static_cast<UCHAR>(word >> 16), r3 = static_cast<UCHAR>(word >> 24);
  // The registry limit does not separate basic from supported rates, so both halves are merged. A
  // value of 0x0FFF0000 allows all eight OFDM and all four CCK rates.
  const UCHAR allowedOfdm = static_cast<UCHAR>(m->supportedTxRates | m->supportedTxRates >> 16);
  const UCHAR allowedCck = static_cast<UCHAR>((m->supportedTxRates >> 8 | m->supportedTxRates >> 24) & 0x0F);
  const UCHAR ofdm = static_cast<UCHAR>(r0 | r2), cck = static_cast<UCHAR>((r1 | r3) & 0x0F);
  out->mask[0] = static_cast<UCHAR>(r0 & allowedOfdm);
  out->mask[1] = static_cast<UCHAR>(r1 & allowedCck);
  // Masks 2 and 3 keep only the rates that are not already basic, so the halves don't overlap.
  // With r0 = 0x15, r2 = 0xFF and no registry limit, mask[0] is 0x15 and mask[2] is 0xEA.
  out->mask[2] = static_cast<UCHAR>(ofdm & ~out->mask[0] & allowedOfdm);
  out->mask[3] = static_cast<UCHAR>(cck & ~out->mask[1] & allowedCck);
  // A group frame has to reach every member, so it is held to the basic rates. The other rates
  // stay only when there is no basic rate at all.
  if (group && (out->mask[0] | out->mask[1])) out->mask[2] = out->mask[3] = 0;
  // If the registry limit leaves nothing, the rates go out unlimited rather than empty. They can
  // still be empty when the word itself was zero, so callers must cope with that.
  if (!(out->mask[0] | out->mask[1] | out->mask[2] | out->mask[3])) {
    BREADCRUMB();
    out->mask[0] = r0;
    out->mask[1] = static_cast<UCHAR>(r1 & 0x0F);
    out->mask[2] = r2;
    out->mask[3] = static_cast<UCHAR>(r3 & 0x0F);
  }
  // The peer's own rates are reported without the registry limit, with the basic and supported
  // halves merged into both pairs.
  if (outPeer) *outPeer = {{ofdm, cck, ofdm, cck}};
  // The table is one for the link: the group frames' basic rates do not choose it.
  if (group || !chooseTables) return NDIS_STATUS_SUCCESS;
  const bool hasOfdm = (out->mask[0] | out->mask[2]) != 0, hasCck = (out->mask[1] | out->mask[3]) != 0;
  // Band 1 or a peer without CCK gives the OFDM chain, CCK alone gives the CCK chain, and both
  // together give the mixed one. The first test wins, so empty masks also end in OFDM.
  const ULONG kind = !hasCck || m->band == 1 ? kTptNeighboursOfdm : !hasOfdm ? kTptNeighboursCck : kTptNeighboursMixed;
  // The kind and both neighbour pointers change together, since the pointers are looked up by the
  // kind. Command 71 is only marked here; mTptMgrSendPendingCommand sends it once the locks are
  // free, and an unchanged kind costs no command.
  if (kind != m->neighbourKind) {
    m->neighbourKind = kind;
    m->lowerNeighbours = kTptLowerNeighbours[kind];
    m->higherNeighbours = kTptHigherNeighbours[kind];
    InterlockedExchange(&m->commandPending, 1);
  }
  return NDIS_STATUS_SUCCESS;
}

// With connection priority 4 the peer comes from the registry string, otherwise it is the BSSID of
// the last RXON. On failure `out` must not be used.
NDIS_STATUS getPeerAddress(TptManager* m, UCHAR* out) {
  if (!m || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (m->connectionPriority == 4) {
    const RegStrValue* text = m->owner ? mibRegStrTblGet(m->owner->head.regStrTable, kRegStrPibssPeerMacAddress)
                                       : nullptr;
    // Six address bytes take twelve hexadecimal digits, so a shorter text is refused before it is
    // parsed.
    if (!text || text->length < 12 || !utilHexStringToBytes(text->text, out, 12)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    return NDIS_STATUS_SUCCESS;
  }
  RtlCopyMemory(out, m->bssid, 6);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mTptMgrGetTxRate(TptManager* m, FlowContext*, const TptRateMasks* masks, MmacFragDesc* d,
                             const UCHAR* header, PeerTptCalculator* c) {
  if (!m || !masks || !d || !header || !c) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A calculator that has not been given a mode and a legacy rate yet can't supply a rate word.
  if (c->antennaMode == kTptUnset || c->rateIndex >= kLegacyRateCount) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Both values are local copies. What a management or control frame changes below does not move
  // the rate that the calculator keeps for data.
  UCHAR mode = c->antennaMode;
  UCHAR index = c->rateIndex;
  // Bits 2 and 3 of the first header byte are the frame type, and 2 is data: 0x88 gives 2, while a
  // beacon's 0x80 gives 0.
  if (((header[0] >> 2) & 3) != 2) {
    // Not data: the stronger usable chain, and a basic rate of the peer.
    if (!(m->validAntennas & (kAntennaA | kAntennaB))) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    TlcChainRssi rssi;
    prvmLinkQualGetRxChainRssi(m->owner, &rssi);
    UCHAR antennaB;
    // Chain B is taken only when it is strictly stronger, so a tie goes to A. If the preferred
    // chain is not valid the other one is used, and the check above guarantees that one of them
    // is.
    if (rssi.b > rssi.a)
      antennaB = (m->validAntennas & kAntennaB) ? kTptModeAntennaB : 0;
    else
      antennaB = (m->validAntennas & kAntennaA) ? 0 : kTptModeAntennaB;
    // Apart from the band bit, the mode of the data rate is dropped here, so these frames go out
    // on the single chain just chosen.
    mode = static_cast<UCHAR>((mode & kTptMode5GHz) | antennaB);
    TptRateMasks basic{{masks->mask[0], masks->mask[1], 0, 0}};
    // A peer without basic rates may use its other rates; otherwise nothing would be usable.
    if (!(basic.mask[0] | basic.mask[1])) basic = *masks;
    const bool fiveGHz = (mode & kTptMode5GHz) != 0;
    if (!usableRate(basic, index, fiveGHz)) {
      UCHAR lower = kTptNoRate, higher = kTptNoRate;
      mTptCalcGetAdjacentRates(mode, index, m, &basic, &lower, &higher);
      // The next lower rate is preferred because it is the more robust one. A higher rate is taken
      // only when there is none below, and index 0 when there is neither.
      if (lower != kTptNoRate) {
        index = lower;
      } else if (higher != kTptNoRate) {
        index = higher;
      } else {
        BREADCRUMB();
        index = 0;
      }
    }
  }
  RateNFlags rate = 0;
  if (mTptCalcBuildRateFlags(m, &rate, mode, index) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  d->params.rateWord = rate;
  d->params.ofdmRateMask = static_cast<UCHAR>(masks->mask[0] | masks->mask[2]);
  d->params.cckRateMask = static_cast<UCHAR>(masks->mask[1] | masks->mask[3]);
  c->peerRates = combined(*masks);
  // lastRateWord is what mTptCalcFromMcsToTable turns into the current link speed. During a
  // suspension it keeps its value, and the frame keeps its station-rate flag.
  if (!prvmLinkQualSuspended(m->owner)) {
    c->lastRateWord = rate;
    d->params.txFlags &= ~kTxFlagStationRate;
  }
  return NDIS_STATUS_SUCCESS;
}

// The order matters. The rates allowed now are found first, the current rate is checked against
// them, band and modulation are worked out again only if that check asks for it, and the new rate
// is decided last.
NDIS_STATUS mTptCalcGetTxRate(TptManager* m, PeerTptCalculator* c, const MmacStationInfo* peer,
                              const UCHAR* peerAddress, FlowContext* flow) {
  TptRateMasks masks{};
  if (mTtptMgtGetTxSupportedRates(m, peer, peerAddress, &masks, nullptr, TRUE, TRUE) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  BOOLEAN recompute = FALSE;
  if (checkAvailableRate(c, m, &masks, &recompute) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (recompute && mTptCalcUpdateBandModulation(c, m, peer, peerAddress, flow, FALSE) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  mTptCalcDecideRate(c, m, &masks);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mTptMgrTxComplete(TptManager* m, FlowContext* flow, const UCHAR* peerAddress, UCHAR rateIndex,
                              ULONG attempts, ULONG frameLength, ULONG* outAirTime, LONG status) {
  if (!m || !m->owner || !peerAddress) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  {
    // The table lock comes first and the manager lock second, as in the other methods that hold
    // both. The opposite order could deadlock against them.
    TptTableLock tables(m, true);
    if (!tables.held()) return STATUS_UNSUCCESSFUL;
    MacType0RateScalingTable table;
    // A table that can't be read does not stop the accounting: the calculator is then given a null
    // table.
    const bool haveTable =
        mibOrdVarLenTblRead(m->varLenTable, MIB_VL_RATE_SCALE_TABLE, sizeof(table), &table) == NDIS_STATUS_SUCCESS;
    TptManagerLock lock(m);
    PeerTptCalculator* c = nullptr;
    MmacStationInfo* peer = nullptr;
    if (getPeerTptCalculator(m, &c, &peer, TRUE, flow, peerAddress) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    result = mTptCalcTxComplete(m, c, haveTable ? &table : nullptr, rateIndex, attempts, status, frameLength,
                                outAirTime);
    // The next rate is chosen only after these results are in. If that choice fails it is just
    // traced, so the return value speaks only of the recording.
    if (result == NDIS_STATUS_SUCCESS && mTptCalcGetTxRate(m, c, peer, peerAddress, flow) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  mTptMgrSendPendingCommand(m, flow);
  return result;
}

// ---- RXON, flush, stations, power ---------------------------------------------------------

NDIS_STATUS mTptMgrRxOnUpdated(TptManager* m, const RxOnParams* rxOn, FlowContext* flow) {
  if (!m || !rxOn) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  {
    TptTableLock tables(m, false);
    if (!tables.held()) return STATUS_UNSUCCESSFUL;
    TptManagerLock lock(m);
    const ULONG band = (rxOn->flags & kRxOnBand24) ? 0 : 1;
    const ULONG modulation = (rxOn->flags & kRxOnModulationBits) ? 2 : 1;
    // The comparison has to come before the copies below overwrite the old values. A new device
    // type alone does not count as a change.
    const bool changed = memcmp(m->bssid, rxOn->bssid, 6) != 0 || band != m->band || modulation != m->modulation;
    RtlCopyMemory(m->bssid, rxOn->bssid, 6);
    m->band = band;
    m->modulation = modulation;
    m->deviceType = rxOn->deviceType;
    const ULONG kind = rxOn->deviceType == kDeviceTypePanFirst || rxOn->deviceType == kDeviceTypePanSecond
                           ? kLqPeerKindPan
                           : kLqPeerKindMain;
    forEachRecord(m, kind, [&](const MibStationEntryHeader& header) {
      void* info = nullptr;
      void* field = nullptr;
      if (mibStaTblGetFld(m->staTable, 0, header.record, &info) != NDIS_STATUS_SUCCESS || !info ||
          mibStaTblGetFld(m->staTable, kMmacStaFieldTpt, header.record, &field) != NDIS_STATUS_SUCCESS || !field) {
        BREADCRUMB();
        // This leaves only the visitor, so one unreadable record does not keep the others from
        // being updated.
        return;
      }
      auto* peer = static_cast<MmacStationInfo*>(info);
      auto** slot = static_cast<PeerTptCalculator**>(field);
      // A record without a calculator gets one on any RXON. An existing one is reset only when
      // BSSID, band or modulation changed, so a repeated RXON keeps its history.
      if (!*slot) {
        if (mTptCalcInit(m, slot, peer, header.macAddress, flow, TRUE) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      } else if (changed) {
        // Results from the old channel say nothing about the new one. They are dropped, and the
        // pending recompute is cancelled, before the rate is worked out again.
        mTptCalcClearWindows(*slot);
        (*slot)->recomputePending = 0;
        if (mTptCalcUpdateBandModulation(*slot, m, peer, header.macAddress, flow, FALSE) != NDIS_STATUS_SUCCESS)
          BREADCRUMB();
      }
    });
  }
  return mTptMgrSendPendingCommand(m, flow);
}

NDIS_STATUS mTptMgrFlushOldSamples(TptManager* m) {
  if (!m || !m->owner) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  TptTableLock tables(m, false);
  if (!tables.held()) return STATUS_UNSUCCESSFUL;
  TptManagerLock lock(m);
  // Only main records are visited, and those without a calculator are skipped. The age is passed
  // in microseconds.
  forEachRecord(m, kLqPeerKindMain, [&](const MibStationEntryHeader& header) {
    void* field = nullptr;
    if (mibStaTblGetFld(m->staTable, kMmacStaFieldTpt, header.record, &field) == NDIS_STATUS_SUCCESS && field &&
        *static_cast<PeerTptCalculator**>(field))
      mTptCalcFlushStaleWindows(*static_cast<PeerTptCalculator**>(field), m->flushAgeUs);
  });
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mTptMgrNewStationAdded(TptManager* m, FlowContext* flow, const UCHAR* address, ULONG lookup) {
  if (!m || !address) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  {
    TptTableLock tables(m, false);
    if (!tables.held()) return STATUS_UNSUCCESSFUL;
    void* record = nullptr;
    void* info = nullptr;
    void* field = nullptr;
    if (mibStaTblGet(m->staTable, address, lookup, &record) != NDIS_STATUS_SUCCESS || !record ||
        mibStaTblGetFld(m->staTable, 0, record, &info) != NDIS_STATUS_SUCCESS || !info ||
        mibStaTblGetFld(m->staTable, kMmacStaFieldTpt, record, &field) != NDIS_STATUS_SUCCESS || !field) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    auto** slot = static_cast<PeerTptCalculator**>(field);
    // A station announced twice keeps its calculator and the results it has gathered.
    if (!*slot) {
      TptManagerLock lock(m);
      const NDIS_STATUS status =
          mTptCalcInit(m, slot, static_cast<MmacStationInfo*>(info), address, flow, TRUE);
      if (status != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return status;
      }
    }
  }
  return mTptMgrSendPendingCommand(m, flow);
}

NDIS_STATUS tptMgrSetLowestRate(TptManager* m, FlowContext* flow) {
  if (!m || !m->owner) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  {
    TptTableLock tables(m, false);
    if (!tables.held()) return STATUS_UNSUCCESSFUL;
    TptManagerLock lock(m);
    PeerTptCalculator* c = nullptr;
    MmacStationInfo* peer = nullptr;
    UCHAR address[6];
    // A lookup that reports success without giving a calculator counts as a failure too.
    if (getPeerAddress(m, address) != NDIS_STATUS_SUCCESS ||
        getPeerTptCalculator(m, &c, &peer, FALSE, flow, address) != NDIS_STATUS_SUCCESS || !c) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // TRUE as the last argument is what sets this call apart: after an RXON or a rate check the
    // same method is called with FALSE.
    status = mTptCalcUpdateBandModulation(c, m, peer, address, flow, TRUE);
  }
  mTptMgrSendPendingCommand(m, flow);
  return status;
}

// ---- Link speeds ----------------------------------------------------------------------

NDIS_STATUS mTptCalcGetPeerMaxRate(TptManager* m, FlowContext*, const MmacStationInfo* peer, const UCHAR* peerAddress,
                                   ULONG* out) {
  if (!m || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *out = 0;
  TptRateMasks masks{};
  // The last argument is FALSE because asking for a speed must not change the neighbour tables of
  // the link or queue command 71.
  mTtptMgtGetTxSupportedRates(m, peer, peerAddress, &masks, nullptr, TRUE, FALSE);
  const bool fiveGHz = m->band == 1;
  UCHAR index = kOfdmIndex54;
  // The search starts at 54 Mbit/s and moves down only if that rate is not usable. OFDM rates of
  // 0x15, for instance, have bit 7 clear and go to the neighbour lookup.
  if (!usableRate(masks, index, fiveGHz)) {
    UCHAR lower = kTptNoRate;
    mTptCalcGetAdjacentRates(fiveGHz ? kTptMode5GHz : 0, index, m, &masks, &lower, nullptr);
    index = lower;
  }
  // Having no usable rate is reported as speed 0 with success, so callers must treat 0 as unknown.
  if (index == kTptNoRate) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  *out = speedOfIndex(index);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mTptCalcFromMcsToTable(TptManager* m, FlowContext* flow, const MmacStationInfo* peer,
                                   const PeerTptCalculator* c, const UCHAR* peerAddress, BOOLEAN maximum, ULONG* out) {
  if (!m || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *out = m->defaultLinkSpeed;
  // Without a peer the maximum remains the default speed stored above.
  if (maximum) return peer ? mTptCalcGetPeerMaxRate(m, flow, peer, peerAddress, out) : NDIS_STATUS_SUCCESS;
  if (!c) return NDIS_STATUS_SUCCESS;
  const RateNFlags rate = c->lastRateWord;
  // A zero word means that no rate has been recorded for this peer yet. The call fails, but `out`
  // already holds the default speed.
  if (rate == 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR code = static_cast<UCHAR>(rate & kRnfRateMask);
  const ULONG antennas = rate & (static_cast<ULONG>(kAntennaA | kAntennaB) << kRnfAntennaShift);
  // The table is consulted only when exactly one of the chains A and B is set. Code 32, no chain
  // or both chains report the speed of index 0.
  if (code == 32 || antennas == 0 || antennas == (static_cast<ULONG>(kAntennaA | kAntennaB) << kRnfAntennaShift)) {
    *out = speedOfIndex(0);
    return NDIS_STATUS_SUCCESS;
  }
  const UCHAR index = (rate & kRnfHt) ? static_cast<UCHAR>(kRateIndexFirstHt + code) : tlcUtilRateCodeToIndex(code);
  // An HT index is traced but still reported while it lies within the speed table. Beyond the
  // table the default speed stays in place.
  if (index >= kLegacyRateCount) BREADCRUMB();
  if (index < kRateIndexCount) *out = speedOfIndex(index);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mTptMgrGetMaxLinkSpeed(TptManager* m, FlowContext* flow, BOOLEAN maximum, ULONG* out) {
  if (!m || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG best = 0;
  {
    TptManagerLock lock(m);
    forEachRecord(m, kLqPeerKindAll, [&](const MibStationEntryHeader& header) {
      // Group records have no speed of their own. Once 54 Mbit/s has been found the remaining
      // records are passed over, as no legacy rate can beat it.
      if (best >= kSpeed54 || (header.macAddress[0] & 1)) return;
      void* info = nullptr;
      void* field = nullptr;
      if (mibStaTblGetFld(m->staTable, 0, header.record, &info) != NDIS_STATUS_SUCCESS || !info ||
          mibStaTblGetFld(m->staTable, kMmacStaFieldTpt, header.record, &field) != NDIS_STATUS_SUCCESS || !field)
        return;
      const PeerTptCalculator* c = *static_cast<PeerTptCalculator**>(field);
      ULONG speed = 0;
      if (maximum)
        mTptCalcGetPeerMaxRate(m, flow, static_cast<MmacStationInfo*>(info), header.macAddress, &speed);
      else
        mTptCalcFromMcsToTable(m, flow, nullptr, c, header.macAddress, FALSE, &speed);
      if (speed > best) best = speed;
    });
  }
  *out = best ? best : m->noStationLinkSpeed;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mRateScaleGetMaxRate(TptManager* m, FlowContext* flow, ULONG* out) {
  if (!m || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *out = 0;
  UCHAR address[6];
  if (getPeerAddress(m, address) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  TptManagerLock lock(m);
  PeerTptCalculator* c = nullptr;
  MmacStationInfo* peer = nullptr;
  // An absent peer is no error for the caller, who gets success and speed 0.
  if (getPeerTptCalculator(m, &c, &peer, FALSE, flow, address) != NDIS_STATUS_SUCCESS || !c) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  return mTptCalcGetPeerMaxRate(m, flow, peer, address, out);
}

NDIS_STATUS mRateScaleGetLinkSpeed(TptManager* m, FlowContext* flow, ULONG deviceType, BOOLEAN maximum, ULONG* out) {
  if (!m || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // An IBSS has no single peer, so the best station counts. This must be left before the manager
  // lock is taken below, because the called method takes the same lock itself.
  if (deviceType == kDeviceTypeIbss) return mTptMgrGetMaxLinkSpeed(m, flow, maximum, out);
  *out = m->defaultLinkSpeed;
  UCHAR address[6];
  if (getPeerAddress(m, address) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  TptManagerLock lock(m);
  PeerTptCalculator* c = nullptr;
  MmacStationInfo* peer = nullptr;
  // The call goes on without a calculator: mTptCalcFromMcsToTable then answers with the default
  // speed, or with the peer's maximum if that was asked for and the peer is known.
  if (getPeerTptCalculator(m, &c, &peer, FALSE, flow, address) != NDIS_STATUS_SUCCESS || !c) BREADCRUMB();
  return mTptCalcFromMcsToTable(m, flow, peer, c, address, maximum, out);
}
