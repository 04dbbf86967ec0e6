// The lower scan service: the scan job read against its buffer, the ScanReqCommand with
// its chain selection, APSD off and on around the scan, abort, and the reply's report.
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/core/mscan.h"
#include "win_driver/lower_mac/core/mspctrm.h"

// Carries a scan from the upper MAC's job buffer to the microcode and restores the power-save
// state afterwards. mscnAddService allocates the service and subscribes its handlers; the init
// event must come next, because it caches the MIB, builds the chain table and picks the chain
// selector by MAC type. A scan request is parsed and checked, filled into a ScanReqParams under
// the table lock, and sent after an APSD command. The last chain used per band is kept in MIB
// ordinals, so successive scans can move on from it.
struct ScanChainEntry {
  USHORT rxUsable[2];
  USHORT txUsable[2];
  ULONG chainBit;
  UCHAR letter;
};

// The head must remain the first member, because mscnOf casts a MacService pointer to this type.
struct MscnService {
  MacService head;
  ULONG filterMode;
  ULONG scanMode;
  // Bits 0-2 select the receive chains for 2.4 GHz and bits 3-5 those for 5 GHz, already limited
  // to the valid antennas by init.
  ULONG chainSelection;
  ScanChainEntry chains[3];
  ULONG chainCount;  // rows of the chain table
  NDIS_STATUS (*selectChains)(MscnService* s, const ScanJobRequest* job, bool associated, ScanReqParams* command);
};

namespace {

constexpr char kName[] = "MMAC SCAN SERVICE";
constexpr ULONG kRegScanFilterMode = 15;
constexpr ULONG kRegScanMode = 16;
constexpr ULONG kRegScanChainSelection = 17;
constexpr ULONG kScanModeRotate = 0x20;
constexpr ULONG kFlags24 = 5;
// Bits 8 and 9 also serve as the chain number that the basic selection records: 0x180 yields 1 and
// 0x280 yields 2.
constexpr ULONG kFlagsAntennaA = 0x180;
constexpr ULONG kFlagsAntennaB = 0x280;
constexpr ULONG kRxFilter = 0x44;
constexpr ULONG kProbeTxFlags = 0x2000;
constexpr ULONG kRateOfdm6 = 13;
constexpr ULONG kRateCck1 = 10;
constexpr ULONG kRxOnFlagOfdmProbe = 0x02000000;
constexpr ULONG kChannelBufferLength = 4096;
constexpr ULONG kScanChainsLength = 16;
constexpr ULONG kReplyFlushed = 0x40;
constexpr ULONG kReplyAccepted = 1;
constexpr ULONG kApsdNoPowerSave = 255;

// Reads byte by byte, so the job's fields need no alignment. The top byte is widened to ULONG
// first, as shifting a promoted int by 24 would overflow for values from 0x80 up.
ULONG rd32(const UCHAR* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<ULONG>(p[3]) << 24); }
USHORT rd16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
void wr32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
void wr16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

// The lockers of the variable-length table and (with `channels`) the channel table.
class ScanTableLock {
 public:
  // Takes the lock at once; callers have to test held(), which is false for a null MIB or a failed
  // acquire. The request is kept as a member because the release is given the same request.
  ScanTableLock(Mib* mib, bool channels) : mib_(mib) {
    request_ = MibLockRequest{};
    request_.varLenTable = mib ? mib->varLenTable : nullptr;
    if (channels) request_.chTable = mib ? mib->chTable : nullptr;
    held_ = mib && imibAquireTblLock(mib, &request_) == NDIS_STATUS_SUCCESS;
  }
  ~ScanTableLock() { Release(); }
  // A copy would release the same lock a second time, so copying is ruled out.
  ScanTableLock(const ScanTableLock&) = delete;
  ScanTableLock& operator=(const ScanTableLock&) = delete;
  bool held() const { return held_; }
  // Clearing held_ makes a second call harmless, which the destructor relies on after an explicit
  // release.
  void Release() {
    if (held_) imibReleaseTblLock(mib_, &request_);
    held_ = false;
  }

 private:
  Mib* mib_;
  MibLockRequest request_;
  bool held_ = false;
};

