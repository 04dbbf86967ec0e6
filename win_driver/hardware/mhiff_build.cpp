// Builders: generic host-command records -> the wire form of each chip generation. They
// are pure copy-and-pack routines; the destination is the sender's zero-filled buffer of
// at least the fixed length (plus the appended bytes of the variable-length commands).
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/mhiff_wire.h"

namespace {

// Turns generic command records into the byte layouts that the three chip generations take. The
// builders share one source, destination and length signature; each checks its pointers, traces an
// unexpected length and then fills its own fixed size, whatever length was passed. The transmit
// packers are reused inside the beacon, measurement and scan commands, so a change to one of them
// reaches all of these. Beacon and scan commands also append bytes behind the fixed part, and the
// sender has to size its buffer with the two appended-length functions beforehand. No state is
// kept between calls.
bool IsOfdmCode(ULONG code) { return (code & 0xF0) == 0 && (code & 1) != 0; }

// Sets fields one by one without clearing first, so wire bytes that no line here sets keep what
// the sender's zero-filled buffer held. PackTolvarTx, in contrast, clears its own part.
void PackBriselTx(const TxCommandParams* g, BriselTxWire* w) {
  w->frameLength = g->frameLength;
  w->nextFragmentLength = g->nextFragmentLength;
  w->txFlags = g->txFlags;
  // This form has one byte for the rate, so whatever lies outside the code mask is dropped. The
  // code alone then tells the modulation: 13 is OFDM, 10 is CCK.
  w->rate = static_cast<UCHAR>(g->rateWord & kRateCodeMask);
  w->stationIndex = g->stationIndex;
  w->tid = g->tid;
  w->securityControl = g->securityControl;
  memcpy(w->keyMaterial, g->keyMaterial, sizeof(w->keyMaterial));
  w->nextFragment = static_cast<ULONG>(g->nextFragmentFlags) | (static_cast<ULONG>(g->nextFragmentWord) << 8) |
                    (static_cast<ULONG>(g->briselExtraByte) << 16) |
                    (static_cast<ULONG>(g->nextFragmentControl & 7) << 24);
  w->timeLimit = g->timeLimit;
  w->ofdmRateMask = g->ofdmRateMask;
  w->cckRateMask = g->cckRateMask;
  w->firstRetryLimit = g->firstRetryLimit;
  w->secondRetryLimit = g->secondRetryLimit;
  w->frameClass = g->frameClass;
  w->furtherWord = g->furtherWord;
}

void PackTolvarTx(const TxCommandParams* g, TolvarTxWire* w) {
  // The clear covers the transmit part alone, so an enclosing command keeps the fields it wrote
  // around it. It also means that flags added to this part must be set after packing.
  memset(w, 0, sizeof(*w));
  w->frameLength = g->frameLength;
  w->nextFragmentLength = g->nextFragmentLength;
  w->txFlags = g->txFlags;
  // Work on a local copy, as the source record is const and may be packed again. Without the HT
  // bit, code 13 (0x0D) counts as OFDM and stays as it is, while 10 (0x0A) is even and 55 (0x37)
  // has a high nibble, so both gain the CCK bit.
  ULONG rate = g->rateWord;
  // The microcode tells CCK from OFDM by bit 9; the generic word marks only HT.
  if ((rate & kRateHt) == 0 && !IsOfdmCode(rate & kRateCodeMask)) rate |= kRateCck;
  w->rateWord = rate;
  w->stationIndex = g->stationIndex;
  w->securityControl = g->securityControl;
  w->rateIndex = g->rateIndex;
  memcpy(w->keyMaterial, g->keyMaterial, sizeof(w->keyMaterial));
  // Three sources share 16 bits: the control value takes bits 0 to 2, the flags keep bits 3 to 7,
  // and the low byte of the word fills bits 8 to 15. Flags 0xAF, control 5 and word 0x1234 give
  // 0x34AD.
  w->nextFragment = static_cast<USHORT>(((g->nextFragmentFlags & 0xF8) | (g->nextFragmentControl & 7)) |
                                        ((g->nextFragmentWord & 0xFF) << 8));
  w->timeLimit = g->timeLimit;
  w->firstRetryLimit = g->firstRetryLimit;
  w->secondRetryLimit = g->secondRetryLimit;
  w->tid = g->tid;
  w->frameClass = g->frameClass;
  w->furtherWord = g->furtherWord;
}

// Guard that runs ahead of the copying in the builders. It leaves a trace on a null pointer, and
// the caller turns false into WDRV_STATUS_BAD_ARGUMENT with the destination untouched.
bool ArgumentsPresent(const void* source, const void* destination) {
  if (source == nullptr || destination == nullptr) {
    BREADCRUMB();
    return false;
  }
  return true;
}

// A wrong length is traced and not refused: the builders go on and write their full fixed size, so
// the destination must hold that size even when the length says less.
void NoteLength(USHORT length, USHORT expected) {
  if (length != expected) BREADCRUMB();
}

// For commands whose generic record already has the wire layout. It copies `size` bytes and not
// `length`, so both buffers must hold `size` bytes.
NDIS_STATUS CopyWhole(const void* source, void* destination, USHORT length, USHORT size) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  NoteLength(length, size);
  memcpy(destination, source, size);
  return NDIS_STATUS_SUCCESS;
}

