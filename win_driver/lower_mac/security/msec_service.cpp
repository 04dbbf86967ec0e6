// The lower security service: creation, start-up and its event table, and the small
// request handlers (statistics, key capability and material, wake-on-WLAN configuration,
// current profile, the security table dump, the diagnostic set dispatcher, the key view).
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/security/msec_internal.h"

namespace {

// Creates the lower security service and answers its events. mSecurityAddService allocates the
// context and registers one handler, for MMAC_EV_INIT; that handler fills in the tables and
// defaults, then registers the rest from kSubscriptions. Most handlers check their arguments, get
// the context from the service and read an OID request out of the event data. Handlers that touch
// keys, the wake-on-WLAN configuration or the profile name do so under the station-table lock, and
// what goes to the microcode is copied first and sent after the lock scope has ended.
constexpr char kName[] = "MmacSecurityService";
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Dot11 statistics record words of the nine unicast and nine multicast counters.
constexpr ULONG kDot11UnicastWord = 9;
// Words are eight bytes: the unicast block covers bytes 72 to 143, the multicast block starts at
// 184, and the record must hold (23 + 9) * 8 = 256 bytes.
constexpr ULONG kDot11MulticastWord = 23;
constexpr ULONG kDot11StatisticsBytes = (kDot11MulticastWord + 9) * 8;

constexpr ULONG kKeyMaterialType1 = 1;
constexpr ULONG kKeyMaterialType2 = 2;
// Type 1 layout: type at 0, key B at 8, its length at 40, key A at 44, its length at 76.
constexpr ULONG kKeyMaterialType1Bytes = 80;
// Type 2 layout: type at 0, key A at 8, key B at 24, both 16 bytes with no length fields.
constexpr ULONG kKeyMaterialType2Bytes = 40;

// The pointer is the address of the context's head, yet the whole context is freed through it.
// That works only while head is the first member.
NDIS_STATUS prvmSecurityFreeService(MacService* service) {
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

ULONG readU32(const UCHAR* p) {
  ULONG v;
  RtlCopyMemory(&v, p, sizeof(v));
  return v;
}

// The result points into the event's own data, so it is good only as long as the event. Null means
// missing or too short, and callers must test for it.
const OidEventRequest* oidRequestOf(const MacEvent* event) {
  if (!event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  return static_cast<const OidEventRequest*>(event->data);
}

// A method request is neither a query nor a set by these two tests.
bool isQuery(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }
bool isSet(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }

// Both places for a count are optional and skipped when null, so handlers can report without
// checking.
void setCounts(const OidEventRequest* r, ULONG done, ULONG needed) {
  if (ULONG* first = mmacOidFirstCount(r)) *first = done;
  if (r->bytesNeeded) *r->bytesNeeded = needed;
}

// prvmSecCheckOidParams: the event is the expected one and carries its request.
NDIS_STATUS prvmSecCheckOidParams(const MacEvent* event, ULONG eventId, const OidEventRequest** out) {
  if (event->id != eventId) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *out = oidRequestOf(event);
  // On this path the caller's pointer has been set to null; on a wrong event id it is left
  // untouched.
  if (!*out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return NDIS_STATUS_SUCCESS;
}

// Does no setup of its own and just posts the completion event. The reset and resume handler ends
// through it as well.
NDIS_STATUS prvmSecurityHandleSetupEvent(MacService*, FlowContext* flow, MacEvent*) {
  NDIS_STATUS status = cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Serves both reset and resume. Only global keys are sent from here; a station's own keys follow
// when its new-station event arrives.
NDIS_STATUS mSecurityHandleResetAndResumeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  {
    // This scope has to close before the resend, which takes the lock itself. With wowConfigured
    // at 0, new stations get no wake-on-WLAN data until the next configuration event.
    MsecLock lock(s);
    if (lock.Acquire()) s->wowConfigured = 0;
  }
  // The microcode lost its key table.
  if (prvmSecurityResendGlobalKeys(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // Posted even if the resend failed, so that whoever waits for the completion is not held up by a
  // key.
  return prvmSecurityHandleSetupEvent(service, flow, event);
}

NDIS_STATUS mSecurityHandleDot11Statistics(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  const OidEventRequest* r = oidRequestOf(event);
  if (!r || !isQuery(r->kind)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The transmit and receive services fill the rest of the record in the same flow.
  if (!r->buffer || r->bufferLength < kDot11StatisticsBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* words = static_cast<UCHAR*>(r->buffer);
  // Just the two blocks of nine counters are written; the words around them are left as they were.
  RtlCopyMemory(words + kDot11UnicastWord * 8, &s->statistics[0], 9 * sizeof(ULONG64));
  RtlCopyMemory(words + kDot11MulticastWord * 8, &s->statistics[kMsecStatMulticast], 9 * sizeof(ULONG64));
  setCounts(r, 0, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mSecurityHandleDot11StatisticsReset(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // Clears the unicast and multicast counters together, as they share one array.
  RtlZeroMemory(msecOf(service)->statistics, sizeof(msecOf(service)->statistics));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mSecurityHandleEvMHKeyCapability(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const OidEventRequest* r = nullptr;
  // The test relies on NDIS_STATUS_SUCCESS being 0: any other status leaves the handler here.
  if (NDIS_STATUS status = prvmSecCheckOidParams(event, MMAC_EV_OID_KEY_CAPABILITY, &r)) return status;
  if (isQuery(r->kind)) {
    // A missing or short buffer gets the needed size of 4 back, so the caller can ask again.
    if (!r->buffer || r->bufferLength < sizeof(ULONG)) {
      setCounts(r, 0, sizeof(ULONG));
      return NDIS_STATUS_INVALID_LENGTH;
    }
    const ULONG value = kKeyCapabilityValue;
    RtlCopyMemory(r->buffer, &value, sizeof(value));
    setCounts(r, sizeof(ULONG), sizeof(ULONG));
    return NDIS_STATUS_SUCCESS;
  }
  // A set is accepted without changing anything; a method request ends as an invalid OID.
  if (isSet(r->kind)) return NDIS_STATUS_SUCCESS;
  return NDIS_STATUS_INVALID_OID;
}

// Stores the wake-on-WLAN keys for prvmSecurityHandleWowConfigEvent to send later; nothing goes to
// the microcode from here. The buffer's first word picks one of two layouts, and each has its own
// minimum length.
NDIS_STATUS mSecurityHandleEvMHKeyMaterial(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  const OidEventRequest* r = nullptr;
  if (NDIS_STATUS status = prvmSecCheckOidParams(event, MMAC_EV_OID_KEY_MATERIAL, &r)) return status;
  if (!isSet(r->kind)) return NDIS_STATUS_INVALID_OID;
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  if (!b || r->bufferLength < sizeof(ULONG)) {
    setCounts(r, 0, sizeof(ULONG));
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const ULONG type = readU32(b);
  // The configuration is copied out for the microcode on another processor: it changes
  // only under the station-table lock, as the keys do.
  MsecLock lock(s);
  // Taking the reference reads nothing, so it may come before the lock.
  WowSecurityConfig& c = s->wowConfig;
  if (type == kKeyMaterialType1) {
    if (r->bufferLength < kKeyMaterialType1Bytes) {
      setCounts(r, 0, kKeyMaterialType1Bytes);
      return NDIS_STATUS_INVALID_LENGTH;
    }
    // Read from the caller's buffer before the lock is taken, so a refused request leaves the
    // stored configuration as it was.
    const ULONG lengthB = readU32(b + 40), lengthA = readU32(b + 76);
    // Each key field holds 32 bytes: a longer key cannot be stored and is refused whole.
    if (lengthA > kMsecWowKeyBytes || lengthB > kMsecWowKeyBytes) {
      BREADCRUMB();
      setCounts(r, 0, kKeyMaterialType1Bytes);
      return NDIS_STATUS_INVALID_DATA;
    }
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // The full 32-byte field is copied whatever the length says; the stored length tells how much
    // of it counts.
    RtlCopyMemory(c.keyB, b + 8, kMsecWowKeyBytes);
    RtlCopyMemory(c.keyA, b + 44, kMsecWowKeyBytes);
    // The cast loses nothing, since both lengths were checked against kMsecWowKeyBytes above.
    c.keyALength = static_cast<USHORT>(lengthA);
    c.keyBLength = static_cast<USHORT>(lengthB);
    setCounts(r, kKeyMaterialType1Bytes, kKeyMaterialType1Bytes);
  } else if (type == kKeyMaterialType2) {
    if (r->bufferLength < kKeyMaterialType2Bytes) {
      setCounts(r, 0, kKeyMaterialType2Bytes);
      return NDIS_STATUS_INVALID_LENGTH;
    }
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // These keys fill just 16 of the 32 bytes in a field. Without the clearing, bytes 16 to 31 of
    // an earlier type 1 key would stay behind them.
    RtlZeroMemory(&c, sizeof(c));
    RtlCopyMemory(c.keyA, b + 8, 16);
    RtlCopyMemory(c.keyB, b + 24, 16);
    c.keyALength = 16;
    c.keyBLength = 16;
    setCounts(r, kKeyMaterialType2Bytes, kKeyMaterialType2Bytes);
  }
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  // From now on a wake-on-WLAN configuration event sends the stored keys instead of just noting
  // that it came.
  s->keyMaterialPresent = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmSecurityHandleWowConfigEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  WowSecurityConfig copy;
  {
    MsecLock lock(s);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // Set before the check for key material: the new-station handler goes by this flag and sends
    // counters and phase-1 keys even when no material is stored.
    s->wowConfigured = 1;
    if (!s->keyMaterialPresent) return NDIS_STATUS_SUCCESS;
    // The send happens outside the lock, so it works on a copy that a concurrent key-material
    // request cannot change halfway.
    copy = s->wowConfig;
  }
  HostCommand command{HOST_CMD_WOWLAN_SECURITY_CONFIG, sizeof(copy), &copy, nullptr, flow};
  return mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
}

NDIS_STATUS prvmSecurityHandleCurrentProfileSet(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  const OidEventRequest* r = oidRequestOf(event);
  if (!r || !r->buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const auto* name = static_cast<const char*>(r->buffer);
  // Looked at no further than the buffer or 256 characters.
  const ULONG limit = r->bufferLength < kMsecProfileChars ? r->bufferLength : kMsecProfileChars;
  MsecLock lock(s);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  ULONG length = 0;
  while (length < limit && name[length]) length++;
  // The name is stored only if its terminator was found. Four characters and a zero in a 5-byte
  // buffer give length 4 and are stored; the same four in a 4-byte buffer are not, and the old
  // name stays.
  if (length < kMsecProfileChars && length < r->bufferLength) {
    // Cleared first so that a shorter name does not keep the tail of a longer one.
    RtlZeroMemory(s->profileName, sizeof(s->profileName));
    RtlCopyMemory(s->profileName, name, length);
  }
  // The whole buffer is reported as used, also when the name was not taken.
  setCounts(r, r->bufferLength, r->bufferLength);
  return NDIS_STATUS_SUCCESS;
}

// Writes a count followed by one fixed-size entry per station. It walks the table twice, first to
// count and then to copy, and holds the lock across both so that the size checked is the size
// written.
NDIS_STATUS prvmSecurityHandleSvOids(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  const OidEventRequest* r = oidRequestOf(event);
  if (!r) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Other OIDs are passed over with success and their counts are not touched.
  if (r->oid != OID_SV_STA_TBL_FLD_SECURITY) return NDIS_STATUS_SUCCESS;
  // A query only: a set or a method would have the dump written into its input.
  if (r->kind != kOidKindPrivateQuery && r->kind != kOidKindPublicQuery) {
    setCounts(r, 0, 0);
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  auto dumpCounts = [&](ULONG written, ULONG needed) { setCounts(r, written, needed); };
  MsecLock lock(s);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  MibRecordIterator* iterator = nullptr;
  // From here on the iterator is ours and has to be freed on every way out.
  if (mibStaTblGetAllRecords(s->staTable, kMibAllTypes, &iterator) != NDIS_STATUS_SUCCESS || !iterator) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Broadcast records are left out here and again in the copy loop; the two tests must stay the
  // same or the buffer check no longer fits.
  ULONG count = 0;
  void* record = nullptr;
  for (NDIS_STATUS at = mibRecordIteratorMoveFirst(iterator, &record); at == NDIS_STATUS_SUCCESS && record;
       at = mibRecordIteratorMoveNext(iterator, &record))
    if (!msecIsBroadcast(static_cast<const AddStaParams*>(record)->stationAddress)) count++;
  const ULONG needed = sizeof(ULONG) + kSvDumpStationBytes * count;
  const ULONG room = mmacIsMethodKind(r->kind) ? r->outputLength : r->bufferLength;
  // With three stations the buffer must hold 4 + 3 * kSvDumpStationBytes; a short one gets that
  // number back and no partial dump.
  if (!r->buffer || room < needed) {
    mibRecordIteratorFree(iterator);
    dumpCounts(0, needed);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* out = static_cast<UCHAR*>(r->buffer);
  RtlCopyMemory(out, &count, sizeof(count));
  UCHAR* at = out + sizeof(ULONG);
  for (NDIS_STATUS it = mibRecordIteratorMoveFirst(iterator, &record); it == NDIS_STATUS_SUCCESS && record;
       it = mibRecordIteratorMoveNext(iterator, &record)) {
    // A station record is read as AddStaParams to get at its address.
    const UCHAR* address = static_cast<const AddStaParams*>(record)->stationAddress;
    if (msecIsBroadcast(address)) continue;
    void* field = nullptr;
    RtlCopyMemory(at, address, 6);
    // A station without security data still gets its entry, with zeros after the address, so the
    // count and the spacing hold.
    if (mibStaTblGetFld(s->staTable, kMmacStaFieldSecurity, record, &field) == NDIS_STATUS_SUCCESS && field)
      RtlCopyMemory(at + 6, field, kMsecDumpKeyBytes);
    else
      RtlZeroMemory(at + 6, kMsecDumpKeyBytes);
    // Key material and the driver's own pointers never leave the driver.
    for (ULONG k = 0; k < 4; k++) {
      // The field is treated as four SecurityKey in a row, starting after the 6 address bytes.
      // Changing the order in StationSecurity or SecurityKey changes what is blanked here.
      UCHAR* key = at + 6 + k * sizeof(SecurityKey);
      RtlZeroMemory(key, kMsecKeyMaterialBytes);
      RtlZeroMemory(key + offsetof(SecurityKey, previousKey), sizeof(SecurityKey*));
    }
    at += kSvDumpStationBytes;
  }
  mibRecordIteratorFree(iterator);
  dumpCounts(needed, needed);
  return NDIS_STATUS_SUCCESS;
}

// The head holds a u32 sub id at 0 and a u16 record length at 4; the record follows after
// kSvSetHeadBytes. An unknown sub id is passed over with success.
NDIS_STATUS prvmSecurityHandleSvSet(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  const auto* d = static_cast<const UCHAR*>(event->data);
  if (!d || event->length < kSvSetHeadBytes) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const ULONG subId = readU32(d);
  USHORT length;
  RtlCopyMemory(&length, d + 4, sizeof(length));
  ULONG expected = 0;
  if (subId == kSvSubIdMicKey)
    expected = kSvMicKeyRecordBytes;
  else if (subId == kSvSubIdReplayCounter)
    expected = kSvReplayCounterRecordBytes;
  else
    return NDIS_STATUS_SUCCESS;
  // The record's own length must match, and the event must carry that many bytes.
  if (length != expected || event->length < kSvSetHeadBytes + expected) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  return subId == kSvSubIdMicKey ? mSecuritySetSvMicKey(s, d + kSvSetHeadBytes)
                                 : mSecuritySetSvReplaycounter(s, d + kSvSetHeadBytes);
}

// Prints state and counters of one key, one line per field, without its key bytes.
void printKey(VornTextBuffer* text, const char* prefix, const SecurityKey& k) {
  vornBufferPrintf(text, "%s.Cipher %lu\n", prefix, static_cast<unsigned long>(k.Cipher));
  vornBufferPrintf(text, "%s.CKipIV %lu\n", prefix, static_cast<unsigned long>(k.CKipIV));
  vornBufferPrintf(text, "%s.keyCounter %lu\n", prefix, static_cast<unsigned long>(k.keyCounter));
  vornBufferPrintf(text, "%s.KeyFlags %lu\n", prefix, static_cast<unsigned long>(k.KeyFlags));
  vornBufferPrintf(text, "%s.KeyIndex %lu\n", prefix, static_cast<unsigned long>(k.KeyIndex));
  vornBufferPrintf(text, "%s.KeyLength %lu\n", prefix, static_cast<unsigned long>(k.KeyLength));
  vornBufferPrintf(text, "%s.liTimeStamp %lu\n", prefix, static_cast<unsigned long>(k.liTimeStamp & 0xFFFFFFFF));
  // Joins the two 16-bit halves into one number: low 0x1234 and zero 0 print as 1234. The upper 32
  // counter bits are not shown.
  const ULONG rsc0 = k.RSC[0].low | (static_cast<ULONG>(k.RSC[0].zero) << 16);
  vornBufferPrintf(text, "%s.RSC[0] %X\n", prefix, rsc0);
  vornBufferPrintf(text, "%s.staId %d\n", prefix, static_cast<int>(k.staId));
  const ULONG tsc0 = k.TSC.low | (static_cast<ULONG>(k.TSC.zero) << 16);
  vornBufferPrintf(text, "%s.TSC[0] %X\n", prefix, tsc0);
}

NDIS_STATUS mSecVornStaTbl(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  if (!event->data || event->length < sizeof(VornViewContext*)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  VornViewContext* view = nullptr;
  // The event data holds a pointer to the view, not the view itself; the text is appended to that
  // view's buffer.
  RtlCopyMemory(&view, event->data, sizeof(view));
  if (!view || view->view != kMsecViewStationKeys) return NDIS_STATUS_SUCCESS;
  MsecLock lock(s);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  MibRecordIterator* iterator = nullptr;
  if (mibStaTblGetAllRecords(s->staTable, kMibAllTypes, &iterator) != NDIS_STATUS_SUCCESS || !iterator) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  int number = 0;
  void* record = nullptr;
  for (NDIS_STATUS at = mibRecordIteratorMoveFirst(iterator, &record); at == NDIS_STATUS_SUCCESS && record;
       at = mibRecordIteratorMoveNext(iterator, &record)) {
    void* field = nullptr;
    // A station without security data is skipped before the number goes up, so the printed numbers
    // have no gaps.
    if (mibStaTblGetFld(s->staTable, kMmacStaFieldSecurity, record, &field) != NDIS_STATUS_SUCCESS || !field)
      continue;
    const auto* sec = static_cast<const StationSecurity*>(field);
    vornBufferPrintf(&view->text, "===== %d ==========\n", number++);
    printKey(&view->text, "UnicastKey", sec->UnicastKey);
    printKey(&view->text, "MulticastKey", sec->MulticastKey);
  }
  mibRecordIteratorFree(iterator);
  return NDIS_STATUS_SUCCESS;
}

// One row of the table that ties an event id to its handler.
struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

// Adding a handler takes just a new row here. Reset and resume share one handler; the frame path
// is subscribed separately afterwards.
constexpr Subscription kSubscriptions[] = {
    {MMAC_EV_SETUP, prvmSecurityHandleSetupEvent},
    {MMAC_EV_KEY_SET, mSecurityHandleOidZwlanKeySet},
    {MMAC_EV_KEY_DELETE, mSecurityHandleOidZwlanKeyDel},
    {MMAC_EV_OLD_KEY_DELETE, mSecurityHandleEvOldKeyDel},
    {MMAC_EV_RESET_COMPLETE, mSecurityHandleResetAndResumeEvent},
    {MMAC_EV_NEW_STATION_ADDED, mSecurityHandleNewAddStationEvent},
    {MMAC_EV_OID_SV_STA_TBL_FLD_SECURITY, prvmSecurityHandleSvOids},
    {MMAC_EV_VORN_STATION_TABLE, mSecVornStaTbl},
    {MMAC_EV_RESUME, mSecurityHandleResetAndResumeEvent},
    {MMAC_EV_WOW_CONFIG, prvmSecurityHandleWowConfigEvent},
    {MMAC_EV_OID_KEY_CAPABILITY, mSecurityHandleEvMHKeyCapability},
    {MMAC_EV_OID_KEY_MATERIAL, mSecurityHandleEvMHKeyMaterial},
    {MMAC_EV_SV_SECURITY_SET, prvmSecurityHandleSvSet},
    {MMAC_EV_OID_CURRENT_PROFILE, prvmSecurityHandleCurrentProfileSet},
    {MMAC_EV_KEY_ACK, mSecuritySetKeyAckFlag},
    {MMAC_EV_WEP_KEY_ACK, mSecuritySetWepKeyAckFlag},
    {MMAC_EV_DOT11_STATISTICS, mSecurityHandleDot11Statistics},
    {MMAC_EV_DOT11_STATISTICS_RESET, mSecurityHandleDot11StatisticsReset},
    {MMAC_EV_FREE_UCODE_KEY_INDEX, mSecurityFreeUCodeKeyIndex},
};

NDIS_STATUS prvmSecurityRegisterToEvents(MmacSecurityContext* s) {
  EventManager* em = s->head.fp->eventManager;
  for (const Subscription& row : kSubscriptions) {
    // The old-key event is also raised by a timer, which is set up before its handler is
    // registered. The other rows need none.
    if (row.eventId == MMAC_EV_OLD_KEY_DELETE && emInitializeTimerForEvent(em, row.eventId) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    if (emRegisterHandlerForEvent(em, row.eventId, s->head.serviceId, row.handler) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  return prvmSecuritySubscribeFramePath(s);
}

// Runs on MMAC_EV_INIT. The order matters: table pointers first, then defaults, and registration
// last, so that no other handler meets a half-filled context.
NDIS_STATUS prvmSecurityInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  Mib* mib = s->head.fp ? s->head.fp->mib : nullptr;
  // The handlers use these tables without checking them again, so init fails here if one is
  // missing.
  if (!mib || !mib->ordTable || !mib->staTable) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  s->ordTable = mib->ordTable;
  s->mib = mib;
  s->staTable = mib->staTable;
  s->head.mib = mib;
  s->head.ordTable = mib->ordTable;
  s->head.staTable = mib->staTable;
  s->keyCounter = 1;
  // Set before the registry read, so that 1 stands if the read leaves the variable alone.
  s->ccmpRekeyPnCheckMode = 1;
  mibRegTblGet(mib->regIntTable, kRegCcmpReKeyPnCheckMode, &s->ccmpRekeyPnCheckMode);
  s->oldKeyTimeout = mibRegTblGet(mib->regIntTable, kRegTkipOldKeyTimeout);
  s->varLenTable = mib->varLenTable;
  if (!s->varLenTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlZeroMemory(s->profileName, sizeof(s->profileName));
  RtlZeroMemory(s->globalKeys, sizeof(s->globalKeys));
  RtlZeroMemory(s->previousGlobalKeys, sizeof(s->previousGlobalKeys));
  for (ULONG i = 0; i < kMsecGlobalKeys; i++) {
    // Zeroing alone does not mark a key as having no slot; the code compares with kMsecNoSlot.
    s->globalKeys[i].UCodeKeyIndex = kMsecNoSlot;
    s->previousGlobalKeys[i].UCodeKeyIndex = kMsecNoSlot;
  }
  // Has to be set explicitly too, because 0 is the id of a real global key.
  s->defaultTxKeyIndex = kMsecNoDefaultKey;
  RtlZeroMemory(s->statistics, sizeof(s->statistics));
  return prvmSecurityRegisterToEvents(s);
}

}  // namespace

// RtlCompareMemory returns the number of matching bytes, so 6 means that the whole address is
// equal.
bool msecIsBroadcast(const UCHAR* address) { return RtlCompareMemory(address, kBroadcast, 6) == 6; }

// On success the caller gets the head of a zeroed context whose tables stay unset until
// MMAC_EV_INIT arrives. On failure *out is not written.
NDIS_STATUS mSecurityAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSecurityContext* s = nullptr;
  // The allocation is tried up to kPoolTries times and stops at the first success.
  for (ULONG attempt = 0; attempt < kPoolTries && !s; attempt++)
    s = static_cast<MmacSecurityContext*>(OsAllocateZeroedMemory(sizeof(MmacSecurityContext)));
  if (!s) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  s->head.serviceId = serviceId;
  // The copy below includes the terminator; a name too long for the field fails the build instead
  // of overrunning it.
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  s->head.freeFn = prvmSecurityFreeService;
  // Must be set before the registration, as prvmSecurityInit reaches the tables through it.
  s->head.fp = fp;
  if (emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, serviceId, prvmSecurityInit) !=
      NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // The context has not been handed out yet, so it is freed here.
    prvmSecurityFreeService(&s->head);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