// The RXON last sent (locker held), or none.
const RxOnParams* rxOnSent(Mib* mib) {
  // A slot that is absent or too short for RxOnParams counts as no RXON. The pointer leads into
  // the table, so it must not be used once the lock is gone.
  MibVarLenOrdinalTable* t = mib->varLenTable;
  if (!t || MIB_VL_RXON_SENT > t->highestSlot || t->slots[MIB_VL_RXON_SENT].length < sizeof(RxOnParams)) return nullptr;
  return static_cast<const RxOnParams*>(mibOrdVarLenTblGet(t, MIB_VL_RXON_SENT));
}

ULONG commandFlags(const ScanReqParams* c) { return rd32(c->scanParameters); }
void setCommandFlags(ScanReqParams* c, ULONG v) { wr32(c->scanParameters, v); }

MscnService* mscnOf(MacService* service) { return reinterpret_cast<MscnService*>(service); }
MibOrdinalTable* ordOf(MscnService* s) { return s->head.mib->ordTable; }

ULONG rxChainOrdinal(ULONG band) { return band == 0 ? MIB_SCAN_RX_CHAIN_24 : MIB_SCAN_RX_CHAIN_52; }
ULONG txChainOrdinal(ULONG band) { return band == 0 ? MIB_SCAN_TX_CHAIN_24 : MIB_SCAN_TX_CHAIN_52; }
ULONG diversityOrdinal(ULONG band) { return band == 0 ? MIB_DIVERSITY_11G : MIB_DIVERSITY_11A; }

// Records {u32 rx chain [2]; u32 tx chain + 1 [2]} of MIB_VL_SCAN_CHAINS (locker held).
void storeScanChains(MscnService* s, ULONG band, ULONG rx, ULONG tx) {
  // For band 1 with receive chains 4 and transmit value 2, record[1] becomes 4 and record[3]
  // becomes 2. A missing or short record is only logged, and the scan goes on.
  auto* record = static_cast<ULONG*>(mibOrdVarLenTblGet(s->head.mib->varLenTable, MIB_VL_SCAN_CHAINS));
  if (!record || s->head.mib->varLenTable->slots[MIB_VL_SCAN_CHAINS].length < kScanChainsLength) {
    BREADCRUMB();
    return;
  }
  record[band] = rx;
  record[2 + band] = tx;
}

// A diversity setting of 1 or 3 fixes the antenna. With other settings an unassociated scan
// alternates: an ordinal of 0 gives A and stores 1, the next scan gives B and stores 2, the one
// after gives A again. While associated, no antenna flag is added.
NDIS_STATUS prvMscanBasicChainSelect(MscnService* s, const ScanJobRequest* job, bool associated, ScanReqParams* c) {
  MibOrdinalTable* o = ordOf(s);
  const ULONG diversity = mibOrdTblGet(o, diversityOrdinal(job->band));
  ULONG flags = commandFlags(c);
  if (diversity == 1) {
    flags |= kFlagsAntennaA;
  } else if (diversity == 3) {
    flags |= kFlagsAntennaB;
  } else if (!associated) {
    const ULONG ordinal = rxChainOrdinal(job->band);
    if (mibOrdTblGet(o, ordinal) == 1) {
      flags |= kFlagsAntennaB;
      mibOrdTblSet(o, ordinal, 2);
    } else {
      flags |= kFlagsAntennaA;
      mibOrdTblSet(o, ordinal, 1);
    }
  }
  setCommandFlags(c, flags);
  storeScanChains(s, job->band, (flags >> 8) & 3, 0);
  c->probeAntenna = 0;
  return NDIS_STATUS_SUCCESS;
}

// The settings do not follow chain order: 2 stands for the third chain (bit 4) and 3 for the
// second (bit 2). Zero means no restriction, and an unknown setting is logged and handled the same
// way.
ULONG diversityChainBit(MscnService* s, ULONG band) {
  switch (mibOrdTblGet(ordOf(s), diversityOrdinal(band))) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 4;
    case 3: return 2;
    default:
      BREADCRUMB();
      return 0;
  }
}