// Shared by Brisel and Tolvar, which take the same fields but differ in command length. Both are
// written through the Brisel structure, so `size` must be at least as large as that structure.
NDIS_STATUS BuildAddStaOld(const void* source, void* destination, USHORT length, USHORT size) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  NoteLength(length, size);
  const auto* g = static_cast<const AddStaParams*>(source);
  // Clears the whole command, so that bytes past the last field set below go out as zero.
  memset(destination, 0, size);
  auto* w = static_cast<BriselAddStaWire*>(destination);
  w->mode = g->mode;
  // Takes a raw block that starts at byte 4 of the generic record. This ties the record's layout
  // to the wire form: moving a member near its start would change what is sent without a compile
  // error.
  memcpy(w->bytes4, reinterpret_cast<const UCHAR*>(g) + 4, sizeof(w->bytes4));
  w->stationFlags = g->stationFlags;
  w->flagsMask = g->flagsMask;
  w->word80 = g->word80;
  w->initialRate = g->initialRate;
  w->byte84 = g->byte84;
  w->byte85 = g->byte85;
  w->word86 = g->word86;
  return NDIS_STATUS_SUCCESS;
}

// The pointer to member selects which of the record's power tables is sent. Its array length is
// part of the type, so a table that does not match TableLength fails to compile. The destination
// is not cleared here.
template <ULONG TableLength>
NDIS_STATUS BuildChanSwitch(const void* source, void* destination, USHORT length,
                            const UCHAR (ChanSwitchParams::*table)[TableLength]) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  using Wire = ChanSwitchWire<TableLength>;
  NoteLength(length, sizeof(Wire));
  const auto* g = static_cast<const ChanSwitchParams*>(source);
  auto* w = static_cast<Wire*>(destination);
  w->band24 = g->band24;
  w->radar = g->radar;
  w->channel = g->channel;
  w->rxOnFlags = g->rxOnFlags;
  w->filterFlags = g->filterFlags;
  w->switchTime = g->switchTime;
  memcpy(w->powerTable, g->*table, TableLength);
  return NDIS_STATUS_SUCCESS;
}

// The packer is a template argument typed on TxWire, so a packer for another generation's transmit
// form does not compile. The head and the trailing block are the same for both forms.
template <typename TxWire, void (*PackTx)(const TxCommandParams*, TxWire*)>
NDIS_STATUS BuildMeasure(const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  using Wire = MeasureWire<TxWire>;
  NoteLength(length, sizeof(Wire));
  const auto* g = static_cast<const MeasureParams*>(source);
  auto* w = static_cast<Wire*>(destination);
  // Has to come before the first field is written; it also zeroes the gaps between the head's
  // members.
  memset(w, 0, sizeof(*w));
  w->head.word0 = g->word0;
  w->head.byte2 = g->byte2;
  w->head.byte3 = g->byte3;
  w->head.byte4 = g->byte4;
  w->head.byte5 = g->byte5;
  w->head.word6 = g->word6;
  w->head.dword8 = g->dword8;
  w->head.dword12 = g->dword12;
  w->head.dword16 = g->dword16;
  w->head.dword20 = g->dword20;
  w->head.word24 = g->word24;
  memcpy(w->head.block28, g->block28, sizeof(w->head.block28));
  // The Tolvar packer clears `w->tx` once more, which does not touch the head filled above.
  PackTx(&g->tx, &w->tx);
  memcpy(w->block200, g->block200, sizeof(w->block200));
  return NDIS_STATUS_SUCCESS;
}

