// The security service's placeholder row (upper service 13) for open networks: it matches
// BSS entries against a policy of open authentication without a cipher and reports an
// open link as encrypted at association success. Any other policy matches no entry, since
// no key can be installed without the service.
#include <cstring>

#include "platform/kernel/kernel.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hsec_placeholder.h"

namespace {

// The fields of the desired policy record that matching reads.
constexpr ULONG kPolicyFlags = 0;
constexpr ULONG kPolicyInfrastructureMode = 404;
constexpr ULONG kPolicyAuthMode = 408;
constexpr ULONG kPolicyUnicastCipher = 412;
// Offsets are in bytes. The last field read ends at 416, well inside the record.
constexpr ULONG kPolicyRecordLength = 480;

// The security record's fields: parse bytes 0 (privacy) and 7 (WPS element), then the
// match's authentication type, pairwise and group cipher and the matched byte.
constexpr ULONG kSecPrivacy = 0;
constexpr ULONG kSecWps = 7;
constexpr ULONG kSecAuth = 20;
[[maybe_unused]] constexpr ULONG kSecPairwise = 24;
[[maybe_unused]] constexpr ULONG kSecGroup = 28;
constexpr ULONG kSecMatched = 32;
constexpr USHORT kCapabilityPrivacy = 0x10;

// What matching needs from the policy record. With inForce false, entries are parsed but not
// judged.
struct OpenPolicy {
  bool inForce;
  bool open;       // authentication 0 with cipher none
  bool automatic;  // infrastructure mode 2: no security matching
};

// Copies the four bytes, since a byte buffer need not be aligned for a ULONG.
ULONG word(const UCHAR* b, ULONG at) {
  ULONG v;
  std::memcpy(&v, b + at, 4);
  return v;
}

OpenPolicy readPolicy(Mib* mib) {
  UCHAR record[kPolicyRecordLength];
  // An unreadable policy counts as not in force, so no entry is judged and no encrypted-link event
  // is posted.
  if (mibOrdVarLenTblGetLocked(mib, MIB_VL_CONNECTION_POLICY, sizeof(record), record) != NDIS_STATUS_SUCCESS)
    return {false, false, false};
  // The flags work inversely: only a word of 0 puts the policy in force.
  return {word(record, kPolicyFlags) == 0, word(record, kPolicyAuthMode) == 0 && word(record, kPolicyUnicastCipher) == 0,
          word(record, kPolicyInfrastructureMode) == 2};
}

bool hasWps(const BssDescription* e) {
  for (const IeListNode* n = e->ie.lists[IeKindTable[kIeIdVendor]].first; n; n = n->next) {
    const UCHAR* v = n->element;
    // Byte 1 is the element's length, and at least 4 is needed before bytes 2 to 5 may be read:
    // the OUI 00-50-F2 and type 4, which is WPS. WPA's element has the same OUI with type 1 and is
    // passed over.
    if (v && v[1] >= 4 && v[2] == 0x00 && v[3] == 0x50 && v[4] == 0xF2 && v[5] == 4) return true;
  }
  return false;
}

// Matches one record; the caller holds the BSS table.
void matchRecord(MibBssTable* table, void* record, const OpenPolicy& policy) {
  void* d = nullptr;
  void* s = nullptr;
  if (mibBssTblGetFld(table, kBssFieldDescription, record, &d) != NDIS_STATUS_SUCCESS || !d ||
      mibBssTblGetFld(table, kBssFieldSecurity, record, &s) != NDIS_STATUS_SUCCESS || !s)
    return;
  auto* e = static_cast<BssDescription*>(d);
  auto* security = static_cast<UCHAR*>(s);
  std::memset(security, 0, 18);
  // A network created here under an open policy loses its privacy bit before the bit is read, so
  // it can match: 0x0011 becomes 0x0001.
  if (policy.inForce && e->createdLocally && policy.open) e->capability &= static_cast<USHORT>(~kCapabilityPrivacy);
  const bool privacy = (e->capability & kCapabilityPrivacy) != 0;
  const bool wps = hasWps(e);
  security[kSecPrivacy] = privacy ? 1 : 0;
  security[kSecWps] = wps ? 1 : 0;
  // Without a policy only the parse bytes are renewed; criterion, noMatch and priority keep their
  // values.
  if (!policy.inForce) return;
  // Under an open policy, capability 0x0001 matches, while 0x0011 matches only with a WPS element.
  // The automatic mode accepts the entry whatever its privacy bit or the policy's cipher.
  if (policy.automatic || (policy.open && (!privacy || wps))) {
    // Clears the 12 bytes from 20 to 31: authentication type, pairwise and group cipher.
    std::memset(security + kSecAuth, 0, kSecMatched - kSecAuth);
    security[kSecMatched] = 1;
    e->criterion[0] = 1;
    // Bit 0 of noMatch goes with criterion[0]; the other bits are left as they are.
    e->noMatch &= ~1u;
    return;
  }
  e->criterion[0] = 0;
  e->noMatch |= 1u;
  e->priority = -1;
}

// Runs visit with the BSS table locked. A return inside the visitor leaves only the lambda, so the
// lock is still released; if the lock cannot be had, visit is skipped without a trace.
template <typename Visit>
void withBssTable(FlowProcessor* fp, Visit visit) {
  MibLockRequest request{};
  request.bssTable = fp->mib->bssTable;
  if (imibAquireTblLock(fp->mib, &request) != NDIS_STATUS_SUCCESS) return;
  visit(request.bssTable);
  imibReleaseTblLock(fp->mib, &request);
}

// There is nothing to set up again after a reset, so completion is answered at once.
NDIS_STATUS answerSetup(MacService*, FlowContext* flow, MacEvent*) {
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS entryChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return NDIS_STATUS_SUCCESS;
  if (!event->data || event->length < sizeof(MibBssKey) || !service->fp->mib) return NDIS_STATUS_SUCCESS;
  // The policy is copied before the BSS table is locked, which keeps the two accesses from
  // nesting.
  const OpenPolicy policy = readPolicy(service->fp->mib);
  const auto* key = static_cast<const MibBssKey*>(event->data);
  withBssTable(service->fp, [&](MibBssTable* table) {
    void* record = nullptr;
    // A key that finds no record leaves the table unchanged.
    if (mibBssTblFindRecord(table, key, &record) == NDIS_STATUS_SUCCESS && record) matchRecord(table, record, policy);
  });
  return NDIS_STATUS_SUCCESS;
}

// Judges the station port's records again, all against one copy of the policy.
NDIS_STATUS policyChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !service->fp->mib) return NDIS_STATUS_SUCCESS;
  const OpenPolicy policy = readPolicy(service->fp->mib);
  withBssTable(service->fp, [&](MibBssTable* table) {
    MibRecordIterator* it = nullptr;
    if (mibBssTblGetAllRecords(table, ULONG{0}, kMibTypeStationPort, &it) != NDIS_STATUS_SUCCESS || !it) return;
    void* record = nullptr;
    for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
         s = mibRecordIteratorMoveNext(it, &record))
      matchRecord(table, record, policy);
    // The iterator is freed while the table is still locked.
    mibRecordIteratorFree(it);
  });
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS associationSuccess(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !service->fp->mib) return NDIS_STATUS_SUCCESS;
  const OpenPolicy policy = readPolicy(service->fp->mib);
  // The automatic mode alone is not enough here: the policy itself must be open.
  if (!policy.inForce || !policy.open) return NDIS_STATUS_SUCCESS;
  if (cfCreateAndPostEvent(flow, HMAC_EV_ENCRYPTION_READY, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS freeService(MacService* service) {
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS hSecurityAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  // Service ids count from 1, so 0 is refused along with those above kHmacServiceCount.
  if (!fp || !out || serviceId == 0 || serviceId > kHmacServiceCount) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* service = static_cast<MacService*>(OsAllocateZeroedMemory(sizeof(MacService)));
  if (!service) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  static constexpr char kName[] = "HmacSecurityService";
  // Copies 20 bytes, the terminator included, so the name field must have at least that room.
  std::memcpy(service->name, kName, sizeof(kName));
  service->serviceId = serviceId;
  service->fp = fp;
  service->freeFn = freeService;
  static constexpr struct {
    ULONG id;
    EventHandler handler;
  } kRows[] = {{HMAC_EV_RESET_COMPLETE, answerSetup},
               {HMAC_EV_BSS_ENTRY_CHANGED, entryChanged},
               {HMAC_EV_POLICY_UPDATED, policyChanged},
               {HMAC_EV_ASSOCIATION_SUCCESS, associationSuccess}};
  // The caller gets the service only after all four events are subscribed.
  for (const auto& row : kRows) {
    if (emRegisterHandlerForEvent(fp->eventManager, row.id, serviceId, row.handler) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      freeService(service);
      return NDIS_STATUS_FAILURE;
    }
  }
  *out = service;
  return NDIS_STATUS_SUCCESS;
}