// The connection's receive chains narrow the receive mask (`noiseChains`: the chains the
// chain-noise calibration found good, 0 for none).
void prvmScanGetRlcChainStatus(MscnService* s, ULONG noiseChains, ULONG* rxMask) {
  MibOrdinalTable* o = ordOf(s);
  const ULONG v = mibOrdTblGet(o, MIB_ACTIVE_RX_CHAINS);
  // With bit 0 set, bits 1-3 name the chains, and unless bit 16 is set each must also appear in
  // bits 4-6 or 7-9. For example 0x2F narrows a mask of 7 to 2, while 0x1002F leaves it at 7. With
  // bit 0 clear, bits 1-3 count only if there are neither default nor noise chains.
  if (v & 1) {
    *rxMask &= (v & 0x10000) ? ((v >> 1) & 7) : (((v >> 7) | (v >> 4)) & (v >> 1) & 7);
  } else if (mibOrdTblGet(o, MIB_RLC_DEFAULT_CHAINS) == 0 && noiseChains == 0) {
    *rxMask &= (v >> 1) & 7;
  }
}

// The band's antenna diversity setting restricts each mask holding its chain to that chain.
void prvmScanGetDiversityChainsStatus(MscnService* s, ULONG band, ULONG* rxMask, ULONG* txMask) {
  if (const ULONG only = diversityChainBit(s, band)) {
    // Each mask is tested on its own: for chain bit 2, a receive mask of 7 becomes 2 while a
    // transmit mask of 5 stays 5.
    if (*rxMask & only) *rxMask = only;
    if (*txMask & only) *txMask = only;
  }
}

