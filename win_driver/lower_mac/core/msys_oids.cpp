// The OIDs the lower MAC answers itself: the general and 802.3 OIDs, the addresses, the
// current operation mode and the private identity and monitor-mode OIDs.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/msys_internal.h"

namespace {

constexpr ULONG kRegTGeEnableBits = 61;
constexpr ULONG kVendorDriverVersion = 0x00020001;
constexpr ULONG kFrameBytes = 1500;
// The 1500-byte payload of kFrameBytes plus the 14 bytes of an Ethernet header, without the frame
// check sequence.
constexpr ULONG kTotalBytes = 1514;
constexpr ULONG kGenStatisticsLength = 152;
constexpr ULONG kOperationModeLength = 8;
constexpr ULONG kPciHeaderBytes = 64;
constexpr ULONG kModeDisabled = 3;  // MIB_CURRENT_OPERATION_MODE without the monitor mode
constexpr ULONG kBandChannelSetLength = 5;     // u32 band; byte channel
constexpr ULONG kBandChannelExSetLength = 12;  // u32 band; byte channel; 3 bytes; u32 extension
// The OIDs and the channel table number their bands differently: OID band 1 becomes table band 0,
// and every other OID value becomes table band 1. A band taken from a request must be translated
// before it indexes the table.
constexpr ULONG kOidBand24 = 1;                // the OIDs' band 1 is 2.4 GHz, any other 5 GHz
constexpr LONG kTableBand24 = 0;               // the channel table's bands
constexpr LONG kTableBand52 = 1;

// Monitor channels per band, and the 5 GHz channels of the channel-list masks.
constexpr UCHAR kMonitorChannels52[] = {183, 184, 185, 187, 188, 189, 192, 196, 7,   8,   11,  12,  16,  34,
                                        36,  38,  40,  42,  44,  46,  48,  52,  56,  60,  64,  100, 104, 108,
                                        112, 116, 120, 124, 128, 132, 136, 140, 145, 149, 153, 157, 161, 165};
static_assert(sizeof(kMonitorChannels52) == 42);
// The position in this list is the bit number in the 5 GHz mask of answerChannelList: channel 34
// is bit 0, 36 is bit 1 and 165 is bit 28. Inserting or reordering entries changes what callers
// read from the mask, and the list cannot grow past the 32 bits of a ULONG.
constexpr UCHAR kChannelListChannels52[] = {34,  36,  38,  40,  42,  44,  46,  48,  52,  56,  60,  64,  100, 104, 108,
                                            112, 116, 120, 124, 128, 132, 136, 140, 145, 149, 153, 157, 161, 165};
static_assert(sizeof(kChannelListChannels52) == 29);
constexpr UCHAR kChannels24 = 14;
// Extension-side codes of extensions 0, 1 and 2.
constexpr ULONG kExtensionSides[] = {0, 1, 3};

// Private and public requests are treated alike. The method kinds match neither this nor isSet, so
// handlers that refuse them have to do so explicitly.
bool isQuery(const OidEventRequest* r) { return r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery; }
bool isSet(const OidEventRequest* r) { return r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet; }

// The request of an OID event, with its counters zeroed; none when anything is missing.
OidEventRequest* requestOf(MacService* service, FlowContext* flow, MacEvent* event) {
  // The length is checked before the data is read as a request, so a shorter payload is never
  // dereferenced. Callers turn the null result into WDRV_STATUS_BAD_ARGUMENT.
  if (!service || !flow || !event || !event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return nullptr;
  }
  auto* r = static_cast<OidEventRequest*>(event->data);
  // The handlers that start with requestOf write through both counters without checking them
  // again, so a request lacking either one is refused here.
  if (!r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return nullptr;
  }
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  return r;
}

// The answer rule: a short buffer learns the length needed; otherwise the value is copied.
NDIS_STATUS answer(OidEventRequest* r, const void* value, ULONG length) {
  // The length is tested before the buffer pointer, so a probe with no buffer and length 0 still
  // learns the size. For a 4-byte value and a 2-byte buffer, bytesNeeded becomes 4, nothing is
  // copied and bytesWritten stays 0.
  if (r->bufferLength < length) {
    BREADCRUMB();
    *r->bytesNeeded = length;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (length) {
    // Reached only when the stated length is sufficient, so a null pointer here is a malformed
    // request and not a size probe.
    if (!r->buffer) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(r->buffer, value, length);
    *r->bytesWritten = length;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS answerWord(OidEventRequest* r, ULONG value) { return answer(r, &value, sizeof(value)); }

// A set buffer must hold what is read from it.
bool setBufferHolds(OidEventRequest* r, ULONG length) {
  // On failure only bytesNeeded is set; the callers return NDIS_STATUS_INVALID_LENGTH themselves.
  // A true result guarantees a non-null buffer with at least length readable bytes.
  if (r->buffer && r->bufferLength >= length) return true;
  BREADCRUMB();
  *r->bytesNeeded = length;
  return false;
}

// Copies the bytes instead of casting the pointer, because request buffers and PCI header fields
// carry no alignment guarantee. The value is taken in the host's byte order.
ULONG readU32(const void* p) {
  ULONG v;
  RtlCopyMemory(&v, p, sizeof(v));
  return v;
}

// Reads the six-byte address from the given variable-length MIB slot. With fallBackToCurrent, an
// address of six zero bytes counts as not set and is replaced by the one in MIB_VL_MAC_ADDRESS;
// without it the zeros are returned as they are.
NDIS_STATUS answerAddress(MsysService* s, OidEventRequest* r, ULONG slot, bool fallBackToCurrent) {
  Mib* mib = msysMib(s);
  UCHAR address[6] = {};
  if (!mib || mibOrdVarLenTblGetLocked(mib, slot, sizeof(address), address) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  static const UCHAR kZero[6] = {};
  // RtlCompareMemory returns the number of matching bytes, not a sign as memcmp does, so a result
  // of 6 means the address is entirely zero. The second table read happens only in that case.
  if (fallBackToCurrent && RtlCompareMemory(address, kZero, sizeof(kZero)) == sizeof(kZero) &&
      mibOrdVarLenTblGetLocked(mib, MIB_VL_MAC_ADDRESS, sizeof(address), address) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return answer(r, address, sizeof(address));
}

// The header argument must have room for kPciHeaderBytes. Callers pass an uninitialised array, so
// they have to leave on any status but success before using it.
NDIS_STATUS readPciHeader(MsysService* s, UCHAR* header) {
  Alon* alon = msysAlon(s);
  if (!alon) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (alonExReadPciConfig(alon, 0, kPciHeaderBytes, header) != STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_DEVICE_FAILED;
  }
  return NDIS_STATUS_SUCCESS;
}

void put16(UCHAR* p, USHORT v) { RtlCopyMemory(p, &v, sizeof(v)); }
void put32(UCHAR* p, ULONG v) { RtlCopyMemory(p, &v, sizeof(v)); }

// Stores the new mode, then tells the rest of the driver through events. The caller must already
// have checked the MIB. A failure after the ordinal has been written does not restore the old
// mode.
NDIS_STATUS setMonitorMode(MsysService* s, FlowContext* flow, ULONG mode) {
  Mib* mib = msysMib(s);
  // Read before the write below, because the state-change event carries the old and the new mode
  // as a pair.
  const ULONG old = mibOrdTblGet(mib->ordTable, MIB_CURRENT_OPERATION_MODE);
  NDIS_STATUS status = mibOrdTblSet(mib->ordTable, MIB_CURRENT_OPERATION_MODE, mode);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* change = static_cast<ULONG*>(cfAllocate(flow, 2 * sizeof(ULONG)));
  // This notification is best effort: when the allocation fails the event is skipped and the mode
  // change continues.
  if (change) {
    change[0] = old;
    change[1] = mode;
    cfCreateAndPostEvent(flow, MMAC_EV_ISV_PMODE_STATE_CHANGE, 0, change, 2 * sizeof(ULONG));
  }
  NDIS_STATUS posted = cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
  // The power-management service's requester bit 4 follows the monitor mode.
  auto* request = static_cast<OidEventRequest*>(cfAllocate(flow, kOidEventRequestLength));
  auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, 8));
  // The inner request needs real counters because a handler that goes through requestOf rejects a
  // request without them. They come from the flow, like the request, so that the event data does
  // not point into this function's stack.
  auto* counters = static_cast<ULONG*>(cfAllocate(flow, 2 * sizeof(ULONG)));
  if (!request || !buffer || !counters) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Byte 0 is 1 when the monitor mode is off and 0 when it is on: mode 3 gives 1, mode 0 gives 0.
  buffer[0] = mode == kModeDisabled ? 1 : 0;
  buffer[1] = 1;
  put32(buffer + 4, 4);
  request->oid = MMAC_CMD_POWER_MGMT_STATE;
  request->buffer = buffer;
  request->bufferLength = 8;
  request->bytesWritten = &counters[0];
  request->bytesNeeded = &counters[1];
  request->kind = kOidKindPrivateSet;
  posted = cfCreateAndPostEvent(flow, MMAC_EV_POWER_MGMT_STATE, 0, request, kOidEventRequestLength);
  return status | posted;
}

bool inList(const UCHAR* list, ULONG count, UCHAR channel) {
  for (ULONG i = 0; i < count; i++)
    if (list[i] == channel) return true;
  return false;
}

// The adapter-statistics set: the statistics services clear their counters between
// MMAC_EV_ORD_RESET_REQUEST and MMAC_EV_ORD_RESET_COMPLETE; this service clears the
// ordinals in the middle event.
NDIS_STATUS clearStatistics(MsysService* s, FlowContext* flow, MacEvent* event) {
  // The middle event carries the same request, so its OID leads back into this function, and only
  // the event id tells the two passes apart. This pass clears the ordinals and posts nothing,
  // which keeps the sequence from starting again.
  if (event->id == MMAC_EV_VOKRA_OID_341) return prvMsysClearExtOrdinals(s);
  if (event->id != MMAC_EV_OID_ADAPTER_STATISTICS) return NDIS_STATUS_SUCCESS;
  return cfCreateAndPostEvent(flow, MMAC_EV_ORD_RESET_REQUEST, 0, nullptr, 0) |
         cfCreateAndPostEvent(flow, MMAC_EV_VOKRA_OID_341, 0, event->data, event->length) |
         cfCreateAndPostEvent(flow, MMAC_EV_ORD_RESET_COMPLETE, 0, nullptr, 0);
}

NDIS_STATUS setMonitorChannel(MsysService* s, FlowContext* flow, OidEventRequest* r, bool withExtension) {
  // The short form ends with the channel byte at offset 4, so 5 bytes are enough. The long form
  // pads to offset 8 for the extension, giving 12. Bytes 01 00 00 00, 06, three of padding, 01 00
  // 00 00 mean band 1, channel 6, extension 1; the short form always uses extension 0.
  const ULONG length = withExtension ? kBandChannelExSetLength : kBandChannelSetLength;
  if (!setBufferHolds(r, length)) return NDIS_STATUS_INVALID_LENGTH;
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  const NDIS_STATUS status =
      prvMsysSetSnifferOrdinals(s, flow, readU32(b), b[4], withExtension ? readU32(b + 8) : 0);
  // bytesWritten stays at the zero set by requestOf when the channel is refused, so a failed set
  // never claims to have consumed the buffer.
  if (status == NDIS_STATUS_SUCCESS) *r->bytesWritten = length;
  return status;
}

// {u32 5 GHz mask; u32 2.4 GHz mask} of the channels whose EEPROM flags are valid.
NDIS_STATUS answerChannelList(MsysService* s, OidEventRequest* r) {
  Mib* mib = msysMib(s);
  if (!mib->chTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG masks[2] = {};
  MibLockRequest lock{};
  lock.chTable = mib->chTable;
  // One lock covers both loops, so the two masks describe the same state of the table. The flag
  // pointers are used only while it is held, and it is released before the answer is copied out.
  imibAquireTblLock(mib, &lock);
  for (ULONG i = 0; i < sizeof(kChannelListChannels52); i++) {
    const UCHAR* flags = mibChTlbGetChannelEepromInfo(mib->chTable, kTableBand52, kChannelListChannels52[i]);
    // A channel without a table entry yields no flags and simply leaves its bit clear.
    if (flags && (flags[0] & CHANNEL_FLAG_VALID)) masks[0] |= 1u << i;
  }
  for (UCHAR i = 0; i < kChannels24; i++) {
    // Channels count from 1 and bits from 0: channel 1 is bit 0 and channel 11 is bit 10. With all
    // 14 valid the mask is 0x3FFF.
    const UCHAR* flags = mibChTlbGetChannelEepromInfo(mib->chTable, kTableBand24, static_cast<UCHAR>(i + 1));
    if (flags && (flags[0] & CHANNEL_FLAG_VALID)) masks[1] |= 1u << i;
  }
  imibReleaseTblLock(mib, &lock);
  return answer(r, masks, sizeof(masks));
}

}  // namespace

// Checks a band, channel and extension, stores them as the sniffer ordinals and, in some modes,
// requests a receiver update. The checks all come before the first write, so a refused combination
// leaves the previous settings untouched.
NDIS_STATUS prvMsysSetSnifferOrdinals(MsysService* s, FlowContext* flow, ULONG band, UCHAR channel,
                                      ULONG extension) {
  Mib* mib = msysMib(s);
  if (!mib) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The side table has three entries: anything above is no extension this driver knows.
  if (extension >= sizeof(kExtensionSides) / sizeof(kExtensionSides[0])) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG mode = mibOrdTblGet(mib->ordTable, MIB_CURRENT_OPERATION_MODE);
  const ULONG macType = mibOrdTblGet(mib->ordTable, MIB_MAC_TYPE);
  const bool band24 = band == kOidBand24;
  // A channel has to pass this fixed list as well as the channel table. On 2.4 GHz, 1 to 14 pass
  // while 0 and 15 do not; on 5 GHz the channel must appear in kMonitorChannels52.
  const bool listed = band24 ? (channel >= 1 && channel <= kChannels24)
                             : inList(kMonitorChannels52, sizeof(kMonitorChannels52), channel);
  UCHAR allowed = 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  {
    MibLockRequest lock{};
    lock.chTable = mib->chTable;
    imibAquireTblLock(mib, &lock);
    // The table is asked in its own terms: the band is translated from the OID's numbering and the
    // extension becomes a side code, so extension 2 is passed as 3. The lock is held for this call
    // only and is released before the ordinals are set.
    status = mUtilIsValidExtensionChannel(mib->chTable, channel, band24 ? kTableBand24 : kTableBand52,
                                          kExtensionSides[extension], &allowed);
    imibReleaseTblLock(mib, &lock);
  }
  // MAC type 1 takes no extension channel on 2.4 GHz, whatever the table allowed. Extension 0 on
  // that band and every 5 GHz request keep the table's verdict.
  if (macType == 1 && band24 && extension != 0) {
    BREADCRUMB();
    allowed = 0;
  }
  if (!listed || !allowed) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The band and extension are stored in the OID's numbering, not the table's, so the
  // band-and-channel queries can return the ordinals without converting them.
  status |= mibOrdTblSet(mib->ordTable, MIB_SNIFFER_BAND, band);
  status |= mibOrdTblSet(mib->ordTable, MIB_SNIFFER_CHANNEL, channel);
  status |= mibOrdTblSet(mib->ordTable, MIB_SNIFFER_CHANNEL_OFFSET, extension);
  // The update is posted only when the current operation mode is 0 or 2. In other modes the
  // ordinals are just stored. A failed post leaves a trace but does not change the result.
  if ((mode == 0 || mode == 2) && cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0) !=
                                      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  // Statuses are joined with OR, so any failure makes the result non-zero, but a mix of failures
  // need not equal any single status code. Compare it only with success.
  return status;
}

// Sets are dealt with first, then kinds that are not queries are refused, and what remains is
// answered by OID. Most answers go through answer or answerWord, which apply the buffer length
// rule.
NDIS_STATUS msysHandleEvOidGen(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  if (isSet(r)) {
    // The lookahead set is accepted without reading its value: the whole buffer is reported as
    // consumed, and the query keeps returning kFrameBytes.
    if (r->oid == OID_GEN_CURRENT_LOOKAHEAD) {
      *r->bytesWritten = r->bufferLength;
      return NDIS_STATUS_SUCCESS;
    }
    BREADCRUMB();
    return NDIS_STATUS_INVALID_OID;
  }
  if (!isQuery(r)) {
    // A method, or a kind no OID takes: nothing here answers it.
    BREADCRUMB();
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  Alon* alon = msysAlon(s);
  Mib* mib = msysMib(s);
  // Both queue sizes are used as powers of two. A tfd of 8 gives 1 << 8 = 256 send packets and
  // 1514 << 8 = 387584 bytes of transmit space. Without an adapter object both are 0, which
  // reports one packet and 1514 bytes. Masking with 31 where they are used keeps the shift within
  // a 32-bit word.
  const ULONG tfd = alon ? alon->mib.TfdQueueSize : 0;
  const ULONG rfd = alon ? (alon->mib.RfdQueueSize & 0xFF) : 0;
  switch (r->oid) {
    case OID_GEN_HARDWARE_STATUS:
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE:
    case OID_GEN_RCV_ERROR:
    case OID_GEN_RCV_NO_BUFFER: return answerWord(r, 0);
    case OID_GEN_MAXIMUM_LOOKAHEAD:
    case OID_GEN_MAXIMUM_FRAME_SIZE:
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
    case OID_GEN_CURRENT_LOOKAHEAD: return answerWord(r, kFrameBytes);
    case OID_GEN_TRANSMIT_BUFFER_SPACE: return answerWord(r, kTotalBytes << (tfd & 31));
    case OID_GEN_RECEIVE_BUFFER_SPACE: return answerWord(r, kTotalBytes << (rfd & 31));
    case OID_GEN_VENDOR_ID: {
      // The OUI is the address's first three bytes, in the three low bytes of the word.
      UCHAR address[6] = {};
      if (!mib || mibOrdVarLenTblGetLocked(mib, MIB_VL_PERMANENT_ADDRESS, sizeof(address), address) !=
                      NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      const UCHAR id[4] = {address[0], address[1], address[2], 0};
      return answer(r, id, sizeof(id));
    }
    case OID_GEN_VENDOR_DESCRIPTION: {
      const RegStrValue* text = mib ? mibRegStrTblGet(mib->regStrTable, kMmacRegStrDriverDesc) : nullptr;
      if (!text) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      // One byte is kept for the terminator. Text that would fill the array or more is cut to its
      // size minus one, so the copy and the length + 1 reported below still fit in copy.
      const ULONG length = text->length < sizeof(text->text) ? text->length : sizeof(text->text) - 1;
      char copy[sizeof(text->text)];
      RtlCopyMemory(copy, text->text, length);
      copy[length] = 0;
      return answer(r, copy, length + 1);
    }
    case OID_GEN_DRIVER_VERSION: {
      const USHORT version = 0x0600;
      return answer(r, &version, sizeof(version));
    }
    case OID_GEN_MAXIMUM_TOTAL_SIZE: return answerWord(r, kTotalBytes);
    case OID_GEN_MAC_OPTIONS: {
      // The plain value is used when there is no registry table or when bit 0x20 of the row is
      // set. The two values differ only in bit 0x40.
      const bool plain = !s->registryValues || (mibRegTblGet(s->registryValues, kRegTGeEnableBits) & 0x20);
      return answerWord(r, plain ? 0x0D : 0x4D);
    }
    case OID_GEN_MAXIMUM_SEND_PACKETS: return answerWord(r, 1u << (tfd & 31));
    case OID_GEN_VENDOR_DRIVER_VERSION: return answerWord(r, kVendorDriverVersion);
    case OID_GEN_PHYSICAL_MEDIUM: return answerWord(r, 1);
    case OID_GEN_STATISTICS: {
      // The record is built directly in the caller's buffer instead of through answer, because
      // other services add to it there. The length and pointer checks are therefore repeated here,
      // and must precede the zeroing.
      if (r->bufferLength < kGenStatisticsLength) {
        BREADCRUMB();
        *r->bytesNeeded = kGenStatisticsLength;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      if (!r->buffer) {
        BREADCRUMB();
        return WDRV_STATUS_BAD_ARGUMENT;
      }
      // The receive and send services add their counters and supported bits after this
      // one: the record starts clean, so every byte reported written is.
      auto* head = static_cast<UCHAR*>(r->buffer);
      RtlZeroMemory(head, kGenStatisticsLength);
      // The first four bytes follow the layout of an NDIS object header: type, revision and a
      // 16-bit size, here 152.
      head[0] = 0x80;
      head[1] = 1;
      put16(head + 2, kGenStatisticsLength);
      *r->bytesWritten = kGenStatisticsLength;
      return NDIS_STATUS_SUCCESS;
    }
    default:
      BREADCRUMB();
      return NDIS_STATUS_INVALID_OID;
  }
}

NDIS_STATUS msysHandleEvOid8023(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  if (!isQuery(r)) return NDIS_STATUS_NOT_SUPPORTED;
  // Port 1 reads its address from the PAN slot for both address OIDs; every other port uses the
  // station slots.
  const bool pan = r->port == 1;
  switch (r->oid) {
    case OID_802_3_MAXIMUM_LIST_SIZE: return answerWord(r, 32);
    case OID_802_3_RCV_ERROR_ALIGNMENT:
    case OID_802_3_XMIT_ONE_COLLISION:
    case OID_802_3_XMIT_MORE_COLLISIONS: return answerWord(r, 0);
    case OID_DOT11_CURRENT_ADDRESS: return answerAddress(s, r, pan ? MIB_VL_PAN_MAC_ADDRESS : MIB_VL_MAC_ADDRESS, false);
    case OID_DOT11_PERMANENT_ADDRESS:
      return answerAddress(s, r, pan ? MIB_VL_PAN_MAC_ADDRESS : MIB_VL_PERMANENT_ADDRESS, true);
    default:
      BREADCRUMB();
      return NDIS_STATUS_INVALID_OID;
  }
}

// Has its own argument checks instead of requestOf, because its callers get different statuses: a
// missing buffer or counter gives NDIS_STATUS_BUFFER_OVERFLOW here, and a query still learns the 8
// bytes it needs if bytesNeeded exists.
NDIS_STATUS msysHandleEvCurrentOperationalModeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (event->id != MMAC_EV_OID_DOT11_CURRENT_OPERATION_MODE || !event->data ||
      event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* r = static_cast<OidEventRequest*>(event->data);
  // Each counter is cleared on its own, since either may be missing at this point; the test that
  // requires both comes next.
  if (r->bytesWritten) *r->bytesWritten = 0;
  if (r->bytesNeeded) *r->bytesNeeded = 0;
  if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    if (r->bytesNeeded && isQuery(r)) *r->bytesNeeded = kOperationModeLength;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  if (r->bufferLength < kOperationModeLength) {
    BREADCRUMB();
    *r->bytesNeeded = kOperationModeLength;
    // A short query gets the overflow status and any other kind gets the invalid-length status.
    // Both learn the needed length through bytesNeeded.
    return isQuery(r) ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_INVALID_LENGTH;
  }
  // Separates two refusals: an unknown kind is invalid data, while a method is a known kind that
  // fails at the next check.
  if (!isQuery(r) && !isSet(r) && r->kind != kOidKindPrivateMethod && r->kind != kOidKindPublicMethod) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  Mib* mib = msysMib(msysOf(service));
  if (!mib || (!isQuery(r) && !isSet(r))) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* words = static_cast<UCHAR*>(r->buffer);
  if (isQuery(r)) {
    ULONG mode = 0;
    if (mibOrdTblGet(mib->ordTable, MIB_NETWORK_MONITOR_MODE, &mode) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // The mode is the second word of the 8-byte structure, at offset 4, for the query and for the
    // set.
    put32(words + 4, mode);
  } else {
    mibOrdTblSet(mib->ordTable, MIB_NETWORK_MONITOR_MODE, readU32(words + 4));
  }
  *r->bytesWritten = kOperationModeLength;
  *r->bytesNeeded = kOperationModeLength;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS msysHandleEvOidVokra(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  Mib* mib = msysMib(s);
  if (!mib) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (isSet(r)) {
    switch (r->oid) {
      case OID_VOKRA_ISV_PMODE_ENABLE:
        if (!setBufferHolds(r, sizeof(ULONG))) return NDIS_STATUS_INVALID_LENGTH;
        *r->bytesWritten = sizeof(ULONG);
        return setMonitorMode(s, flow, readU32(r->buffer));
      // Turning the monitor mode off needs no input, so the buffer is not checked.
      case OID_VOKRA_ISV_PMODE_DISABLE: return setMonitorMode(s, flow, kModeDisabled);
      case OID_VOKRA_ADAPTER_STATISTICS: return clearStatistics(s, flow, event);
      case OID_VOKRA_ISV_PMODE_BAND_CHANNEL: return setMonitorChannel(s, flow, r, false);
      case OID_VOKRA_ISV_PMODE_BAND_CHANNEL_EX: return setMonitorChannel(s, flow, r, true);
      default:
        BREADCRUMB();
        return NDIS_STATUS_INVALID_OID;
    }
  }
  // Every set has returned from the switch above, so only other kinds get here.
  switch (r->oid) {
    case OID_VOKRA_FIRMWARE_VERSION: {
      // Zeroed first, so that any byte the version call does not fill reaches the caller as zero.
      UCHAR record[kMsysVersionRecordLength] = {};
      prvMsysGetVersionInfo(s, record, sizeof(record));
      return answer(r, record, sizeof(record));
    }
    case OID_VOKRA_ADAPTER_CONFIGURATION: {
      UCHAR header[kPciHeaderBytes];
      NDIS_STATUS status = readPciHeader(s, header);
      if (status != NDIS_STATUS_SUCCESS) return status;
      // The offsets are those of the standard PCI configuration header: 0x3C is the interrupt
      // line, 0x10 the first base address register and 0x28 the CardBus CIS pointer. Fields not
      // filled below stay zero.
      UCHAR record[40] = {};
      put32(record + 0, header[0x3C]);
      put32(record + 8, readU32(header + 0x10));
      put32(record + 16, readU32(header + 0x28));
      put16(record + 34, 4);
      return answer(r, record, sizeof(record));
    }
    case OID_VOKRA_DEVICE_INFORMATION: {
      UCHAR header[kPciHeaderBytes];
      NDIS_STATUS status = readPciHeader(s, header);
      if (status != NDIS_STATUS_SUCCESS) return status;
      // Holds the vendor and device ids, the subsystem vendor and subsystem ids and, from 0x08,
      // the revision. The ids are copied as raw bytes, so they keep the header's little-endian
      // order.
      UCHAR record[18] = {};
      RtlCopyMemory(record + 0, header + 0x00, 2);
      RtlCopyMemory(record + 2, header + 0x02, 2);
      RtlCopyMemory(record + 4, header + 0x2C, 2);
      RtlCopyMemory(record + 6, header + 0x2E, 2);
      record[8] = header[0x08];
      put16(record + 12, 4);
      return answer(r, record, sizeof(record));
    }
    case OID_VOKRA_ISV_SNIFFER_STATE: return answerWord(r, mibOrdTblGet(mib->ordTable, MIB_CURRENT_OPERATION_MODE));
    case OID_VOKRA_ISV_CHANNEL_LIST: return answerChannelList(s, r);
    case OID_VOKRA_ISV_PMODE_BAND_CHANNEL: {
      const ULONG v[2] = {mibOrdTblGet(mib->ordTable, MIB_SNIFFER_BAND), mibOrdTblGet(mib->ordTable, MIB_SNIFFER_CHANNEL)};
      return answer(r, v, sizeof(v));
    }
    case OID_VOKRA_ISV_PMODE_BAND_CHANNEL_EX: {
      const ULONG v[3] = {mibOrdTblGet(mib->ordTable, MIB_SNIFFER_BAND), mibOrdTblGet(mib->ordTable, MIB_SNIFFER_CHANNEL),
                          mibOrdTblGet(mib->ordTable, MIB_SNIFFER_CHANNEL_OFFSET)};
      return answer(r, v, sizeof(v));
    }
    default:
      BREADCRUMB();
      return NDIS_STATUS_INVALID_OID;
  }
}