// Tolvar and Calvex use the same transmit form, so the wire type cannot tell them apart. This
// value carries the difference in antenna choice and leaves out the chain word for Brisel.
enum class ScanKind { Brisel, Tolvar, Calvex };

// Antenna values without a case of their own fall back to antenna A: 4 gives C on Calvex but A on
// Tolvar. Brisel gets no bit, as its packer keeps only the rate code.
ULONG ProbeAntennaBit(ScanKind kind, ULONG probeAntenna) {
  switch (kind) {
    case ScanKind::Brisel:
      return 0;
    case ScanKind::Tolvar:
      return probeAntenna == 2 ? kRateAntennaB : kRateAntennaA;
    case ScanKind::Calvex:
      if (probeAntenna == 2) return kRateAntennaB;
      return probeAntenna == 4 ? kRateAntennaC : kRateAntennaA;
  }
  return 0;
}

// Builds the fixed part and then appends the probe frame and the extra bytes. The destination must
// hold sizeof(Wire) plus the result of mhiffScanReqAppendedLength for the same record.
template <typename TxWire, void (*PackTx)(const TxCommandParams*, TxWire*)>
NDIS_STATUS BuildScan(const void* source, void* destination, USHORT length, ScanKind kind) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  using Wire = ScanReqWire<TxWire>;
  NoteLength(length, sizeof(Wire));
  const auto* g = static_cast<const ScanReqParams*>(source);
  auto* w = static_cast<Wire*>(destination);
  // Clears the fixed part only; the appended bytes behind it are not touched. For Brisel this is
  // what leaves rxChainWord zero.
  memset(w, 0, sizeof(*w));
  w->head.firstScanWord = g->firstScanWord;
  w->head.scanByte = g->scanByte;
  memcpy(w->head.scanWords, g->scanWords, sizeof(w->head.scanWords));
  if (kind != ScanKind::Brisel) {
    // Bit 0 selects explicit masks, followed by the chains that may receive, the single-stream
    // chains and the MIMO chains. MIMO chains are merged into the first mask because a MIMO chain
    // must also be allowed to receive. Valid 3, single 1 and MIMO 3 give 1 + 6 + 16 + 384 = 0x197.
    ULONG chains = 1u | (((g->validChainMask | g->mimoChainMask) & 7u) << 1) |
                   (static_cast<ULONG>(g->singleStreamChainMask) << 4) | ((g->mimoChainMask & 7u) << 7);
    w->head.rxChainWord = static_cast<USHORT>(chains);
  }
  memcpy(w->head.scanDoubleWords, g->scanDoubleWords, sizeof(w->head.scanDoubleWords));
  memcpy(w->head.scanParameters, g->scanParameters, sizeof(w->head.scanParameters));
  // The antenna bit goes into a copy: the caller's record may be sent again with another
  // probe antenna.
  TxCommandParams probe = g->probe;
  // Must happen before PackTx, which copies the rate word into the wire form.
  probe.rateWord |= ProbeAntennaBit(kind, g->probeAntenna);
  PackTx(&probe, &w->probe);
  memcpy(w->channelList, g->channelList, sizeof(w->channelList));
  // The appended parts follow one another without padding. With a 40-byte probe frame and 12 extra
  // bytes the extras start at offset 40 of the tail; without a probe frame they start at offset 0.
  UCHAR* tail = static_cast<UCHAR*>(destination) + sizeof(Wire);
  // The null tests match those in mhiffScanReqAppendedLength. Change both together, or the bytes
  // written no longer agree with the size the sender reserved.
  if (g->probeFrame != nullptr && g->probeFrameLength != 0) {
    memcpy(tail, g->probeFrame, g->probeFrameLength);
    tail += g->probeFrameLength;
  }
  if (g->extraBytes != nullptr && g->extraLength != 0) memcpy(tail, g->extraBytes, g->extraLength);
  return NDIS_STATUS_SUCCESS;
}

// Cuts an overlong frame to the maximum and leaves a trace; it does not fail. The length query and
// the copy both come through here, so the reserved size and the copied size agree.
ULONG BeaconFrameBytes(const TxBeaconParams* g) {
  if (g->frameLength > kMaxBeaconFrameLength) {
    BREADCRUMB();
    return kMaxBeaconFrameLength;
  }
  return g->frameLength;
}

}  // namespace