// The receive chains of the scan: the whole mask, or with rotation the next usable chain
// after the band's last one (remembered). 0; STATUS_UNSUCCESSFUL when none qualifies.
NDIS_STATUS prvmScanSelectRxChains(MscnService* s, const ScanJobRequest* job, ULONG rxMask, ULONG* rxChains) {
  MibOrdinalTable* o = ordOf(s);
  const ULONG band = job->band;
  *rxChains = rxMask;
  if ((s->scanMode & kScanModeRotate) || job->rotate) {
    // Limited to 3 because that is the size of the chain array.
    const ULONG count = mibOrdTblGet(o, MIB_SCAN_RX_CHAINS) > 3 ? 3 : mibOrdTblGet(o, MIB_SCAN_RX_CHAINS);
    const ULONG last = mibOrdTblGet(o, rxChainOrdinal(band));
    bool found = false;
    for (ULONG k = 1; k <= count && !found; k++) {
      // Starts after the last chain and ends on the last one itself, so a lone usable chain is
      // picked again. With count 3 and last 2 the order is 0, 1, 2. A count of 0 skips the loop,
      // so there is no division by zero, and the selection fails.
      const ULONG i = (last + k) % count;
      if (s->chains[i].rxUsable[band] && (rxMask & s->chains[i].chainBit)) {
        *rxChains = s->chains[i].chainBit;
        mibOrdTblSet(o, rxChainOrdinal(band), i);
        found = true;
      }
    }
    if (!found) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// The transmit chain of the probes: the next chain after the band's last one (remembered)
// that is usable, in the mask and allowed, else the next allowed one. 0;
// STATUS_UNSUCCESSFUL when none qualifies.
NDIS_STATUS prvmScanSelectTxChains(MscnService* s, ULONG band, ULONG txMask, ULONG* chosenIndex) {
  MibOrdinalTable* o = ordOf(s);
  // The low byte holds the allowed transmit antennas; 0 means no restriction.
  const ULONG allowed = mibOrdTblGet(o, MIB_VALID_ANTENNAS) & 0xFF;
  // Over every row of the table: a chip with one transmit chain may have it at index 1.
  const ULONG count = s->chainCount;
  const ULONG last = mibOrdTblGet(o, txChainOrdinal(band));
  LONG chosen = -1;
  for (ULONG k = 1; k <= count && chosen < 0; k++) {
    const ULONG i = (last + k) % count;
    const ULONG bit = s->chains[i].chainBit;
    if (s->chains[i].txUsable[band] && (txMask & bit) && (allowed == 0 || (allowed & bit))) chosen = static_cast<LONG>(i);
  }
  // The second pass ignores both the mask and txUsable. With three rows, last 0, mask 1 and
  // allowed 2, the first pass finds nothing and this one picks index 1.
  if (chosen < 0 && allowed != 0) {
    for (ULONG k = 1; k <= count && chosen < 0; k++) {
      const ULONG i = (last + k) % count;
      if (allowed & s->chains[i].chainBit) chosen = static_cast<LONG>(i);
    }
  }
  if (chosen < 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  mibOrdTblSet(o, txChainOrdinal(band), static_cast<ULONG>(chosen));
  *chosenIndex = static_cast<ULONG>(chosen);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvMscanAdvancedChainSelect(MscnService* s, const ScanJobRequest* job, bool, ScanReqParams* c) {
  MibOrdinalTable* o = ordOf(s);
  const ULONG band = job->band;
  const ULONG r = mibOrdTblGet(o, MIB_ADVANCED_RX_CHAINS);
  const ULONG t = mibOrdTblGet(o, MIB_ADVANCED_TX_CHAINS);
  const ULONG n = mibOrdTblGet(o, MIB_CHAIN_NOISE_RX_CHAINS);
  // The chains found by noise calibration win if there are any; otherwise every receive or
  // transmit chain of the two ordinals is taken.
  const ULONG d = n ? n : (r | t);
  const ULONG bandSelection = band == 0 ? (s->chainSelection & 7) : ((s->chainSelection >> 3) & 7);
  ULONG txMask = t & d;
  ULONG rxMask = bandSelection & r & d;
  prvmScanGetRlcChainStatus(s, n, &rxMask);
  prvmScanGetDiversityChainsStatus(s, band, &rxMask, &txMask);
  // The connection and diversity limits may leave nothing, so an empty mask falls back to the
  // chains that were there before those limits, and for receive also before the band selection.
  if (rxMask == 0) rxMask = r & d;
  if (txMask == 0) txMask = t & d;
  // The field names do not match their use here: validChainMask takes the transmit mask,
  // mimoChainMask the receive mask, and singleStreamChainMask the receive chains finally chosen.
  c->validChainMask = static_cast<UCHAR>(txMask);
  c->mimoChainMask = static_cast<UCHAR>(rxMask);

  ULONG rxChains = 0;
  if (prvmScanSelectRxChains(s, job, rxMask, &rxChains) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  c->singleStreamChainMask = static_cast<USHORT>(rxChains);

  ULONG chosen = 0;
  if (prvmScanSelectTxChains(s, band, txMask, &chosen) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  // Stored as index + 1, so 0 stays free for the basic selection, which names no probe chain.
  // Index 1 is sent as 2.
  c->probeAntenna = chosen + 1;
  storeScanChains(s, band, rxChains, c->probeAntenna);
  return NDIS_STATUS_SUCCESS;
}

// The two transmit-power bytes of the channel's power entry, or false.
bool probePower(MscnService* s, ULONG band, UCHAR channel, ULONG index, UCHAR* first, UCHAR* second) {
  MibChannelTable* table = s->head.mib->chTable;
  // Channel and index are checked before the table is touched; band is not, so callers must pass 0
  // or 1. The channel table has to be locked, since the entry is read in place.
  if (!table || channel >= kMibChannelsPerBand || index >= kChInfoPowerEntriesPerChain) return false;
  const UCHAR* info = table->records[band][channel].currentInfo;
  if (!(info[kChInfoFlags] & CHANNEL_FLAG_VALID)) return false;
  const UCHAR* entry = info + kChInfoPowerEntries + index * kChInfoPowerEntryLength;
  *first = entry[0];
  *second = entry[1];
  return true;
}

NDIS_STATUS prvMscnHandleScanReqRsp(PVOID context, const TxReply* reply, PVOID*) {
  auto* s = static_cast<MscnService*>(context);
  if (!s || !reply || !reply->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // A refused, flushed or very short reply is not reported upward; the handler simply returns
  // success.
  if (reply->refused || reply->length < 2 || (reply->packet[1] & kReplyFlushed)) return NDIS_STATUS_SUCCESS;
  UCHAR status[4] = {};
  // A reply of 2 to 7 bytes carries no status, so the zeros remain. As zero is not the accepted
  // value, this too is reported as a failed scan.
  if (reply->length >= 8) RtlCopyMemory(status, reply->packet + 4, sizeof(status));
  if (rd32(status) == kReplyAccepted) return NDIS_STATUS_SUCCESS;
  hmacAlPtIndicateStatus(mmacAlUpperFlowProcessor(s->head.fp), MMAC_STATUS_SCAN_REQUEST_FAILED, status, sizeof(status));
  return NDIS_STATUS_SUCCESS;
}

OidEventRequest* requestOf(MacEvent* event) {
  // The size is checked before the cast, so a short event yields null instead of a request read
  // past its end.
  if (!event || !event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  return static_cast<OidEventRequest*>(event->data);
}

NDIS_STATUS mscnHandleEvInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MscnService* s = mscnOf(service);
  Mib* mib = service->fp->mib;
  if (!mib || !mib->ordTable || !mib->regIntTable || !mib->varLenTable) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  service->mib = mib;
  service->ordTable = mib->ordTable;
  service->varLenTable = mib->varLenTable;
  service->regIntTable = mib->regIntTable;
  service->chTable = mib->chTable;
  const UCHAR zeros[kScanChainsLength] = {};
  // storeScanChains writes only into a record that exists and has this full length, so it is
  // created here. A failure is logged and does not stop init.
  if (mibOrdVarLenTblSetLocked(mib, MIB_VL_SCAN_CHAINS, sizeof(zeros), zeros) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  s->filterMode = mibRegTblGet(mib->regIntTable, kRegScanFilterMode);
  s->scanMode = mibRegTblGet(mib->regIntTable, kRegScanMode);
  MibOrdinalTable* o = mib->ordTable;
  const ULONG valid = mibOrdTblGet(o, MIB_VALID_ANTENNAS);
  const ULONG rxValid = (valid >> 8) & 0xFF;
  const ULONG selection = mibRegTblGet(mib->regIntTable, kRegScanChainSelection);
  // The second byte of the valid antennas limits both halves. A selection of 0x3F with receive
  // antennas 3 becomes 0x1B, which is 3 for each band.
  s->chainSelection = (selection & 7 & rxValid) | (((selection >> 3) & 7 & rxValid) << 3);
  // The old value is kept because the ordinal is about to be narrowed by the 2.4 GHz selection,
  // while the 5 GHz column below is worked out from the unnarrowed one.
  const ULONG oldRx = mibOrdTblGet(o, MIB_ADVANCED_RX_CHAINS);
  const ULONG oldTx = mibOrdTblGet(o, MIB_ADVANCED_TX_CHAINS);
  const ULONG newRx = oldRx & (s->chainSelection & 7);
  mibOrdTblSet(o, MIB_ADVANCED_RX_CHAINS, newRx);
  mibOrdTblSet(o, MIB_ADVANCED_TX_CHAINS, oldTx & (valid & 0xFF));
  const ULONG rxCount = mibOrdTblGet(o, MIB_SCAN_RX_CHAINS), txCount = mibOrdTblGet(o, MIB_SCAN_TX_CHAINS);
  // The table covers the larger of the two counts, so either rotation finds its rows; the limit of
  // 3 is the array's size.
  ULONG count = rxCount > txCount ? rxCount : txCount;
  if (count > 3) count = 3;
  RtlZeroMemory(s->chains, sizeof(s->chains));
  s->chainCount = count;
  for (ULONG i = 0; i < count; i++) {
    ScanChainEntry& e = s->chains[i];
    e.rxUsable[0] = static_cast<USHORT>((newRx >> i) & 1);
    e.rxUsable[1] = static_cast<USHORT>(((oldRx & ((s->chainSelection >> 3) & 7)) >> i) & 1);
    e.txUsable[0] = e.txUsable[1] = static_cast<USHORT>((oldTx >> i) & 1);
    e.chainBit = 1u << i;
    e.letter = static_cast<UCHAR>(65 + i);
  }
  s->selectChains = mibOrdTblGet(o, MIB_MAC_TYPE) == 0 ? prvMscanBasicChainSelect : prvMscanAdvancedChainSelect;
  return NDIS_STATUS_SUCCESS;
}

// Set-up and reset complete: the service has nothing to prepare and answers at once.
NDIS_STATUS answerSetup(FlowContext* flow) {
  if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mscnHandleEvSetup(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return answerSetup(flow);
}

NDIS_STATUS mscnHandleEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return answerSetup(flow);
}

NDIS_STATUS mscnHandleEvResume(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // Unlike set-up, a failed post is only logged here and the resume still succeeds.
  if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mscnHandleEvOidScanAbort(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // The abort has no payload and no callback. It leaves MIB_SCAN_IDLE and the APSD state alone;
  // mscnHandleEvOidScanComplete sets those.
  HostCommand command{HOST_CMD_SCAN_ABORT, 0, nullptr, nullptr, flow};
  if (mmacAlSendCommandEx(service->fp, &command, nullptr, nullptr, nullptr) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mscnHandleEvOidScanComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  Mib* mib = service->mib;
  HostCommand apsd{};
  {
    // Held while the APSD command is built, because that step reads the RXON inside the table. The
    // block ends before the send.
    ScanTableLock hold(mib, false);
    const RxOnParams* rxon = hold.held() ? rxOnSent(mib) : nullptr;
    if (!rxon) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    mibOrdTblSet(mib->ordTable, MIB_SCAN_IDLE, 1);
    if (mUtilGetApsdCmdEx(service, flow, rxon, 1, &apsd) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  // The command starts out zeroed, so a null payload means that none was built and there is
  // nothing to send.
  if (apsd.payload && mmacAlSendCommandEx(service->fp, &apsd, nullptr, nullptr, nullptr) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mscnHandleEvOidScanReq(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MscnService* s = mscnOf(service);
  OidEventRequest* r = requestOf(event);
  if (!r || !r->buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  Mib* mib = service->mib;
  MibHostCmdTable* commands = mib ? mib->hostCmdTable : nullptr;
  // The table entry supplies the command's fixed length, which the parser needs to work out the
  // total and check it against the slot.
  const MhiffCommandEntry* entry = commands ? mibMhiffTblGetEntry(commands, ScanReqCommand, kMhiffRowCommand) : nullptr;
  if (!entry) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ScanJobRequest job{};
  NDIS_STATUS status = mscnParseScanJob(static_cast<const UCHAR*>(r->buffer), r->bufferLength, entry->fixedLength, &job);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  auto* channels = static_cast<UCHAR*>(cfAllocate(flow, kChannelBufferLength));
  auto* probe = static_cast<UCHAR*>(cfAllocate(flow, job.probeLength));
  auto* command = static_cast<ScanReqParams*>(cfAllocate(flow, sizeof(ScanReqParams)));
  auto* apsd = static_cast<ULONG*>(cfAllocate(flow, kMmacApsdBytes));
  // The APSD buffer is left out of this test on purpose: without it the scan still runs, and the
  // gap is logged further down.
  if (!channels || !probe || !command) {
    BREADCRUMB();
    return WDRV_STATUS_NO_MEMORY;
  }
  RtlZeroMemory(command, sizeof(*command));
  RtlCopyMemory(probe, job.probe, job.probeLength);
  command->firstScanWord = static_cast<USHORT>(job.total);
  command->scanByte = static_cast<UCHAR>(job.included);
  command->scanWords[0] = 5;
  command->scanWords[1] = 1;
  command->scanWords[2] = job.band != 0 ? job.band5Word : 0;
  command->scanDoubleWords[0] = job.scaledWord;
  command->scanDoubleWords[1] = job.copiedWord;
  // Each element takes 34 bytes: id 0, the length, and up to 32 bytes of SSID, so the third starts
  // at offset 68. The parser has limited both count and lengths, and unused slots keep their
  // zeros.
  for (ULONG i = 0; i < job.ssidCount; i++) {
    const UCHAR* from = job.ssids + i * kScanJobSsidEntry;
    UCHAR* element = command->channelList + i * kScanSsidElement;
    const ULONG length = rd32(from);
    element[0] = 0;
    element[1] = static_cast<UCHAR>(length);
    RtlCopyMemory(element + 2, from + 4, length);
  }
  command->probeFrame = probe;
  command->probeFrameLength = job.probeLength;
  {
    // The channel table is locked as well, because probePower reads it in the loop below.
    ScanTableLock hold(mib, true);
    const RxOnParams* rxon = hold.held() ? rxOnSent(mib) : nullptr;
    if (!rxon) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    const bool band24 = job.band == 0;
    // Probes on 5 GHz always use the OFDM rate; on 2.4 GHz they do so only if the RXON last sent
    // has the flag. The same choice picks the ordinal for the power index.
    const bool ofdmProbe = !band24 || (rxon->flags & kRxOnFlagOfdmProbe);
    // Must come before the chain selection, since the basic selector adds its antenna bits to the
    // flags already present.
    setCommandFlags(command, band24 ? kFlags24 : 0);
    wr32(command->scanParameters + 4, s->filterMode == 1 ? kRxFilter | 1 : kRxFilter);
    status = s->selectChains(s, &job, (rxon->filterFlags & kRxOnFilterAssociated) != 0, command);
    if (status != NDIS_STATUS_SUCCESS) return status;
    TxCommandParams& tx = command->probe;
    tx.frameLength = job.probeLength;
    tx.txFlags = kProbeTxFlags;
    utilGetBCastByInterface(0, mib->ordTable, &tx.stationIndex);
    tx.timeLimit = 0xFFFFFFFF;
    tx.rateWord = ofdmProbe ? kRateOfdm6 : kRateCck1;
    const ULONG powerIndex = mibOrdTblGet(mib->ordTable, ofdmProbe ? MIB_MEASURE_CMD_MODE : MIB_MEASURE_CMD_FLAGS);
    ULONG written = 0;
    for (ULONG i = 0; i < job.channelCount; i++) {
      const UCHAR* from = job.channels + i * kScanJobChannelEntry;
      // This is the same test the parser used to count included entries, so the number written
      // matches job.included and the channel bytes match the total length. At most 32 records of
      // 12 bytes are written, 384 of the buffer's 4096.
      if (from[9] != 1) continue;
      UCHAR* out = channels + written * kScanChannelRecord;
      UCHAR first = 0, second = 0;
      // A channel without power data is logged but not dropped, which would upset the length
      // already stored. It goes out with 3 in byte 6 and 0 in byte 7.
      if (!probePower(s, band24 ? 0 : 1, from[0], powerIndex, &first, &second)) BREADCRUMB();
      wr32(out, rd32(from + 4));
      wr16(out + 4, from[0]);
      out[6] = static_cast<UCHAR>(first | 3);
      out[7] = second;
      wr16(out + 8, rd16(from + 10));
      wr16(out + 10, rd16(from + 12));
      written++;
    }
    command->extraBytes = channels;
    command->extraLength = static_cast<USHORT>(written * kScanChannelRecord);
    // Cleared last in the block, so a missing RXON or a failed chain selection returns with the
    // ordinal unchanged.
    mibOrdTblSet(mib->ordTable, MIB_SCAN_IDLE, 0);
  }
  if (apsd) {
    RtlZeroMemory(apsd, kMmacApsdBytes);
    apsd[3] = kApsdNoPowerSave;
    HostCommand off{HOST_CMD_APSD, static_cast<USHORT>(kMmacApsdBytes), apsd, nullptr, flow};
    // Sent before the scan command; its result is not checked, so a failure here does not hold the
    // scan back.
    mmacAlSendCommandEx(service->fp, &off, nullptr, nullptr, nullptr);
  } else {
    BREADCRUMB();
  }
  // The generic record goes up with its own size: its probe and channels are pointers.
  hmacAlPtIndicateStatus(mmacAlUpperFlowProcessor(service->fp), ADL_SV_STATUS_SCAN_REQ, command, sizeof(*command));
  HostCommand scan{ScanReqCommand, static_cast<USHORT>(job.total), command, nullptr, flow};
  if (mmacAlSendCommandEx(service->fp, &scan, nullptr, s, prvMscnHandleScanReqRsp) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

const Subscription kSubscriptions[] = {
    {MMAC_EV_INIT, mscnHandleEvInit},
    {MMAC_EV_SETUP, mscnHandleEvSetup},
    {MMAC_EV_RESET_COMPLETE, mscnHandleEvResetComplete},
    {MMAC_EV_RESUME, mscnHandleEvResume},
    {MMAC_EV_SCAN_REQUEST, mscnHandleEvOidScanReq},
    {MMAC_EV_SCAN_ABORT, mscnHandleEvOidScanAbort},
    {MMAC_EV_SCAN_JOB_RESET, mscnHandleEvOidScanComplete},
};

NDIS_STATUS mscnFree(MacService* service) {
  if (!service) return STATUS_UNSUCCESSFUL;
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

// Subscribes the service's handlers. 0; STATUS_UNSUCCESSFUL when a subscription fails.
NDIS_STATUS mscnInit(MscnService* s) {
  for (const Subscription& row : kSubscriptions) {
    if (emRegisterHandlerForEvent(s->head.fp->eventManager, row.eventId, s->head.serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mscnParseScanJob(const UCHAR* job, ULONG length, ULONG fixedLength, ScanJobRequest* out) {
  if (!job || !out) return WDRV_STATUS_BAD_ARGUMENT;
  *out = ScanJobRequest{};
  // Everything up to the probe must be present, which makes the fixed offsets below readable and
  // keeps the later length - kScanJobProbe from wrapping.
  if (length < kScanJobProbe) return NDIS_STATUS_INVALID_DATA;
  out->band = rd32(job + kScanJobBand) == 0 ? 0 : 1;
  out->copiedWord = rd32(job + kScanJobCopiedWord);
  out->scaledWord = rd32(job + kScanJobScaledWord) * 1024;
  out->band5Word = rd16(job + kScanJobBand5Word);
  out->rotate = rd32(job + kScanJobRotate);
  out->channelCount = job[kScanJobChannelCount];
  // The limit is (532 - 20) / 16 = 32 entries; a larger count would read into the SSID area.
  if (out->channelCount > kScanJobMaxChannels) return NDIS_STATUS_INVALID_DATA;
  out->channels = job + kScanJobChannels;
  for (ULONG i = 0; i < out->channelCount; i++) out->included += out->channels[i * kScanJobChannelEntry + 9] == 1;
  const ULONG ssids = job[kScanJobSsidCount];
  // Surplus SSIDs are dropped rather than refused, unlike surplus channels. Twenty entries end at
  // 536 + 20 * 36 = 1256, before the scaled word.
  out->ssidCount = ssids > kScanSsidSlots ? kScanSsidSlots : ssids;
  out->ssids = job + kScanJobSsids;
  static_assert(kScanJobSsids + kScanSsidSlots * kScanJobSsidEntry <= kScanJobScaledWord);
  for (ULONG i = 0; i < out->ssidCount; i++)
    if (rd32(out->ssids + i * kScanJobSsidEntry) > 32) return NDIS_STATUS_INVALID_DATA;
  out->probeLength = rd16(job + kScanJobProbeLength);
  if (out->probeLength == 0) return STATUS_UNSUCCESSFUL;
  if (out->probeLength > length - kScanJobProbe) return NDIS_STATUS_INVALID_DATA;
  out->probe = job + kScanJobProbe;
  // A 100-byte probe and 11 included channels add 100 + 12 * 11 = 232 bytes to the fixed length.
  // Channels that are not included take no room.
  out->total = fixedLength + out->probeLength + kScanChannelRecord * out->included;
  if (out->total > kScanCommandSlot) return NDIS_STATUS_INVALID_DATA;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mscnAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MscnService* s = nullptr;
  for (int attempt = 0; attempt < 7 && !s; attempt++)
    s = static_cast<MscnService*>(OsAllocateZeroedMemory(sizeof(MscnService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = mscnFree;
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  // Gives the pointer a valid target from the start; the init event replaces it with the selector
  // for the MAC type.
  s->selectChains = prvMscanAdvancedChainSelect;
  if (mscnInit(s) != NDIS_STATUS_SUCCESS) {
    mscnFree(&s->head);
    return STATUS_UNSUCCESSFUL;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
