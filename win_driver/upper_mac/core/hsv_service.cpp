// The upper diagnostic service: creation, the reset hooks, and the OIDs of versions, log
// levels and records, driver resets, set data, channel and priority switches.
#include "platform/ndis/miniport.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hsv_internal.h"

namespace {

constexpr char kName[] = "HMAC SV SERVICE";
constexpr ULONG kApiVersion = 0x00010003;
constexpr ULONG kApiVersionSetLength = 264;
constexpr ULONG kLogLevelLength = 8;
// Component ids run from 0 to 78. The constant table behind object type 15 repeats this count and
// the number of modules, 79 and 5.
constexpr ULONG kLogComponents = 79;
// Two words, index and flags, and then 65536 bytes that hold the record area and whatever remains,
// zeroed.
constexpr ULONG kLogBufferDescLength = 65544;
// The least buffer accepted, not the size of the answer: the present tables fill 4 + 5 * 648 + 79
// * 644 = 54120 bytes, and the rest up to this length stays zero.
constexpr ULONG kModuleListLength = 101112;
constexpr ULONG kModuleHeadBytes = 648;
constexpr ULONG kComponentBytes = 644;
constexpr ULONG kResetLength = 12;
constexpr ULONG kResetTypeBoth = 3;
constexpr ULONG kHsysStatusDiagnostic = 0x80000000;
constexpr ULONG kHsysStatusResetAsked = 0x00000008;
constexpr ULONG kSetDataMinimum = 8;
// Four bytes of id, two of data length and one byte that is not read here; the data starts behind
// them.
constexpr ULONG kSetDataHeader = 7;
constexpr ULONG kChannelSwitchMinimum = 12;
constexpr ULONG kChannelSwitchCommand = 208;
constexpr ULONG kRegConnectionPriority = 28;
constexpr ULONG kDbgFlagsResetWord = 0x2000;

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

NDIS_STATUS hsvHandleEvReset(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hsvHandleEvUpdateConnPrioritySwitchState(MacService*, FlowContext*, MacEvent*);

// hsvInit registers these rows in order, so a new event needs a row here and a handler. The three
// log events share hsvHandleSvOidLog, which tells them apart by event id.
const Subscription kSubscriptions[] = {
    {HMAC_EV_OID_SV_DRV_OBJ_ADDR, hsvHandleSvOidObjAddr},
    {HMAC_EV_OID_SV_DRV_MEM, hsvHandleSvOidDrvMem},
    {HMAC_EV_OID_SV_LOG_LEVEL, hsvHandleSvOidLog},
    {HMAC_EV_OID_SV_LOG_BUFFER_DESC, hsvHandleSvOidLog},
    {HMAC_EV_OID_SV_LOG_MODULE_LIST, hsvHandleSvOidLog},
    {HMAC_EV_OID_SV_RESET_DRIVER, hsvHandleSvOidReset},
    {HMAC_EV_OID_SV_API_VERSION, hsvHandleSvApiVersion},
    {HMAC_EV_OID_SV_ORDINAL, hsvHandleSvOidOrdinal},
    {HMAC_EV_OID_SV_SET_DATA, hsvHandleSvOidSetData},
    {HMAC_EV_RESET_COMPLETE, hsvHandleEvReset},
    {HMAC_EV_OID_SV_VORN, hsvHandleSvOidVorn},
    {HMAC_EV_VORN_TEST_VIEW, hsvHandleVornTestView},
    {HMAC_EV_VORN_BSS_TABLE_BASIC1, hsvHandleVornBssTblBasic1View},
    {HMAC_EV_VORN_BSS_TABLE_BASIC2, hsvHandleVornBssTblBasic2View},
    {HMAC_EV_VORN_BSS_VIEW, hsvHandleVornBssView},
    {HMAC_EV_OID_SV_CHANNEL_SWITCH, hsvHandleSvOidChannelSwitch},
    {HMAC_EV_OID_SV_CONNECTION_PRIORITY_SWITCH, hsvHandleSvOidConnectionPrioritySwitch},
    {HMAC_EV_UPDATE_CONN_PRIORITY_SWITCH, hsvHandleEvUpdateConnPrioritySwitchState},
};

// The log components by module; every tag not given equals the name.
struct Component {
  const char* name;
  const char* tag;
};
// A component's id is firstId plus its position, and that id is what the log level request takes.
// In the HMAC module, SV stands at position 10 and gets 50 + 10 = 60, so inserting an entry in the
// middle renumbers those behind it.
struct Module {
  const char* name;
  const Component* components;
  ULONG count;
  ULONG firstId;
};
const Component kMiniport[] = {{"Miniport", "Driver miniport interface"}};
const Component kCommon[] = {{"ADL", nullptr}, {"MPDL", nullptr}, {"Mem", nullptr}, {"Sync", nullptr},
                             {"Reg", nullptr}, {"FP", nullptr},   {"MIB", nullptr}, {"Util", nullptr}};
const Component kAlon[] = {{"Alon", nullptr},    {"AlonEx", nullptr},     {"AlonSM", nullptr},  {"AlonDBG", nullptr},
                           {"AlonTX", nullptr},  {"AlonRX", nullptr},     {"AlonAPM", nullptr}, {"AlonIMG", nullptr},
                           {"AlonEEPROM", nullptr}, {"AlonISR", nullptr}, {"AlonNAL", nullptr}};
const Component kMmac[] = {
    {"AL", "MMACAL"},           {"Sys", "MMACSYS"},          {"Spectrum", "MMACSPECTRUM"}, {"Scan", "MMACSCAN"},
    {"Power", "MMACPOWER"},     {"CNCT", "MMACCNCT"},        {"TX", "MMACTX"},             {"RX", "MMACRX"},
    {"Sched", "MMACSCHED"},     {"SV", "MMACSV"},            {"RF Kill", "MMACRFKILL"},    {"ICNCT", "MMACICNCT"},
    {"Link Quality", "MMACLINKQ"}, {"Security", "MMACSECURITY"}, {"Calibration", "MMACCALIB"}, {"Radar", "MMACRDR"},
    {"Leds", "MMACLEDS"},       {"WOW", "MMACWOW"},          {"Slide Window", "MMACSLIDEWND"},
    {"Measurement", "MMACMEASURE"}, {"Security TX", "MMACSECTX"}, {"Security RX", "MMACSECRX"}, {"NMPR", "MMACNMPR"},
    {"HAP", "MMACHAP"},         {"HD", "MMACHD"},            {"PAPD", "MMACPAPD"},         {"PNC", "MMACPNC"},
    {"BF", "MMACBF"},           {"Coexistence", "MMACCOEX"}, {"PAN CNCT", "MMACPANCNCT"}};
const Component kHmac[] = {
    {"AL", "HMACAL"},          {"Sys", "HMACSYS"},           {"TGh", "HMACTGH"},           {"CCX S36", "HMACCCX-S36"},
    {"Policy", "HMACPOLICY"},  {"CNCT", "HMACCNCT"},         {"TX", "HMACTX"},             {"RX", "HMACRX"},
    {"Scan", "HMACSCAN"},      {"Mgmt Frame", "HMACMGMTFRM"}, {"SV", "HMACSV"},            {"ICNCT", "HMACICNCT"},
    {"Security", "HMACSECURITY"}, {"QoS", "HMACQOS"},        {"Link Quality", "HMACLINKQ"}, {"Spectrum", "HMACSPECTRUM"},
    {"TGk", "HMACTGK"},        {"CCX CNCT", "HMACCCX-CNCT"}, {"Security TX", "HMACSECTX"}, {"Security RX", "HMACSECRX"},
    {"EOU", "HMACEOU"},        {"CCX", "HMACCCX"},           {"OMX", "HMACOMX"},           {"HD", "HMACHD"},
    {"BCS", "HMACBCS"},        {"PAN CNCT", "HMACPANCNCT"},  {"PANPOLICY", "HMACPANPOLICY"},
    {"Policy Util", "POLICYUTIL"}, {"PAN CLIENT", "PAN_CLIENT"}};
// Each firstId is the sum of the counts before it: 0, 1, 1 + 8 = 9, 9 + 11 = 20, 20 + 30 = 50.
// Counts and ids are written by hand and must follow the arrays.
const Module kModules[] = {{"Miniport", kMiniport, 1, 0},
                           {"Common", kCommon, 8, 1},
                           {"Alon", kAlon, 11, 9},
                           {"MMAC", kMmac, 30, 20},
                           {"HMAC", kHmac, 29, 50}};
static_assert(1 + 8 + 11 + 30 + 29 == kLogComponents);

// Writes no terminator and relies on the caller having zeroed the field. At most room - 1
// characters are copied, 127 for a 128-byte field, and a null text leaves the field empty.
void putText(UCHAR* at, ULONG room, const char* text) {
  for (ULONG i = 0; text && i + 1 < room && text[i]; i++) at[i] = static_cast<UCHAR>(text[i]);
}
void putU32(UCHAR* at, ULONG value) { RtlCopyMemory(at, &value, sizeof(value)); }
ULONG getU32(const UCHAR* at) {
  ULONG v;
  RtlCopyMemory(&v, at, sizeof(v));
  return v;
}

FlowProcessor* lowerOf(HsvService* s) { return s->head.fp && s->head.fp->adapter ? s->head.fp->adapter->lowerFp : nullptr; }

// Passes the request to the lower MAC's diagnostic service. A lower MAC without one
// answers not supported: nothing below is to be told then.
NDIS_STATUS tellLower(HsvService* s, OidEventRequest* r, bool optional) {
  FlowProcessor* lower = lowerOf(s);
  if (!lower) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG count = 0;
  const NDIS_STATUS status =
      hsvIsQuery(r->kind) ? mmacAlMpQueryInformation(lower, r->oid, r->buffer, r->bufferLength, &count, r->bytesNeeded)
                          : mmacAlMpSetInformation(lower, r->oid, r->buffer, r->bufferLength, &count, r->bytesNeeded);
  if (optional && status == NDIS_STATUS_NOT_SUPPORTED) return NDIS_STATUS_SUCCESS;
  return status;
}

NDIS_STATUS hsvFree(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The service pointer is the address of head, so head must stay the first member of HsvService
  // for this to be the address that was allocated.
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

// Needs head.fp and head.serviceId filled in. The reset words come before the registrations, so a
// reset query that arrives before any set finds 0, the debug flag as 0 or 1, and 0.
NDIS_STATUS hsvInit(HsvService* s) {
  s->resetRequest[0] = 0;
  s->resetRequest[1] = (DbgFlags & kDbgFlagsResetWord) ? 1 : 0;
  s->resetRequest[2] = 0;
  for (const Subscription& row : kSubscriptions) {
    if (emRegisterHandlerForEvent(s->head.fp->eventManager, row.eventId, s->head.serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// Announces setup complete and then asks for the priority switch to be cleared; the second event
// comes back to this service through kSubscriptions. If the first post fails the second is not
// tried, and the handler still reports success.
NDIS_STATUS hsvHandleEvReset(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS ||
      cfCreateAndPostEvent(flow, HMAC_EV_UPDATE_CONN_PRIORITY_SWITCH, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Puts the ordinal back to 0 after a reset, dropping a 1 or 2 stored by
// hsvHandleSvOidConnectionPrioritySwitch. The registry integer written there is left as it is.
NDIS_STATUS hsvHandleEvUpdateConnPrioritySwitchState(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  Mib* mib = service->fp->mib;
  if (mib && mib->ordTable) mibOrdTblSet(mib->ordTable, MIB_CONNECTION_PRIORITY_SWITCH, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS moduleList(OidEventRequest* r) {
  if (r->bufferLength < kModuleListLength) {
    *r->bytesNeeded = kModuleListLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* out = static_cast<UCHAR*>(r->buffer);
  // putText and the unused words of the module heads depend on this zeroing. A buffer longer than
  // kModuleListLength keeps its tail.
  RtlZeroMemory(out, kModuleListLength);
  putU32(out, sizeof(kModules) / sizeof(kModules[0]));
  // Starts behind the module count. The Miniport head is at 4, its single component at 652 and the
  // Common head at 1296.
  ULONG at = 4;
  for (const Module& m : kModules) {
    const ULONG need = kModuleHeadBytes + kComponentBytes * m.count;
    // The subtraction cannot go below zero, because at grows only by amounts already found to fit.
    // With the present tables there is room enough; the test matters once the list outgrows the
    // minimum length.
    if (r->bufferLength - at < need) {
      *mmacOidFirstCount(r) = at;
      *r->bytesNeeded = at + need;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    putText(out + at, 128, m.name);
    putText(out + at + 128, 512, m.name);
    putU32(out + at + 640, m.count);
    at += kModuleHeadBytes;
    for (ULONG i = 0; i < m.count; i++) {
      putText(out + at, 128, m.components[i].name);
      putText(out + at + 128, 512, m.components[i].tag ? m.components[i].tag : m.components[i].name);
      putU32(out + at + 640, m.firstId + i);
      at += kComponentBytes;
    }
  }
  *mmacOidFirstCount(r) = at;
  *r->bytesNeeded = at;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Common entry of the OID handlers here. A non-null result promises a buffer, a first count and a
// bytesNeeded that are not null, with both counts cleared, but says nothing about the buffer
// length, which the handler must check. On null, status holds the answer to return.
OidEventRequest* hsvRequestOf(MacService* service, FlowContext* flow, MacEvent* event, NDIS_STATUS* status) {
  if (cfHandlerArgumentsMissing(service, flow, event)) {
    *status = WDRV_STATUS_BAD_ARGUMENT;
    return nullptr;
  }
  auto* r = event->data && event->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(event->data)
                                                                      : nullptr;
  if (!r || !r->buffer || !mmacOidFirstCount(r) || !r->bytesNeeded) {
    BREADCRUMB();
    *status = NDIS_STATUS_INVALID_DATA;
    return nullptr;
  }
  *mmacOidFirstCount(r) = 0;
  *r->bytesNeeded = 0;
  *status = NDIS_STATUS_SUCCESS;
  return r;
}

NDIS_STATUS hsvHandleSvApiVersion(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  OidEventRequest* r = hsvRequestOf(service, flow, event, &status);
  if (!r) return status;
  if (hsvIsQuery(r->kind)) {
    if (r->bufferLength < sizeof(ULONG)) {
      *r->bytesNeeded = sizeof(ULONG);
      return NDIS_STATUS_INVALID_LENGTH;
    }
    putU32(static_cast<UCHAR*>(r->buffer), kApiVersion);
    *r->bytesWritten = sizeof(ULONG);
    return NDIS_STATUS_SUCCESS;
  }
  // A set is checked for its length and acknowledged; its 264 bytes are not stored.
  if (hsvIsSet(r->kind)) {
    if (r->bufferLength != kApiVersionSetLength) {
      *r->bytesNeeded = kApiVersionSetLength;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    *r->bytesWritten = kApiVersionSetLength;
    return NDIS_STATUS_SUCCESS;
  }
  return NDIS_STATUS_FAILURE;
}

NDIS_STATUS hsvHandleSvOidLog(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  OidEventRequest* r = hsvRequestOf(service, flow, event, &status);
  if (!r) return status;
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  switch (event->id) {
    case HMAC_EV_OID_SV_LOG_LEVEL: {
      if (r->bufferLength != kLogLevelLength) {
        *r->bytesNeeded = kLogLevelLength;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      // Read as signed, so 0xFFFFFFFF becomes -1 and counts as unknown. An unknown component is no
      // error: a query answers level 0 and a set changes nothing, both with success.
      const LONG component = static_cast<LONG>(getU32(buffer + 4));
      const bool known = component >= 0 && component < static_cast<LONG>(kLogComponents);
      // A query counts the u32 level it writes; a set counts 1.
      if (hsvIsQuery(r->kind)) {
        putU32(buffer, known ? dbgLogGetLevel(static_cast<ULONG>(component)) : 0);
        *r->bytesWritten = sizeof(ULONG);
      } else if (hsvIsSet(r->kind)) {
        if (known) dbgLogSetLevel(static_cast<ULONG>(component), static_cast<UCHAR>(getU32(buffer)));
        *r->bytesWritten = 1;
      } else {
        return NDIS_STATUS_FAILURE;
      }
      return NDIS_STATUS_SUCCESS;
    }
    case HMAC_EV_OID_SV_LOG_BUFFER_DESC: {
      if (r->bufferLength != kLogBufferDescLength) {
        *r->bytesNeeded = kLogBufferDescLength;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      ULONG index = 0, flags = 0;
      dbgLogCopyOut(&index, &flags, buffer + 8);
      putU32(buffer, index);
      putU32(buffer + 4, flags);
      // The area behind the record area would otherwise hand stale bytes out.
      RtlZeroMemory(buffer + 8 + kBreadcrumbRecordAreaSize, kLogBufferDescLength - 8 - kBreadcrumbRecordAreaSize);
      *mmacOidFirstCount(r) = kLogBufferDescLength;
      return NDIS_STATUS_SUCCESS;
    }
    case HMAC_EV_OID_SV_LOG_MODULE_LIST:
      return moduleList(r);
    default:
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
  }
}

// A query returns the last request kept. A set passes it on in a fixed order: service copy, MIB
// record, lower MAC, and last the status bit, which is raised only once the lower MAC has accepted
// the request or answered not supported.
NDIS_STATUS hsvHandleSvOidReset(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  OidEventRequest* r = hsvRequestOf(service, flow, event, &status);
  if (!r) return status;
  HsvService* s = hsvOf(service);
  if (r->bufferLength != kResetLength) {
    *r->bytesNeeded = kResetLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  if (hsvIsQuery(r->kind)) {
    RtlCopyMemory(buffer, s->resetRequest, kResetLength);
    *r->bytesWritten = kResetLength;
    return NDIS_STATUS_SUCCESS;
  }
  if (!hsvIsSet(r->kind)) return NDIS_STATUS_FAILURE;
  RtlCopyMemory(s->resetRequest, buffer, kResetLength);
  Mib* mib = service->fp->mib;
  if (!mib || !mib->varLenTable || !mib->ordTable) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  {
    // The block ends the lock before tellLower, so the table is not held during the call down.
    MibLockRequest lock{};
    lock.varLenTable = mib->varLenTable;
    imibAquireTblLock(mib, &lock);
    mibOrdVarLenTblSet(mib->varLenTable, MIB_SV_RESET_REQUEST, kResetLength, s->resetRequest);
    imibReleaseTblLock(mib, &lock);
  }
  if (tellLower(s, r, true) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // First word 3 raises the diagnostic bit and returns pending, which in NDIS means the request
  // has not completed yet. Other values raise the reset bit and finish at once with success.
  const bool both = s->resetRequest[0] == kResetTypeBoth;
  mibOrdTblInterlockedBitSet(mib->ordTable, MIB_HSYS_STATUS, both ? kHsysStatusDiagnostic : kHsysStatusResetAsked);
  *r->bytesWritten = kResetLength;
  return both ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hsvHandleSvOidSetData(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  OidEventRequest* r = hsvRequestOf(service, flow, event, &status);
  if (!r) return status;
  if (r->bufferLength < kSetDataMinimum) {
    *r->bytesNeeded = kSetDataMinimum;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const auto* buffer = static_cast<const UCHAR*>(r->buffer);
  const ULONG id = getU32(buffer);
  // Low byte first: 0x34, 0x12 gives 0x1234. The value is at most 65535, so adding the 7-byte
  // header cannot overflow.
  const ULONG dataLength = ULONG(buffer[4]) | (ULONG(buffer[5]) << 8);
  // The lower MAC copies the header and the data: both must be in the buffer.
  if (kSetDataHeader + dataLength > r->bufferLength) {
    *r->bytesNeeded = kSetDataHeader + dataLength;
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // Stays 0 unless the lower MAC fills it. A query reports this count; a set with 5 data bytes
  // reports 12 whatever the switch below decides.
  ULONG count = 0;
  // The upper 16 bits of the id choose the action: 0xFFF2 is accepted with nothing done, 0xFFF1
  // goes to the lower MAC as a query whatever the request's own kind, the rest are invalid data.
  switch (id >> 16) {
    case 0xFFF2:
      status = NDIS_STATUS_SUCCESS;
      break;
    case 0xFFF1: {
      FlowProcessor* lower = lowerOf(hsvOf(service));
      status = lower ? mmacAlMpQueryInformation(lower, r->oid, r->buffer, r->bufferLength, &count, r->bytesNeeded)
                     : WDRV_STATUS_BAD_ARGUMENT;
      break;
    }
    default:
      BREADCRUMB();
      status = NDIS_STATUS_INVALID_DATA;
      break;
  }
  // The header and data are read: a set's or method's first count. A query's first count is
  // bytes written, and only the lower MAC's answer writes any.
  *mmacOidFirstCount(r) = hsvIsQuery(r->kind) ? count : dataLength + kSetDataHeader;
  return status;
}

// Goes through only with an active BSS and a policy that does not say IBSS. The caller's request
// is then rebuilt as a lower MAC command instead of being passed along.
NDIS_STATUS hsvHandleSvOidChannelSwitch(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  OidEventRequest* r = hsvRequestOf(service, flow, event, &status);
  if (!r) return status;
  if (r->bufferLength < kChannelSwitchMinimum) {
    *r->bytesNeeded = kChannelSwitchMinimum;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  Mib* mib = service->fp->mib;
  if (!mib || !mib->bssTable) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  bool live = false;
  {
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    void* record = nullptr;
    void* description = nullptr;
    live = mibBssTblGetActive(mib->bssTable, &record) == NDIS_STATUS_SUCCESS && record &&
           mibBssTblGetFld(mib->bssTable, 0, record, &description) == NDIS_STATUS_SUCCESS && description;
    imibReleaseTblLock(mib, &lock);
  }
  if (!live) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // The connection kind comes from the active policy (its infrastructure-mode word, 0 for
  // an IBSS) until the description's own BSS type can be read.
  {
    MibLockRequest lock{};
    lock.varLenTable = mib->varLenTable;
    imibAquireTblLock(mib, &lock);
    const void* policy = mibOrdVarLenTblGet(mib->varLenTable, MIB_VL_CONNECTION_POLICY);
    // The word at 404 needs a record of at least 408 bytes. With no policy or a shorter one the
    // connection counts as not IBSS and the switch goes ahead.
    const bool ibss = policy && mibRecordGetLength(policy) >= 408 && getU32(static_cast<const UCHAR*>(policy) + 404) == 0;
    imibReleaseTblLock(mib, &lock);
    if (ibss) return NDIS_STATUS_FAILURE;
  }
  const auto* in = static_cast<const UCHAR*>(r->buffer);
  // Zeroed, so bytes not set below go down as 0. One byte each is taken from offsets 4 and 8 of
  // the request, and its first word lands at offset 200.
  UCHAR command[kChannelSwitchCommand] = {};
  command[3] = 5;
  command[4] = 0;
  command[5] = in[4];
  command[6] = in[8];
  putU32(command + 200, getU32(in));
  FlowProcessor* lower = lowerOf(hsvOf(service));
  if (!lower) return WDRV_STATUS_BAD_ARGUMENT;
  ULONG read = 0, needed = 0;
  return mmacAlMpSetInformation(lower, MMAC_CMD_CHANNEL_SWITCH, command, sizeof(command), &read, &needed);
}

// Accepts 1 or 2 and records it in three places: the registry integer, the ordinal and the lower
// MAC. Without a registry table it returns success and does nothing more.
NDIS_STATUS hsvHandleSvOidConnectionPrioritySwitch(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  OidEventRequest* r = hsvRequestOf(service, flow, event, &status);
  if (!r) return status;
  if (r->bufferLength < sizeof(ULONG)) {
    *r->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  Mib* mib = service->fp->mib;
  if (!mib || !mib->regIntTable) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG value = getU32(static_cast<const UCHAR*>(r->buffer));
  if (value != 1 && value != 2) return NDIS_STATUS_INVALID_DATA;
  // The registry stores 1 for value 1 and 4 for value 2, while the ordinal below keeps the value
  // as given. A failed store here stops before the ordinal and the lower MAC change.
  if (mibRegTblSetInt(mib->regIntTable, kRegConnectionPriority, value == 1 ? 1 : 4) != NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_FAILURE;
  mibOrdTblSet(mib->ordTable, MIB_CONNECTION_PRIORITY_SWITCH, value);
  const NDIS_STATUS lower = tellLower(hsvOf(service), r, true);
  if (lower == NDIS_STATUS_SUCCESS) *mmacOidFirstCount(r) = sizeof(ULONG);
  return lower;
}

// Allocates, fills the head, then registers. The out pointer is written only on success, so after
// a failure the caller is handed no pointer to the freed service.
NDIS_STATUS hsvAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* s = static_cast<HsvService*>(OsAllocateZeroedMemory(sizeof(HsvService)));
  if (!s) {
    dbgLogBreadcrumb("hsvAlloc", __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  // Stops one short of the array; the zeroed allocation supplies the terminator.
  for (ULONG i = 0; i + 1 < sizeof(s->head.name) && kName[i]; i++) s->head.name[i] = kName[i];
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = hsvFree;
  if (hsvInit(s) != NDIS_STATUS_SUCCESS) {
    hsvFree(&s->head);
    return NDIS_STATUS_FAILURE;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