// Number of bytes to reserve behind the fixed beacon command; 0 without a record.
ULONG mhiffTxBeaconAppendedLength(const TxBeaconParams* params) {
  return params == nullptr ? 0 : BeaconFrameBytes(params);
}

// A length whose pointer is null counts as nothing, because BuildScan skips that part too.
ULONG mhiffScanReqAppendedLength(const ScanReqParams* params) {
  if (params == nullptr) return 0;
  ULONG bytes = 0;
  if (params->probeFrame != nullptr) bytes += params->probeFrameLength;
  if (params->extraBytes != nullptr) bytes += params->extraLength;
  return bytes;
}

// ---- RXON --------------------------------------------------------------------------------

NDIS_STATUS mhiffBuildBriselRxOnCommand(const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  // Only a shorter length is traced here, whereas the other builders trace any difference.
  if (length < kBriselRxOnLength) BREADCRUMB();
  // The Brisel form is the leading part of the generic record, so a prefix copy is enough.
  memcpy(destination, source, kBriselRxOnLength);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mhiffBuildCalvexRxOnCommand(const void* source, void* destination, USHORT length) {
  return CopyWhole(source, destination, length, kCalvexRxOnLength);
}

NDIS_STATUS mhiffBuildBriselRxOnAssocCommand(const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  NoteLength(length, kBriselRxOnAssocLength);
  const auto* g = static_cast<const RxOnAssocParams*>(source);
  auto* w = static_cast<BriselRxOnAssocWire*>(destination);
  w->flags = g->flags;
  w->filterFlags = g->filterFlags;
  // Raw copy from byte 8 of the generic record, which therefore has to keep its layout from there
  // on.
  memcpy(w->calvexBytes8, reinterpret_cast<const UCHAR*>(g) + 8, sizeof(w->calvexBytes8));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mhiffBuildTolvarRxOnAssocCommand(const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  NoteLength(length, kTolvarRxOnAssocLength);
  const auto* g = static_cast<const RxOnAssocParams*>(source);
  auto* w = static_cast<TolvarRxOnAssocWire*>(destination);
  w->flags = g->flags;
  w->filterFlags = g->filterFlags;
  w->ofdmBasicRates = g->ofdmBasicRates;
  w->cckBasicRates = g->cckBasicRates;
  w->htSingleStreamBasicMcs = g->htSingleStreamBasicMcs;
  w->htDualStreamBasicMcs = g->htDualStreamBasicMcs;
  w->rxChainWord = g->rxChainWord;
  // Written explicitly, so this word is zero whatever the buffer held.
  w->zero = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mhiffBuildCalvexRxOnAssocCommand(const void* source, void* destination, USHORT length) {
  return CopyWhole(source, destination, length, kCalvexRxOnAssocLength);
}

// ---- Stations ------------------------------------------------------------------------------

NDIS_STATUS mhiffBuildBriselAddStaCommand(const void* source, void* destination, USHORT length) {
  return BuildAddStaOld(source, destination, length, kBriselAddStaLength);
}

NDIS_STATUS mhiffBuildTolvarAddStaCommand(const void* source, void* destination, USHORT length) {
  return BuildAddStaOld(source, destination, length, kTolvarAddStaLength);
}

NDIS_STATUS mhiffBuildCalvexAddStaCommand(const void* source, void* destination, USHORT length) {
  return CopyWhole(source, destination, length, kCalvexAddStaLength);
}

// ---- Transmit ------------------------------------------------------------------------------

NDIS_STATUS mhiffBuildBriselTxCommand(const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  NoteLength(length, kBriselTxLength);
  PackBriselTx(static_cast<const TxCommandParams*>(source), static_cast<BriselTxWire*>(destination));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mhiffBuildTolvarTxCommand(const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  NoteLength(length, kTolvarTxLength);
  PackTolvarTx(static_cast<const TxCommandParams*>(source), static_cast<TolvarTxWire*>(destination));
  return NDIS_STATUS_SUCCESS;
}

// Calvex takes the Tolvar transmit form unchanged; the two differ in the rules their checkers
// apply.
NDIS_STATUS mhiffBuildCalvexTxCommand(const void* source, void* destination, USHORT length) {
  return mhiffBuildTolvarTxCommand(source, destination, length);
}

NDIS_STATUS mhiffBuildBriselTxBeaconCommand(const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  NoteLength(length, kBriselTxBeaconLength);
  const auto* g = static_cast<const TxBeaconParams*>(source);
  auto* w = static_cast<BriselTxBeaconWire*>(destination);
  PackBriselTx(&g->tx, &w->tx);
  w->beaconWord = g->beaconWord;
  w->beaconByte = g->beaconByte;
  // The frame follows the fixed part directly. The buffer needs mhiffTxBeaconAppendedLength more
  // bytes than the fixed length.
  memcpy(static_cast<UCHAR*>(destination) + kBriselTxBeaconLength, g->frame, BeaconFrameBytes(g));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mhiffBuildTolvarTxBeaconCommand(const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  NoteLength(length, kTolvarTxBeaconLength);
  const auto* g = static_cast<const TxBeaconParams*>(source);
  auto* w = static_cast<TolvarTxBeaconWire*>(destination);
  PackTolvarTx(&g->tx, &w->tx);
  // Must follow PackTolvarTx, which clears the transmit part and overwrites its flags. The caller
  // need not set the beacon flag in the generic record.
  w->tx.txFlags |= kTxFlagBeacon;
  w->beaconWord = g->beaconWord;
  w->beaconByte = g->beaconByte;
  memcpy(static_cast<UCHAR*>(destination) + kTolvarTxBeaconLength, g->frame, BeaconFrameBytes(g));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mhiffBuildCalvexTxBeaconCommand(const void* source, void* destination, USHORT length) {
  return mhiffBuildTolvarTxBeaconCommand(source, destination, length);
}

// ---- Link quality ----------------------------------------------------------------------------

NDIS_STATUS mhiffBuildTolvarLinkQualityCommand(const void* source, void* destination, USHORT length) {
  if (!ArgumentsPresent(source, destination)) return WDRV_STATUS_BAD_ARGUMENT;
  NoteLength(length, kLinkQualityLength);
  const auto* g = static_cast<const LinkQualityParams*>(source);
  // Source and destination share one structure, yet only chosen members are copied, whereas the
  // Calvex builder sends the record whole.
  auto* w = static_cast<LinkQualityParams*>(destination);
  // Byte 1 and the tail stay as the sender's zero-filled buffer has them.
  w->stationIndex = g->stationIndex;
  w->word2 = g->word2;
  memcpy(w->parameters, g->parameters, sizeof(w->parameters));
  memcpy(w->rateWords, g->rateWords, sizeof(w->rateWords));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mhiffBuildCalvexLinkQualityCommand(const void* source, void* destination, USHORT length) {
  return CopyWhole(source, destination, length, kLinkQualityLength);
}

// ---- Channel switch, measurement, scan -----------------------------------------------------------

NDIS_STATUS mhiffBuildBriselChanSwitchCommand(const void* source, void* destination, USHORT length) {
  return BuildChanSwitch<48>(source, destination, length, &ChanSwitchParams::briselPowerTable);
}

NDIS_STATUS mhiffBuildTolvarChanSwitchCommand(const void* source, void* destination, USHORT length) {
  return BuildChanSwitch<132>(source, destination, length, &ChanSwitchParams::tolvarPowerTable);
}

NDIS_STATUS mhiffBuildCalvexChanSwitchCommand(const void* source, void* destination, USHORT length) {
  return BuildChanSwitch<208>(source, destination, length, &ChanSwitchParams::calvexPowerTable);
}

NDIS_STATUS mhiffBuildBriselMeasureCommand(const void* source, void* destination, USHORT length) {
  return BuildMeasure<BriselTxWire, PackBriselTx>(source, destination, length);
}

NDIS_STATUS mhiffBuildTolvarMeasureCommand(const void* source, void* destination, USHORT length) {
  return BuildMeasure<TolvarTxWire, PackTolvarTx>(source, destination, length);
}

NDIS_STATUS mhiffBuildBriselScanReqCommand(const void* source, void* destination, USHORT length) {
  return BuildScan<BriselTxWire, PackBriselTx>(source, destination, length, ScanKind::Brisel);
}

NDIS_STATUS mhiffBuildTolvarScanReqCommand(const void* source, void* destination, USHORT length) {
  return BuildScan<TolvarTxWire, PackTolvarTx>(source, destination, length, ScanKind::Tolvar);
}

// Uses the Tolvar wire form and packer; ScanKind::Calvex is what makes antenna C available for the
// probe.
NDIS_STATUS mhiffBuildCalvexScanReqCommand(const void* source, void* destination, USHORT length) {
  return BuildScan<TolvarTxWire, PackTolvarTx>(source, destination, length, ScanKind::Calvex);
}
