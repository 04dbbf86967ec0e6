// The OIDs the upper system service answers itself: the generic counters and the
// supported list, power, the legacy RSSI and test OIDs, the private feature, RSSI, band
// and statistics records, the sniffer switch and the native operation mode.
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hsys_internal.h"

namespace {

// Answers the queries and sets that the upper system service handles itself, drawing on the upper
// MIB, the BSS table and the lower MAC. The main handler checks and zeroes the request's counts,
// then routes by request kind and OID. Small answers are built in a local record and copied out
// once they are known to fit, while the supported list and the statistics go straight into the
// caller's buffer. Sets write MIB ordinals, post events into the current flow, forward the request
// to the lower MAC, or combine these. The operation mode has its own handler, which shares the
// same helpers and checks the station's state before forwarding a set.
constexpr ULONG kOid_GEN_SUPPORTED_LIST = 0x00010101;
constexpr ULONG kOid_GEN_XMIT_OK = 0x00020101;
constexpr ULONG kOid_GEN_RCV_OK = 0x00020102;
constexpr ULONG kOid_GEN_XMIT_ERROR = 0x00020103;
constexpr ULONG kOid_PNP_SET_POWER = 0xFD010101;
constexpr ULONG kOid_PNP_QUERY_POWER = 0xFD010102;
constexpr ULONG kOid_802_11_RSSI = 0x0D010206;
constexpr ULONG kOid_802_11_TEST = 0x0D010120;
constexpr ULONG kOid_VOKRA_FEATURES_SUPPORTED = 0xFF10001F;
constexpr ULONG kOid_VOKRA_GET_QGM_VERSION = 0xFF100110;
constexpr ULONG kOid_VOKRA_IS_VOKRA_CARD = 0xFF100037;
constexpr ULONG kOid_VOKRA_CURR_RSSI = 0xFF100121;
constexpr ULONG kOid_VOKRA_CURR_RSSI_ACTIVE_AP = 0xFF100122;
constexpr ULONG kOid_VOKRA_APP_DRV_INTERFACE_VERSION = 0xFF100136;
constexpr ULONG kOid_VOKRA_ISV_ASSOCIATION_STATUS = 0xFF600105;
constexpr ULONG kOid_VOKRA_ISV_PMODE_PACKET_SLICE = 0xFF600106;
constexpr ULONG kOid_VOKRA_ISV_CURRENT_BAND_CHANNEL = 0xFF600107;
constexpr ULONG kOid_VOKRA_ISV_CURRENT_BAND_CHANNEL_EX = 0xFF600109;
constexpr ULONG kOid_VOKRA_ISV_PMODE_ENABLE = 0xFF600101;
constexpr ULONG kOid_VOKRA_ISV_PMODE_DISABLE = 0xFF600102;
constexpr ULONG kOid_VOKRA_ADAPTER_STATISTICS = 0xFF100012;

constexpr USHORT kLowerOrdOperationMode = 1365;
constexpr USHORT kLowerOrdChannelTableBands = 1377;
constexpr ULONG kDeviceStateD3 = 4;
constexpr ULONG kNoOrdinalValue = 165;
// Reported in place of an RSSI when the active BSS has no description to read one from.
constexpr LONG kRssiNone = -200;
constexpr ULONG kTestRecordBytes = 28;
// The test record starts with two ULONGs, a declared length and a type, so its data begins at byte
// 8 and 20 of the 28 bytes remain for it.
constexpr ULONG kTestDataOffset = 8;
constexpr ULONG kOperationModeNetworkMonitor = 0x80000000;
constexpr ULONG kOperationModeExtensibleStation = 4;

// The revision line of the driver-to-application interface definition.
constexpr char kInterfaceRevision[] = "$Id: WIFICommon.h 12710 2008-08-26 15:40:22Z build $";
// The version answer is 257 bytes: one leading byte, then this text without its terminator. At
// most 256 bytes here means at most 255 characters, so at least one zero byte always remains after
// the text.
static_assert(sizeof(kInterfaceRevision) <= 256);

// The clear ranges of an adapter-statistics set, end excluded.
constexpr ExtendedOrdinalRef kClearRanges[][2] = {
    {0xF001, 0xF05C}, {0xF300, 0xF304}, {0xF400, 0xF46A}, {0xF500, 0xF50B}, {0xF700, 0xF704}};

// The public and private forms of a kind are treated alike here and in the two helpers below. A
// kind that matches none of the three is refused by both handlers.
bool isQuery(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }
bool isSet(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }
bool isMethod(USHORT kind) { return kind == kOidKindPrivateMethod || kind == kOidKindPublicMethod; }

// Null when the flow processor, its adapter or the lower half is absent; each link is tested
// because the result is used to decide whether a request can be forwarded.
FlowProcessor* lowerOf(HsysService* s) {
  return s->head.fp && s->head.fp->adapter ? s->head.fp->adapter->lowerFp : nullptr;
}

Mib* mibOf(HsysService* s) { return s->head.fp ? s->head.fp->mib : nullptr; }

// A missing MIB reads as 0, which a caller cannot tell from an ordinal whose value is 0.
ULONG upperOrdinal(HsysService* s, ULONG ordinal) {
  Mib* mib = mibOf(s);
  return mib ? mibOrdTblGet(mib->ordTable, ordinal) : 0;
}

// The length goes in as the room available, 4 bytes, and the lower MAC may change it; it is
// dropped here. Callers set *value beforehand, so that it is defined even when they ignore the
// status.
NDIS_STATUS readLowerOrdinal(HsysService* s, USHORT ordinal, ULONG* value) {
  USHORT length = sizeof(*value);
  return mmacAlMpQueryOrdinal(lowerOf(s), ordinal, 0, value, &length);
}

// Forwards the request unchanged, with the caller's own buffer and count pointers, so the lower
// MAC's counts land directly in the request. Locals stand in for absent count pointers. Everything
// that is not a query goes down as a set, so callers must have turned methods away first.
NDIS_STATUS passDown(HsysService* s, const OidEventRequest* r) {
  FlowProcessor* lower = lowerOf(s);
  if (!lower) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  ULONG count = 0, needed = 0;
  ULONG* first = r->bytesWritten ? r->bytesWritten : &count;
  ULONG* need = r->bytesNeeded ? r->bytesNeeded : &needed;
  if (isQuery(r->kind)) return mmacAlMpQueryInformation(lower, r->oid, r->buffer, r->bufferLength, first, need);
  return mmacAlMpSetInformation(lower, r->oid, r->buffer, r->bufferLength, first, need);
}

// The upper failure when there is one, else the lower status.
NDIS_STATUS combine(NDIS_STATUS upper, NDIS_STATUS lower) { return upper != NDIS_STATUS_SUCCESS ? upper : lower; }

// The active BSS (or, with `candidate`, the candidate when no live active one has a
// description) under the BSS table's lock. -1: no live record; 0: live without a
// description; 1: the description copied.
int readBss(HsysService* s, bool candidate, HsysBssDescriptionView* out) {
  Mib* mib = mibOf(s);
  if (!mib || !mib->bssTable) return -1;
  // The fields are copied out while the table lock is held, so no pointer into the table outlives
  // it. Every path after the acquire has to reach the release below; that is why the loop uses
  // continue and a result variable instead of returning.
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  imibAquireTblLock(mib, &lock);
  int result = -1;
  // The first pass looks at the active BSS, the second at the candidate, and a copied description
  // ends the search. Only the first pass can set 0: an active record without a description,
  // followed by a candidate without one, still gives 0, while a candidate alone without one gives
  // -1. The output is written only when the result is 1.
  for (int pass = 0; pass < (candidate ? 2 : 1) && result != 1; pass++) {
    void* record = nullptr;
    const NDIS_STATUS status = pass == 0 ? mibBssTblGetActive(mib->bssTable, &record)
                                         : mibBssTblGetCandidate(mib->bssTable, &record);
    if (status != NDIS_STATUS_SUCCESS || !record) continue;
    void* description = nullptr;
    if (mibBssTblGetFld(mib->bssTable, 0, record, &description) == NDIS_STATUS_SUCCESS && description) {
      const auto* d = static_cast<const BssDescription*>(description);
      RtlCopyMemory(out->bssid, d->key.bssid, sizeof(out->bssid));
      out->band = d->key.band;
      out->ssidLength = d->key.ssidLength;
      RtlCopyMemory(out->ssid, d->key.ssid, sizeof(out->ssid));
      out->channel = d->channel;
      out->secondaryChannel = d->apHt.secondaryOffset;
      out->rssi = d->rssi;
      result = 1;
    } else if (pass == 0) {
      result = 0;
    }
  }
  imibReleaseTblLock(mib, &lock);
  return result;
}

// The adapter-statistics query: {u16 N, N pairs {u16 reference, u16 length}, values}. Once a
// value byte is written, the bytes written count the header and every value written, also
// when a later pair fails; a failure before the first value byte counts nothing.
NDIS_STATUS prvHsysReadOrdinal(HsysService* s, const OidEventRequest* r) {
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  const ULONG length = r->bufferLength;
  if (length < 2) {
    *r->bytesNeeded = 2;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  USHORT count = 0;
  RtlCopyMemory(&count, buffer, 2);
  // The count is 16 bits wide, so the largest header is 2 + 4 * 65,535 = 262,142 bytes and the sum
  // cannot overflow. Two pairs make a header of 10 bytes.
  const ULONG header = 2 + 4ul * count;
  if (length < header) {
    *r->bytesNeeded = header;
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // The pairs stay in the header; values are written after it.
  auto pair = [&](ULONG i, ULONG half) {
    USHORT v = 0;
    RtlCopyMemory(&v, buffer + 2 + 4 * i + 2 * half, 2);
    return v;
  };
  ULONG written = header;
  Mib* mib = mibOf(s);
  for (ULONG i = 0; i < count; i++) {
    const ULONG declared = pair(i, 1);
    // The subtraction relies on written never passing length: the header was checked above, and
    // each value may take no more than its declared length. Comparing the remaining room this way
    // also avoids adding a caller's length to written.
    if (length - written < declared) {
      // Up to 65,535 lengths of up to 65,535 bytes: summed wide, reported saturated.
      ULONGLONG needed = written;
      // Values already stored are in written, so only the pairs from this one on are added. With a
      // 100-byte buffer and two pairs declaring 4 and 200 bytes, the first scalar brings written
      // to 14; 86 bytes remain, and the size reported is 214.
      for (ULONG j = i; j < count; j++) needed += pair(j, 1);
      *r->bytesNeeded = needed > 0xFFFFFFFFull ? 0xFFFFFFFFul : static_cast<ULONG>(needed);
      BREADCRUMB();
      return NDIS_STATUS_INVALID_LENGTH;
    }
    const OrdinalDescriptor* row = hsysLookupOrdinal(pair(i, 0));
    if (!row) {
      BREADCRUMB();
      return NDIS_STATUS_INVALID_DATA;
    }
    UCHAR* at = buffer + written;
    ULONG taken = 0;
    if (row->ordinal == kOrdinalNone || row->ordinal == kOrdinalNoneAlt) {
      // The sentinel is a u32: a declared length below 4 cannot hold it.
      if (declared < sizeof(ULONG)) {
        BREADCRUMB();
        return NDIS_STATUS_INVALID_DATA;
      }
      // It takes the declared length: the bytes after it are zero.
      const ULONG sentinel = kNoOrdinalValue;
      RtlZeroMemory(at, declared);
      RtlCopyMemory(at, &sentinel, sizeof(sentinel));
      taken = declared;
    } else if (row->mibKind != 1) {
      // The declared length goes in as the room and comes back as the length the lower MAC
      // reports, which is what the output advances by.
      USHORT room = static_cast<USHORT>(declared);
      if (mmacAlMpQueryOrdinal(lowerOf(s), static_cast<USHORT>(row->ordinal), row->varLen == 1 ? 1 : 0, at, &room) !=
          NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return NDIS_STATUS_FAILURE;
      }
      taken = room;
    } else if (row->varLen == 1) {
      if (!mib || mibOrdVarLenTblGetLocked(mib, row->ordinal, declared, at) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return NDIS_STATUS_FAILURE;
      }
      taken = declared;
    } else {
      if (declared < sizeof(ULONG)) {
        BREADCRUMB();
        return NDIS_STATUS_INVALID_DATA;
      }
      const ULONG value = upperOrdinal(s, row->ordinal);
      RtlCopyMemory(at, &value, sizeof(value));
      // A scalar advances the output by 4 bytes even if its pair declared more: with 8 declared,
      // the next value starts 4 bytes on. An empty row or an upper variable-length one takes its
      // whole declared length instead, so values cannot be located by adding up the declared
      // lengths alone.
      taken = sizeof(value);
    }
    written += taken;
    if (written > header) *r->bytesWritten = written;
  }
  *r->bytesWritten = written;
  return NDIS_STATUS_SUCCESS;
}

// Sets to 0 every upper scalar ordinal that the references first to end (excluded) name;
// lower, variable-length and empty rows are skipped. NDIS_STATUS_FAILURE at an invalid
// reference.
NDIS_STATUS prvHsysClearTable(Mib* mib, ExtendedOrdinalRef first, ExtendedOrdinalRef end) {
  // The clearing is not undone on failure: ordinals before an invalid reference stay at 0 and
  // those after it keep their values.
  for (ULONG ref = first; ref < end; ref++) {
    const OrdinalDescriptor* row = hsysLookupOrdinal(static_cast<ExtendedOrdinalRef>(ref));
    if (!row) return NDIS_STATUS_FAILURE;
    if (row->mibKind == 1 && row->varLen != 1 && row->ordinal != kOrdinalNone && row->ordinal != kOrdinalNoneAlt)
      mibOrdTblSet(mib->ordTable, row->ordinal, 0);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvHsysClearExtOrdinals(HsysService* s) {
  Mib* mib = mibOf(s);
  if (!mib) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // A high byte of 0xF0 or more is reduced to its low four bits, so {0xF300, 0xF304} covers rows 0
  // to 3 of group 3, and the first range starts at row 1 of group 0, leaving its row 0 alone.
  for (const auto& range : kClearRanges) {
    if (prvHsysClearTable(mib, range[0], range[1]) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// The buffer must be exactly one ULONG. Past that check the set reports success whatever the lower
// MAC or the power-down answers, since their statuses are not looked at.
NDIS_STATUS setPower(HsysService* s, FlowContext* flow, const OidEventRequest* r) {
  if (r->bufferLength != sizeof(ULONG) || !r->buffer) {
    *r->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG state = 0;
  RtlCopyMemory(&state, r->buffer, sizeof(state));
  // Exchanging 0 for 0 never changes the flag, so this is an atomic read. The flag is cleared only
  // by a D3 request, so a request for another state leaves the hand-over pending for the next one.
  if (InterlockedCompareExchange(&s->ownershipPending, 0, 0) == 1) {
    // Handed over: the management-engine link suspends instead; the lower MAC is not told.
    if (state == kDeviceStateD3) {
      if (cfCreateAndPostEvent(flow, HMAC_EV_OMX_SUSPEND, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      InterlockedExchange(&s->ownershipPending, 0);
    } else {
      BREADCRUMB();
    }
  } else {
    // Order matters here: for D3, resets are disabled before the lower MAC is told and the upper
    // half powers down last, so no reset is admitted during the descent. For any other state the
    // lower MAC is told first and resets are enabled afterwards.
    if (state == kDeviceStateD3) fpDisableReset(s->head.fp);
    ULONG read = 0, needed = 0;
    if (FlowProcessor* lower = lowerOf(s)) mmacAlMpSetInformation(lower, r->oid, &state, sizeof(state), &read, &needed);
    if (state == kDeviceStateD3)
      prvHsysSetPowerDown(s);
    else
      fpEnableReset(s->head.fp);
  }
  *r->bytesWritten = sizeof(ULONG);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS test80211(HsysService* s, const OidEventRequest* r) {
  if (r->bufferLength != kTestRecordBytes || !r->buffer) {
    *r->bytesNeeded = kTestRecordBytes;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  ULONG declared = 0, type = 0;
  RtlCopyMemory(&declared, b, 4);
  RtlCopyMemory(&type, b + 4, 4);
  const NDIS_HANDLE handle = fpGetMiniportAdapterHandle(s->head.fp);
  const ULONG available = kTestRecordBytes - kTestDataOffset;
  if (type == 1) {
    // The fixed 28-byte record yields 4 bytes of data, and each further whole 16 bytes declared
    // adds 16. A declared 28 gives 4, 44 gives 20, and 60 gives 36, which is cut to 20 below.
    // Anything under 28 gives 0, which also keeps the unsigned subtraction from wrapping; the
    // status is still indicated, with no data.
    ULONG length = declared >= kTestRecordBytes ? 4 + 16 * ((declared - kTestRecordBytes) / 16) : 0;
    // Only the 20 bytes after the header exist.
    if (length > available) length = available;
    adlIndicateStatusWithPort(handle, ADL_STATUS_AUTHENTICATION_EVENT, b + kTestDataOffset, length, "hsysHandleEvOid", __LINE__, 0);
  } else if (type == 2) {
    adlIndicateStatusWithPort(handle, ADL_STATUS_RSSI_TRIGGER, b + kTestDataOffset, 4, "hsysHandleEvOid", __LINE__, 0);
  } else {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  *r->bytesWritten = r->bufferLength;
  return NDIS_STATUS_SUCCESS;
}

// Splits the modes into two groups: 0 and 2 on one side, everything else, including 1 and the 3
// used for disabling, on the other. Only a change of group posts an event.
bool snifferGroup(ULONG mode) { return mode == 0 || mode == 2; }

NDIS_STATUS snifferSwitch(HsysService* s, FlowContext* flow, const OidEventRequest* r) {
  // 3 lies outside the 0 to 2 that an enable request may carry, so it marks a disable, which needs
  // no buffer.
  ULONG requested = 3;
  if (r->oid == kOid_VOKRA_ISV_PMODE_ENABLE) {
    if (!r->buffer || r->bufferLength < sizeof(ULONG)) {
      *r->bytesNeeded = sizeof(ULONG);
      return NDIS_STATUS_INVALID_LENGTH;
    }
    RtlCopyMemory(&requested, r->buffer, sizeof(requested));
    if (requested > 2) {
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
    }
  }
  HsysBssDescriptionView bss{};
  // Only an active BSS with a description blocks the switch; a live record without one, or no
  // record at all, lets it go on.
  if (readBss(s, false, &bss) == 1) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  ULONG current = 0;
  if (readLowerOrdinal(s, kLowerOrdOperationMode, &current) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  NDIS_STATUS posted = NDIS_STATUS_SUCCESS;
  // Going from 1 to 0 enters the group and posts the op-mode event, disabling from 2 leaves it and
  // posts the OID-request event, and going from 0 to 2 posts nothing. The current mode has to be
  // read before the request is passed down, which may change it.
  if (snifferGroup(requested) != snifferGroup(current)) {
    auto* one = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (one) *one = 1;
    posted = one ? cfCreateAndPostEvent(flow, snifferGroup(requested) ? HMAC_EV_SCAN_OP_MODE_CHANGED : HMAC_EV_SCAN_OID_REQUEST,
                                        0, one, sizeof(ULONG))
                 : NDIS_STATUS_RESOURCES;
  }
  // The forwarding is the first operand, so the lower MAC gets the request even when the event
  // could not be allocated or posted. Either failure holds back the media status below.
  if (passDown(s, r) != NDIS_STATUS_SUCCESS || posted != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  adlIndicateStatusWithPort(fpGetMiniportAdapterHandle(s->head.fp),
                            requested == 3 ? NDIS_STATUS_MEDIA_DISCONNECT : NDIS_STATUS_MEDIA_CONNECT, nullptr, 0,
                            "hsysHandleEvOid", __LINE__, 0);
  *r->bytesWritten = r->bufferLength;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS packetSliceSet(HsysService* s, const OidEventRequest* r) {
  // Checked before any word is read.
  if (!r->buffer || r->bufferLength < 16) {
    *r->bytesNeeded = 16;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG w[4];
  RtlCopyMemory(w, r->buffer, sizeof(w));
  Mib* mib = mibOf(s);
  // The three switches are packed into one ordinal at bits 0, 4 and 8, with any nonzero word
  // stored as 1. Words {128, 1, 0, 5} store length 128 and flags 0x101, and the matching query
  // unpacks them as {128, 1, 0, 1}. A change to this layout must be made in both places.
  if (!mib || mibOrdTblSet(mib->ordTable, MIB_SNIFFER_SLICE_LENGTH, w[0]) != NDIS_STATUS_SUCCESS ||
      mibOrdTblSet(mib->ordTable, MIB_SNIFFER_SLICE_FLAGS,
                   (w[1] != 0 ? 1u : 0u) | (w[2] != 0 ? 1u << 4 : 0u) | (w[3] != 0 ? 1u << 8 : 0u)) !=
          NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  *r->bytesWritten = r->bufferLength;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS statisticsSet(HsysService* s, const OidEventRequest* r) {
  // Both halves are cleared independently: the lower MAC is told even if the upper clearing
  // stopped early, and an upper failure takes precedence in the status returned.
  const NDIS_STATUS upper = prvHsysClearExtOrdinals(s);
  const NDIS_STATUS lower = passDown(s, r);
  const NDIS_STATUS status = combine(upper, lower);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  *r->bytesWritten = r->bufferLength;
  return NDIS_STATUS_SUCCESS;
}

// The band and channel record of the live active BSS, else of the candidate: {u32 band
// flag (1 for 2.4 GHz, 0 for the 5 GHz band), u32 channel} and, with `extended`, u32
// secondary channel (0 none, 1 above, 2 below). NDIS_STATUS_FAILURE with neither.
NDIS_STATUS prvHsysGetSnifferBandChannel(HsysService* s, bool extended, UCHAR* answer, ULONG* length) {
  auto putU32 = [&](ULONG at, ULONG v) { RtlCopyMemory(answer + at, &v, 4); };
  HsysBssDescriptionView bss{};
  if (readBss(s, true, &bss) != 1) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // Indexed by the stored offset: 1 stays 1, 3 becomes 2, and 0 or 2 becomes 0. Values of 4 or
  // more are caught before the lookup and also give 0.
  static constexpr ULONG kSecondary[4] = {0, 1, 0, 2};
  putU32(0, bss.band == 1 ? 0 : 1);
  putU32(4, bss.channel);
  // Written for the short form too, so the answer needs room for 12 bytes either way; only the
  // length keeps this word from the caller.
  putU32(8, bss.secondaryChannel < 4 ? kSecondary[bss.secondaryChannel] : 0);
  *length = extended ? 12 : 8;
  return NDIS_STATUS_SUCCESS;
}

// Fills `answer` (room for 257 bytes) with a query's record; its length in *length.
NDIS_STATUS answerQuery(HsysService* s, const OidEventRequest* r, UCHAR* answer, ULONG* length) {
  auto putU32 = [&](ULONG at, ULONG v) { RtlCopyMemory(answer + at, &v, 4); };
  // Cases write the record from byte 0 and rely on the caller having zeroed it. A success with
  // length 0 means there is nothing to copy, and the buffer is then not examined.
  switch (r->oid) {
    case kOid_GEN_XMIT_OK:
      putU32(0, upperOrdinal(s, MIB_TX_NBLS_SENT));
      *length = 4;
      return NDIS_STATUS_SUCCESS;
    case kOid_GEN_RCV_OK:
      putU32(0, upperOrdinal(s, MIB_RX_FRAMES_INDICATED));
      *length = 4;
      return NDIS_STATUS_SUCCESS;
    case kOid_GEN_XMIT_ERROR:
      putU32(0, upperOrdinal(s, MIB_TX_NBLS_FAILED));
      *length = 4;
      return NDIS_STATUS_SUCCESS;
    case kOid_PNP_QUERY_POWER:
      *length = 0;
      return NDIS_STATUS_SUCCESS;
    case kOid_802_11_RSSI: {
      HsysBssDescriptionView bss{};
      const int found = readBss(s, false, &bss);
      // Three outcomes: a description gives its RSSI, a live record without one gives -200 with
      // success, and no live record gives -200 with failure. The record is filled before the
      // status is chosen because the handler copies it out in the failure case too.
      putU32(0, static_cast<ULONG>(found == 1 ? bss.rssi : kRssiNone));
      *length = 4;
      return found < 0 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
    }
    case kOid_VOKRA_FEATURES_SUPPORTED: {
      ULONG bands = 0;
      // The status is not checked: if bands stays 0, the third word is 0x003FFFFF and the seventh
      // is 2.
      readLowerOrdinal(s, kLowerOrdChannelTableBands, &bands);
      const ULONG words[8] = {4096, 32, (bands & 0x40) ? 0x007FFFFFu : 0x003FFFFFu, 7, 7, 3, (bands & 0x20) ? 1u : 2u,
                              7};
      RtlCopyMemory(answer, words, sizeof(words));
      *length = sizeof(words);
      return NDIS_STATUS_SUCCESS;
    }
    case kOid_VOKRA_GET_QGM_VERSION:
      putU32(0, 0x00FF00FF);
      *length = 4;
      return NDIS_STATUS_SUCCESS;
    case kOid_VOKRA_IS_VOKRA_CARD:
      putU32(0, 1);
      *length = 4;
      return NDIS_STATUS_SUCCESS;
    case kOid_VOKRA_CURR_RSSI:
      putU32(0, upperOrdinal(s, MIB_AVERAGE_RSSI_DBM));
      *length = 4;
      return NDIS_STATUS_SUCCESS;
    case kOid_VOKRA_CURR_RSSI_ACTIVE_AP:
      putU32(0, upperOrdinal(s, MIB_AP_LAST_FRAME_RSSI));
      *length = 4;
      return NDIS_STATUS_SUCCESS;
    case kOid_VOKRA_APP_DRV_INTERFACE_VERSION:
      answer[0] = 1;
      // The length is always 257, however short the text is; the bytes after it are the zeros the
      // caller put there.
      RtlCopyMemory(answer + 1, kInterfaceRevision, sizeof(kInterfaceRevision) - 1);
      *length = 257;
      return NDIS_STATUS_SUCCESS;
    case kOid_VOKRA_ISV_ASSOCIATION_STATUS: {
      HsysBssDescriptionView bss{};
      const USHORT v = readBss(s, false, &bss) == 1 ? 128 : 64;
      RtlCopyMemory(answer, &v, 2);
      *length = 2;
      return NDIS_STATUS_SUCCESS;
    }
    case kOid_VOKRA_ISV_PMODE_PACKET_SLICE: {
      const ULONG flags = upperOrdinal(s, MIB_SNIFFER_SLICE_FLAGS);
      putU32(0, upperOrdinal(s, MIB_SNIFFER_SLICE_LENGTH));
      putU32(4, flags & 1);
      putU32(8, (flags >> 4) & 1);
      putU32(12, (flags >> 8) & 1);
      *length = 16;
      return NDIS_STATUS_SUCCESS;
    }
    case kOid_VOKRA_ISV_CURRENT_BAND_CHANNEL:
    case kOid_VOKRA_ISV_CURRENT_BAND_CHANNEL_EX:
      return prvHsysGetSnifferBandChannel(s, r->oid == kOid_VOKRA_ISV_CURRENT_BAND_CHANNEL_EX, answer, length);
    default:
      return NDIS_STATUS_INVALID_OID;
  }
}

}  // namespace

// The count pointers are checked and zeroed here once, and the helpers below write through them
// without testing again. Wrong lengths return with bytesNeeded set.
NDIS_STATUS hsysHandleEvOid(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = event->data && event->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(event->data)
                                                                     : nullptr;
  // The request's first count: a method's bytes read.
  if (!r || !mmacOidFirstCount(r) || !r->bytesNeeded) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *mmacOidFirstCount(r) = 0;
  *r->bytesNeeded = 0;
  HsysService* s = hsysOf(service);
  NDIS_STATUS status;
  if (isMethod(r->kind)) {
    status = NDIS_STATUS_NOT_SUPPORTED;
  } else if (isQuery(r->kind) && r->oid == kOid_GEN_SUPPORTED_LIST) {
    ULONG length = 0;
    const NDIS_OID* supported = prvHsysSupportedOids(&length);
    if (r->bufferLength < length || !r->buffer) {
      *r->bytesNeeded = length;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    RtlCopyMemory(r->buffer, supported, length);
    *r->bytesWritten = length;
    return NDIS_STATUS_SUCCESS;
  } else if (isQuery(r->kind) && r->oid == kOid_VOKRA_ADAPTER_STATISTICS) {
    // Worked on in place, since the caller's buffer holds the reference pairs on entry and
    // receives the values behind them.
    status = r->buffer ? prvHsysReadOrdinal(s, r) : WDRV_STATUS_BAD_ARGUMENT;
  } else if (isQuery(r->kind)) {
    UCHAR answer[257] = {};
    ULONG length = 0;
    status = answerQuery(s, r, answer, &length);
    // The fit is tested only after the answer is built, because the length depends on the OID. On
    // a misfit nothing is copied and the caller gets the size to retry with.
    if (status == NDIS_STATUS_SUCCESS && length) {
      if (r->bufferLength < length || !r->buffer) {
        *r->bytesNeeded = length;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      RtlCopyMemory(r->buffer, answer, length);
      *r->bytesWritten = length;
    } else if (status == NDIS_STATUS_FAILURE && r->oid == kOid_802_11_RSSI && r->buffer && r->bufferLength >= 4) {
      // The failure still carries the "no RSSI" value: it is counted as written.
      RtlCopyMemory(r->buffer, answer, 4);
      *r->bytesWritten = 4;
    }
  } else if (isSet(r->kind)) {
    switch (r->oid) {
      case kOid_802_11_TEST:
        status = test80211(s, r);
        break;
      case kOid_PNP_SET_POWER:
        status = setPower(s, flow, r);
        break;
      case kOid_VOKRA_ADAPTER_STATISTICS:
        status = statisticsSet(s, r);
        break;
      case kOid_VOKRA_ISV_PMODE_ENABLE:
      case kOid_VOKRA_ISV_PMODE_DISABLE:
        status = snifferSwitch(s, flow, r);
        break;
      case kOid_VOKRA_ISV_PMODE_PACKET_SLICE:
        status = packetSliceSet(s, r);
        break;
      default:
        status = NDIS_STATUS_INVALID_OID;
        break;
    }
  } else {
    status = NDIS_STATUS_INVALID_OID;
  }
  // A wrong length is left out of the trace, as the caller already learns the needed size from it.
  if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_INVALID_LENGTH) BREADCRUMB();
  return status;
}

// Handles an 8-byte record whose mode is the second ULONG. Queries are answered by the lower MAC
// alone; sets also post an event for the upper half. A short buffer gives BUFFER_OVERFLOW for a
// query but INVALID_LENGTH for a set.
NDIS_STATUS hsysHandleEvCurrentOperationalModeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = event->data && event->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(event->data)
                                                                     : nullptr;
  // The request's first count: a method's bytes read (a method is refused).
  ULONG* const first = r ? mmacOidFirstCount(r) : nullptr;
  if (!first || !r->bytesNeeded) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *first = 0;
  *r->bytesNeeded = 0;
  constexpr ULONG kRecord = 8;
  if (!r->buffer) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  HsysService* s = hsysOf(service);
  NDIS_STATUS status;
  if (isQuery(r->kind)) {
    if (r->bufferLength < kRecord) {
      *r->bytesNeeded = kRecord;
      return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    status = passDown(s, r);
  } else if (isSet(r->kind)) {
    if (r->bufferLength < kRecord) {
      *r->bytesNeeded = kRecord;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG mode = 0;
    RtlCopyMemory(&mode, static_cast<const UCHAR*>(r->buffer) + 4, sizeof(mode));
    // Refused for the station's state before anything is passed down, so that the
    // halves cannot disagree.
    if (upperOrdinal(s, MIB_POLICY_STATE) == 1) {
      status = STATUS_INVALID_DEVICE_STATE;
    } else if (upperOrdinal(s, MIB_SCAN_IN_PROGRESS) != 0) {
      status = NDIS_STATUS_DOT11_MEDIA_IN_USE;
    } else {
      NDIS_STATUS upper = NDIS_STATUS_SUCCESS;
      // Monitor mode and station mode post the same two events as the sniffer switch, but with 2
      // as the data where that posts 1.
      if (mode == kOperationModeNetworkMonitor || mode == kOperationModeExtensibleStation) {
        auto* two = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
        if (two) *two = 2;
        upper = two ? cfCreateAndPostEvent(flow,
                                           mode == kOperationModeNetworkMonitor ? HMAC_EV_SCAN_OP_MODE_CHANGED
                                                                                : HMAC_EV_SCAN_OID_REQUEST,
                                           0, two, sizeof(ULONG))
                    : NDIS_STATUS_RESOURCES;
      } else {
        upper = NDIS_STATUS_BAD_VERSION;
      }
      status = combine(upper, passDown(s, r));
    }
  } else if (isMethod(r->kind)) {
    status = NDIS_STATUS_FAILURE;
  } else {
    status = NDIS_STATUS_INVALID_DATA;
  }
  *first = 0;
  // The counts are rebuilt from the final status, replacing whatever the lower MAC stored through
  // the same pointers: 8 and 8 on success, 0 and 8 when the length was wrong, 0 and 0 on any other
  // failure.
  if (status == NDIS_STATUS_SUCCESS) {
    *first = kRecord;
    *r->bytesNeeded = kRecord;
  } else if (status == NDIS_STATUS_BUFFER_OVERFLOW || status == NDIS_STATUS_INVALID_LENGTH) {
    *r->bytesNeeded = kRecord;
  } else {
    *r->bytesNeeded = 0;
    BREADCRUMB();
  }
  return status;
}
