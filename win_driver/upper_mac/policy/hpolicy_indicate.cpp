// The connection-indication machine: connection and roaming blocks, association start and
// completion, ad hoc peers, disassociations, the link state and the application records.
#include <cstddef>
#include <cstring>

#include "win_driver/upper_mac/policy/hpolicy_internal.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"

namespace {

constexpr ULONG kCmdLinkSpeed = 0xFF000808;
constexpr ULONG kCompletionSize = 88;
// The four bytes past the fixed 88 hold the PHY id list of a successful infrastructure completion,
// so frame bodies then start at 92. A failed completion has no list and its bodies start at 88.
constexpr ULONG kCompletionHead = 92;

// The application's association records (private codes 0x27 and 0x28); the frame bodies
// follow each record.
#pragma pack(push, 1)
struct AppAssocStartRecord {
  UCHAR bssid[6];
  UCHAR reserved[2];
  ULONG ssidLength;
  UCHAR ssid[32];
  ULONG frameOffset;  // always sizeof(AppAssocStartRecord)
  ULONG frameLength;
};
struct AppAssocCompleteRecord {
  UCHAR apAddress[6];
  UCHAR reserved[2];
  ULONG result;
  UCHAR reassociationRequest;
  UCHAR reassociationResponse;
  UCHAR reserved2[2];
  ULONG requestOffset;  // 0 when absent
  ULONG requestLength;
  ULONG responseOffset;  // 0 when absent
  ULONG responseLength;
  ULONG reserved3;
};
#pragma pack(pop)
// With packing at 1 the offsets are plain sums: 6 + 2 + 4 + 32 = 44 for frameOffset, and two more
// ULONGs make 52. The application reads these layouts by offset, so a change to a field must keep
// both asserts true.
static_assert(sizeof(AppAssocStartRecord) == 52 && offsetof(AppAssocStartRecord, frameOffset) == 44);
static_assert(sizeof(AppAssocCompleteRecord) == 36 && offsetof(AppAssocCompleteRecord, requestOffset) == 16);
constexpr ULONG kAppAssocStartHead = sizeof(AppAssocStartRecord);
constexpr ULONG kAppAssocCompleteHead = sizeof(AppAssocCompleteRecord);
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Copies bytes instead of storing through a ULONG pointer because an offset may be unaligned, as
// when a PHY id follows a body of odd length. The caller keeps `at` within the buffer.
void put32(UCHAR* b, ULONG at, ULONG v) { std::memcpy(b + at, &v, 4); }
void put64(UCHAR* b, ULONG at, ULONG64 v) { std::memcpy(b + at, &v, 8); }
// Fills the four-byte NDIS object header: type, revision, then the size with its low byte first. A
// size of 88 gives 0x58, 0x00.
void header(UCHAR* b, USHORT size) {
  b[0] = 0x80;
  b[1] = 1;
  b[2] = static_cast<UCHAR>(size);
  b[3] = static_cast<UCHAR>(size >> 8);
}
bool allZero(const UCHAR* mac) {
  static constexpr UCHAR kZero[6] = {};
  return std::memcmp(mac, kZero, 6) == 0;
}
// A length above 32 counts as an empty SSID and is not clipped to 32. The SSID copies below use
// this value, so they stay within a 32-byte field.
ULONG ssidLengthOf(const MibBssKey& key) { return key.ssidLength <= 32 ? key.ssidLength : 0; }

// Gate of the start and completion indications: while the policy state is not 1 they return
// success without sending anything, so the state machine still advances.
bool operating(HmacPolicyService* p) { return policyOrd(p, MIB_POLICY_STATE) == 1; }
// Status 7 goes out as 5 in a completion. The disassociation path turns 5 into 7 in the connected
// states, so the two must not be merged.
ULONG reportedStatus(ULONG status) { return status == 7 ? 5 : status; }

// The completion's AuthAlgo, UnicastCipher and MulticastCipher from the security record at
// `to`. The record keeps the driver's authentication type; the system reads the native
// algorithm (a type without one is passed as it stands). The ciphers are native already.
void putSecurity(UCHAR* b, ULONG to, const UCHAR* security) {
  // The three values sit at bytes 20 to 31 of the security record, in the order the completion
  // wants them. Only the first is translated. With `to` at 52 they fill bytes 52 to 63.
  ULONG v[3];
  std::memcpy(v, security + 20, sizeof(v));
  ULONG algorithm;
  if (VokraAuthenticationTypeToDot11AuthAlgorithm(v[0], &algorithm) == NDIS_STATUS_SUCCESS) v[0] = algorithm;
  std::memcpy(b + to, v, sizeof(v));
}

// The locks an action takes unless its feeder holds them: lockHeld 1 runs the action under
// the feeder's lock, so release and retake are then nothing.
struct CradLocks {
  // Under a feeder's lock `held` starts out true without a lock call, so an action's single test
  // of `held` serves both cases. `tables` false leaves the last two lock options off, for actions
  // that touch no table entry.
  CradLocks(HmacPolicyService* policy, UCHAR lockHeld, bool tables = true) : p(policy), mine(lockHeld == 0) {
    held = mine ? prvhPolicyAquireMibAndPolicyLock(p, &request, true, tables, tables) == NDIS_STATUS_SUCCESS : true;
  }
  ~CradLocks() { release(); }
  // Clears `held` after the unlock, so an action may release early and the destructor then does
  // nothing. An early return before that point is unlocked by the destructor.
  void release() {
    if (mine && held) prvhPolicyReleaseMibAndPolicyLock(p, &request);
    if (mine) held = false;
  }
  HmacPolicyService* p;
  bool mine;
  bool held = false;
  MibLockRequest request{};
};

// A null record and a failed field read both give null, so callers can pass a table lookup
// straight in. They use the result while the tables are held and copy out whatever is needed after
// the release.
BssDescription* descriptionOf(HmacPolicyService* p, void* record) {
  void* field = nullptr;
  if (!record || mibBssTblGetFld(p->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<BssDescription*>(field);
}
const UCHAR* securityOf(HmacPolicyService* p, void* record) {
  void* field = nullptr;
  if (!record || mibBssTblGetFld(p->bssTable, kBssFieldSecurity, record, &field) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<const UCHAR*>(field);
}

// A stored frame record {u32 body length; body}: its body within the record. An empty or
// unset ordinal is no frame; a failed read is false.
bool storedFrame(HmacPolicyService* p, ULONG ordinal, const UCHAR** body, ULONG* length) {
  *body = nullptr;
  *length = 0;
  void* value = nullptr;
  const NDIS_STATUS status = mibOrdVarLenTblGet(p->varLen, ordinal, &value);
  if (status != NDIS_STATUS_SUCCESS) return false;
  if (!value) return true;
  const ULONG recordLength = mibRecordGetLength(value);
  if (recordLength < 4) return true;
  ULONG stated;
  std::memcpy(&stated, value, 4);
  // Takes the smaller of the stated length and what the record really holds: a record of 104 bytes
  // that states 200 yields 100. The cap that follows bounds what callers copy into their own
  // blocks.
  ULONG n = stated < recordLength - 4 ? stated : recordLength - 4;
  if (n > kBssBodyMaxLength) n = kBssBodyMaxLength;
  *body = static_cast<const UCHAR*>(value) + 4;
  *length = n;
  return true;
}

// The PHY type of an entry and the PHY id the PHY manager gives it (7 when it has none).
void phyOf(HmacPolicyService* p, const BssDescription* e, LONG* type, ULONG* id) {
  *type = 0;
  utilGetBssEntryPhyType(e->key.band, e->ofdmClass, p->ord, type);
  *id = 7;
  // The lookup takes the type as a bit, so type 5 asks for 0x20. Types outside 4 to 6 are not
  // looked up and keep the id 7, as does a type for which the lookup returns 0xFFFFFFFF.
  if (*type >= 4 && *type <= 6) {
    const ULONG v = policyPhyIdOfBit(p, 1u << *type);
    if (v != 0xFFFFFFFF) *id = v;
  }
}

// ---- Simple indications ---------------------------------------------------------------------
// The link state. Connected: the lower MAC's link speed (a query it cannot answer ends the
// action with its status, nothing indicated); disconnected: speed 0.
NDIS_STATUS prvhPolicyIndicateLinkSpeed(HmacPolicyService* p, bool connected) {
  ULONG speed = 0;
  if (connected) {
    const NDIS_STATUS status = policyLowerCommand(p, kCmdLinkSpeed, &speed, sizeof(speed), true);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
  }
  UCHAR b[40] = {};
  header(b, sizeof(b));
  put32(b, 4, connected ? 1 : 2);  // MediaConnectStateConnected / Disconnected
  put32(b, 8, 1);                  // half duplex
  // NDIS takes link speeds in bits per second while the queried value counts units of 100, so
  // 540000 becomes 54000000. The cast comes first because a 32-bit product would wrap above
  // 42949672 units.
  put64(b, 16, static_cast<ULONG64>(speed) * 100);
  put64(b, 24, static_cast<ULONG64>(speed) * 100);
  put32(b, 36, 3);
  return policyIndicate(p, NDIS_STATUS_LINK_STATE, b, sizeof(b));
}

// Mode 0 is reported as an independent BSS (type 2) with its BSSID and SSID. Modes 1 and 2 are
// reported as infrastructure (type 1), with address and SSID left zero because the key is not
// used. Another mode sends nothing and fails.
NDIS_STATUS prvhPolicyIndicateConStart(HmacPolicyService* p, ULONG mode, const MibBssKey& key) {
  if (!operating(p)) return NDIS_STATUS_SUCCESS;
  UCHAR b[52] = {};
  header(b, sizeof(b));
  if (mode == 0) {
    put32(b, 4, 2);
    std::memcpy(b + 8, key.bssid, 6);
    put32(b, 16, ssidLengthOf(key));
    std::memcpy(b + 20, key.ssid, ssidLengthOf(key));
  } else if (mode == 1 || mode == 2) {
    put32(b, 4, 1);
  } else {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return policyIndicate(p, NDIS_STATUS_DOT11_CONNECTION_START, b, sizeof(b));
}

// Takes modes 1 and 0. Mode 1 carries only the reason, mode 0 also the BSSID and SSID; another
// mode fails before anything is sent.
NDIS_STATUS prvhPolicyIndicateRoamStart(HmacPolicyService* p, ULONG mode, const MibBssKey& key, ULONG reason) {
  if (!operating(p)) return NDIS_STATUS_SUCCESS;
  UCHAR b[52] = {};
  header(b, sizeof(b));
  if (mode == 1) {
    put32(b, 48, reason);
  } else if (mode == 0) {
    std::memcpy(b + 4, key.bssid, 6);
    put32(b, 12, ssidLengthOf(key));
    std::memcpy(b + 16, key.ssid, ssidLengthOf(key));
    // An ad hoc roam keeps a reason from the upper half of the range (top bit set) and replaces a
    // lower one with 13.
    put32(b, 48, reason >= 0x80000000 ? reason : 13);
  } else {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const NDIS_STATUS status = policyIndicate(p, NDIS_STATUS_DOT11_ROAMING_START, b, sizeof(b));
  // The application gets the stored connection reason as it stands, not the reason translated for
  // the system. Its result is dropped: the status returned is that of the system's indication.
  if (policyOrd(p, MIB_CCX_MODE) == 1) {
    const ULONG connectionReason = p->m.connectionReason;
    policyIndicate(p, VOKRA_EVENT_APP_ROAM_START, &connectionReason, sizeof(connectionReason));
  }
  return status;
}

// The connection and roaming completions share this 8-byte record, header plus status; `code`
// alone tells them apart.
NDIS_STATUS indicateCompletion(HmacPolicyService* p, ULONG code, ULONG status) {
  UCHAR b[8] = {};
  header(b, sizeof(b));
  put32(b, 4, status);
  return policyIndicate(p, code, b, sizeof(b));
}

NDIS_STATUS prvhPolicyIndicateConComplete(HmacPolicyService* p, ULONG status) {
  if (!operating(p)) return NDIS_STATUS_SUCCESS;
  return indicateCompletion(p, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, status);
}

// Folds the connection status into the four results 0 to 3 of the application's roam event. Status
// 8 and those above 10 have no result: the function returns false and leaves `out` alone.
bool ccxRoamResult(ULONG status, ULONG* out) {
  switch (status) {
    case 0: *out = 0; return true;
    case 1: case 2: case 6: *out = 3; return true;
    case 3: case 4: *out = 1; return true;
    case 5: case 7: case 9: case 10: *out = 2; return true;
    default: return false;
  }
}

NDIS_STATUS prvhPolicyIndicateRoamComplete(HmacPolicyService* p, ULONG status) {
  if (!operating(p)) return NDIS_STATUS_SUCCESS;
  NDIS_STATUS result = indicateCompletion(p, NDIS_STATUS_DOT11_ROAMING_COMPLETION, status);
  if (policyOrd(p, MIB_CCX_MODE) == 1) {
    ULONG ccx = 0;
    // The system's completion has already gone out here, so a status with no application result
    // fails the action but does not hold back the completion.
    if (!ccxRoamResult(status, &ccx)) return STATUS_UNSUCCESSFUL;
    policyIndicate(p, VOKRA_EVENT_APP_ROAM_COMPLETE, &ccx, sizeof(ccx));
  }
  return result;
}

// {mac, reason} of a disassociation; the caller holds the policy lock.
CradTerminationData prvhPolicyIndicationsSetTerminationData(HmacPolicyService* p, const UCHAR* source) {
  CradTerminationData d{};
  // Reading the reason also consumes it: the connection state is set to 0 right after, so a second
  // call would report reason 0. Callers must keep the returned record.
  d.reason = policyOrd(p, MIB_CONNECTION_STATE);
  policySetOrd(p, MIB_CONNECTION_STATE, 0);
  // The address comes from the first of three sources that is not all zero: the event's own
  // address, the one saved at the last association, then the candidate key. If the candidate key
  // is zero too, the result stays zero and the disassociation is later skipped.
  if (source && !allZero(source))
    std::memcpy(d.mac, source, 6);
  else if (!allZero(p->m.saved.mac))
    std::memcpy(d.mac, p->m.saved.mac, 6);
  else
    std::memcpy(d.mac, p->candidateKey.bssid, 6);
  // The event function stores the new state before it runs the actions, so this tests the state
  // being entered. In the two ad hoc states the broadcast address replaces the one chosen above,
  // even a removed peer's own, unless the reason is 2. A suspend enters IBSS_SUSPENDED and so
  // keeps the chosen address.
  const ULONG s = p->m.cradState;
  if ((s == CradState::IBSS_CONNECTED || s == CradState::IBSS_DISCONNECTED) && d.reason != 2)
    std::memcpy(d.mac, kBroadcast, 6);
  return d;
}

NDIS_STATUS prvhPolicyIndicateDisassociation(HmacPolicyService* p, CradTerminationData d) {
  const ULONG s = p->m.cradState;
  // The state tested is the one already entered: a peer removal that stays in IBSS_CONNECTED turns
  // reason 5 into 7, while a termination that enters DISCONNECTED keeps 5. `d` is a copy, so the
  // saved record is not changed.
  if (d.reason == 5 && (s == CradState::CONNECTED || s == CradState::IBSS_CONNECTED)) d.reason = 7;
  // With no address there is no peer to name, so neither the link state nor the disassociation is
  // sent, and the action still succeeds.
  if (allZero(d.mac)) return NDIS_STATUS_SUCCESS;
  // The link is gone: the link state says so without asking the lower MAC.
  prvhPolicyIndicateLinkSpeed(p, false);
  UCHAR b[24] = {};
  header(b, sizeof(b));
  std::memcpy(b + 4, d.mac, 6);
  put32(b, 12, d.reason);
  const NDIS_STATUS status = policyIndicate(p, NDIS_STATUS_DOT11_DISASSOCIATION, b, sizeof(b));
  if (policyOrd(p, MIB_CCX_MODE) == 1) policyIndicate(p, VOKRA_EVENT_APP_DISASSOCIATION, nullptr, 0);
  return status;
}

// ---- Actions ----------------------------------------------------------------------------------
using CradAction = NDIS_STATUS (*)(HmacPolicyService*, FlowContext*, ULONG, const void*, UCHAR);

// Opens a connection or roaming block. The key is copied out under the locks and the indication
// goes out after the release, since the entry may not be read once the tables are let go.
NDIS_STATUS prvhPolicyIndicateRoamConnStart(HmacPolicyService* p, FlowContext*, ULONG, const void*, UCHAR lockHeld) {
  CradLocks locks(p, lockHeld);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  const ActivePolicy* active = prvhPolicyActivePolicyLocked(p);
  // An active policy with flags set cannot open a block. The failure makes the event function skip
  // the rest of the row.
  if (!active || active->flags != 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG mode = active->infrastructureMode;
  // Stays zero outside mode 0, as neither start record uses the key for infrastructure.
  MibBssKey key{};
  if (mode == 0) {
    // An active entry is the best source for the ad hoc network's key. Without one the key is
    // built from the policy's first BSSID, its band and its SSID, with a length above 32 taken as
    // 0.
    if (void* record = mibBssTblGetActive(p->bssTable)) {
      const BssDescription* e = descriptionOf(p, record);
      if (!e) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      key = e->key;
    } else {
      std::memcpy(key.bssid, active->bssids[0], 6);
      key.band = active->ibssBand;
      key.ssidLength = active->ssidLength <= 32 ? active->ssidLength : 0;
      std::memcpy(key.ssid, active->ssid, key.ssidLength);
    }
  }
  locks.release();
  // The flag decides the kind of block: 0 after the indications were cleared gives a connection
  // start, 1 after a closed block gives a roaming start. The completion tests the same flag, so it
  // must not change while a block is open.
  if (!p->m.roamingIndications) return prvhPolicyIndicateConStart(p, mode, key);
  ULONG reason;
  // Ad hoc is reported as 13. For infrastructure, stored reasons 0, 5 and 9 become 12, and 1 and 8
  // become 11. Others are added to 0x80000064, so a stored 2 gives 0x80000066.
  const ULONG r = p->m.connectionReason;
  if (mode == 0)
    reason = 13;
  else if (r == 0 || r == 5 || r == 9)
    reason = 12;
  else if (r == 1 || r == 8)
    reason = 11;
  else
    reason = 0x80000064 + r;
  const NDIS_STATUS status = prvhPolicyIndicateRoamStart(p, mode, key, reason);
  // Sent on the roaming path whatever the start returned, including when the start was skipped
  // because the policy state is not 1.
  policyIndicate(p, VOKRA_EVENT_ROAMING, nullptr, 0);
  return status;
}

// Ends the open block with the completion that matches its start, using the connection state as
// status, so a stored 7 is reported as 5. Takes no lock itself.
NDIS_STATUS prvhPolicyCloseRoamConnIndBlockInternal(HmacPolicyService* p) {
  const ULONG status = reportedStatus(policyOrd(p, MIB_CONNECTION_STATE));
  NDIS_STATUS result =
      p->m.roamingIndications ? prvhPolicyIndicateRoamComplete(p, status) : prvhPolicyIndicateConComplete(p, status);
  // A disassociation saved during the block is told to the system only when the block failed.
  // After a successful roam the old link's end is dropped without an indication.
  if (p->m.implicitDisassociation == 1 && status != 0) {
    const NDIS_STATUS disassociation = prvhPolicyIndicateDisassociation(p, p->m.saved);
    // The first failure is the one reported.
    if (result == NDIS_STATUS_SUCCESS) result = disassociation;
  }
  // Both are consumed with the block. Left set, they would give the next block a stale status or a
  // second disassociation.
  policySetOrd(p, MIB_CONNECTION_STATE, 0);
  p->m.implicitDisassociation = 0;
  return result;
}

NDIS_STATUS prvhPolicyCloseRoamConnIndicationBlock(HmacPolicyService* p, FlowContext*, ULONG, const void*, UCHAR) {
  const NDIS_STATUS status = prvhPolicyCloseRoamConnIndBlockInternal(p);
  // Set after the completion, because the completion is chosen by this flag. From here on new
  // blocks are roams until the indications are cleared.
  p->m.roamingIndications = 1;
  return status;
}

// Leaves the roaming flag alone, unlike the ordinary close, so a request given up before it
// connected is followed by another connection start and not by a roam.
NDIS_STATUS prvhPolicyCloseRoamConnIndBlockToStateDisconnect(HmacPolicyService* p, FlowContext*, ULONG, const void*,
                                                            UCHAR) {
  return prvhPolicyCloseRoamConnIndBlockInternal(p);
}

// The association start's records, laid out under the policy lock and the tables and
// indicated after their release.
struct AsscStartRecords {
  UCHAR b[56];
  // Null when there is no application record, either because the CCX mode is not 1 or because the
  // allocation failed. The memory comes from the flow context and is not released here.
  UCHAR* app;
  ULONG appLength;
};

// Lays out the start for the peer at `mac`; the caller holds the policy lock and the tables.
NDIS_STATUS layAsscStart(HmacPolicyService* p, FlowContext* flow, const UCHAR* mac, AsscStartRecords* r) {
  // The description comes from the candidate entry, as the association has only begun and the
  // active entry need not be this peer.
  const BssDescription* e = descriptionOf(p, mibBssTblGetCandidate(p->bssTable));
  if (!e) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Kept for the failed completion, which must name the same peer even when the candidate entry
  // has gone by then.
  std::memcpy(p->m.associationMac, mac, 6);
  UCHAR* b = r->b;
  std::memset(b, 0, sizeof(r->b));
  header(b, sizeof(r->b));
  std::memcpy(b + 4, mac, 6);
  put32(b, 12, ssidLengthOf(e->key));
  std::memcpy(b + 16, e->key.ssid, ssidLengthOf(e->key));
  UCHAR* app = nullptr;
  ULONG appLength = 0;
  if (policyOrd(p, MIB_CCX_MODE) == 1) {
    // The probe response is used only when its time equals the entry's host timestamp, meaning it
    // was the last frame to update the entry. Otherwise the beacon is used.
    const bool probeLatest = e->probeResponse.length != 0 && e->probeResponseTime == e->hostTimestamp;
    const BssStoredBody& frame = probeLatest ? e->probeResponse : e->beacon;
    const ULONG n = frame.length <= kBssBodyMaxLength ? frame.length : kBssBodyMaxLength;
    // Allocation and reported length must agree: 52 + n + 3 equals the n + 55 set below, so a
    // 100-byte frame takes 155 bytes. frameLength stays n and does not count the three extra
    // bytes. A failed allocation drops the application's record alone.
    app = static_cast<UCHAR*>(cfAllocate(flow, kAppAssocStartHead + n + 3));
    if (app) {
      auto* record = reinterpret_cast<AppAssocStartRecord*>(app);
      std::memcpy(record->bssid, e->key.bssid, 6);
      record->ssidLength = ssidLengthOf(e->key);
      std::memcpy(record->ssid, e->key.ssid, ssidLengthOf(e->key));
      record->frameOffset = kAppAssocStartHead;
      record->frameLength = n;
      std::memcpy(app + kAppAssocStartHead, frame.body, n);
      appLength = n + 55;
    }
  }
  r->app = app;
  r->appLength = appLength;
  return NDIS_STATUS_SUCCESS;
}

// The system hears of the start before the application does; the association completion uses the
// opposite order.
void indicateAsscStartRecords(HmacPolicyService* p, const AsscStartRecords& r) {
  policyIndicate(p, NDIS_STATUS_DOT11_ASSOCIATION_START, r.b, sizeof(r.b));
  if (r.app) policyIndicate(p, VOKRA_EVENT_APP_ASSOCIATION_START, r.app, r.appLength);
}

// Shared by the infrastructure attempt and the ad hoc peer; `mac` is the peer's address.
NDIS_STATUS indicateAsscStart(HmacPolicyService* p, FlowContext* flow, const UCHAR* mac, UCHAR lockHeld) {
  if (!operating(p)) return NDIS_STATUS_SUCCESS;
  if (!mac) return WDRV_STATUS_BAD_ARGUMENT;
  CradLocks locks(p, lockHeld);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  AsscStartRecords records;
  const NDIS_STATUS status = layAsscStart(p, flow, mac, &records);
  if (status != NDIS_STATUS_SUCCESS) return status;
  locks.release();
  indicateAsscStartRecords(p, records);
  return NDIS_STATUS_SUCCESS;
}

// `data` is the peer's six-byte address here. Its type depends on the event, so an action added to
// a row must expect what that event's feeder passes.
NDIS_STATUS prvhPolicyIndicateAsscStart(HmacPolicyService* p, FlowContext* flow, ULONG, const void* data,
                                        UCHAR lockHeld) {
  return indicateAsscStart(p, flow, static_cast<const UCHAR*>(data), lockHeld);
}

// The caller holds the BSS table.
void prvpPolicySaveLastAssociatedData(HmacPolicyService* p) {
  // Reads the active entry, not the candidate. When there is none, the address saved earlier stays
  // in place.
  const BssDescription* e = descriptionOf(p, mibBssTblGetActive(p->bssTable));
  if (!e) {
    BREADCRUMB();
    return;
  }
  // The saved address is the fallback for a later disassociation that brings none of its own.
  // Outside infrastructure it is broadcast, as no single peer stands for the network.
  if (e->infrastructureType == 1)
    std::memcpy(p->m.saved.mac, e->key.bssid, 6);
  else
    std::memcpy(p->m.saved.mac, kBroadcast, 6);
}

// Appends one frame body to the completion at *at and fills its {offset; size} pair at
// `offsetField`; an absent frame leaves the pair 0.
void appendFrame(UCHAR* b, ULONG* at, const UCHAR* body, ULONG length, ULONG offsetField) {
  // The copy has no limit of its own: storedFrame caps the stored bodies and the caller caps the
  // beacon before they get here.
  if (!body || length == 0) return;
  put32(b, offsetField, *at);
  put32(b, offsetField + 4, length);
  std::memcpy(b + *at, body, length);
  *at += length;
}

// The request and then the response body (uAssocReqOffset/Size, uAssocRespOffset/Size).
void prvhPolicyIndFillAssocFramesBuffers(UCHAR* b, ULONG* at, const UCHAR* request, ULONG requestLength,
                                         const UCHAR* response, ULONG responseLength) {
  // The pairs sit at 20/24 for the request and 28/32 for the response; the beacon uses 36/40.
  // Calling in this order keeps the bodies in the same order in the block.
  appendFrame(b, at, request, requestLength, 20);
  appendFrame(b, at, response, responseLength, 28);
}

// Maps the reported status to the application's result. The caller has already turned 7 into 5,
// and statuses with no case of their own, such as 1 and 6, give 0x30000.
ULONG appResult(ULONG status) {
  switch (status) {
    case 0: return 0;
    case 2: return 1;
    case 3: case 5: case 7: case 9: return 3;
    case 4: return 2;
    default: return 0x30000;
  }
}

// Completes the association that the start announced. The record is built in the policy's shared
// association block under the locks, then sent after the release, so a second completion must not
// be laid out in between.
NDIS_STATUS prvhPolicyIndicateAsscComplete(HmacPolicyService* p, FlowContext* flow, ULONG event, const void* data,
                                           UCHAR lockHeld) {
  if (!operating(p)) return NDIS_STATUS_SUCCESS;
  if (!p->associationBlock) return STATUS_UNSUCCESSFUL;
  CradLocks locks(p, lockHeld);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  const bool success = event == CradEvent::ASSOCIATION_SUCCESS;
  const auto* flag = static_cast<const UCHAR*>(data);
  UCHAR reassociation = 0;
  ULONG status = 0;
  if (success) {
    prvpPolicySaveLastAssociatedData(p);
    reassociation = flag ? flag[0] : 0;
  } else {
    // Only ASSOCIATION_FAIL carries the reassociation flag among the failures. A termination event
    // brings other data, such as the TerminationRequest read by the implicit save, and its first
    // byte must not be taken for the flag.
    reassociation = event == CradEvent::ASSOCIATION_FAIL && flag ? flag[0] : 0;
    // The connection state is read but not cleared, because a close later in the row, or a later
    // event, still reports it as the block's status.
    status = reportedStatus(policyOrd(p, MIB_CONNECTION_STATE));
  }
  void* record = mibBssTblGetCandidate(p->bssTable);
  const BssDescription* e = descriptionOf(p, record);
  const UCHAR* security = securityOf(p, record);
  if (!success && (!e || !security)) {
    // The candidate is gone before its completion (an OS disconnect invalidates the policy
    // while the association runs): the start still gets its failed completion, naming the
    // peer the start named, without the entry's beacon.
    BREADCRUMB();
    e = nullptr;
  } else if (!e || !security) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR *request = nullptr, *response = nullptr;
  ULONG requestLength = 0, responseLength = 0;
  // The response is read only when a result was received for this association; otherwise a body
  // stored earlier could be passed off as this one's.
  if (!storedFrame(p, MIB_ASSOC_REQUEST_INFO, &request, &requestLength) ||
      (p->associationResultReceived == 1 && !storedFrame(p, MIB_ASSOC_RESPONSE_INFO, &response, &responseLength))) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR* mac = e ? e->secondAddress : p->m.associationMac;
  UCHAR* b = p->associationBlock;
  std::memset(b, 0, kPolicyAssociationBlockSize);
  header(b, kCompletionSize);
  std::memcpy(b + 4, mac, 6);
  put32(b, 12, status);
  b[16] = b[17] = reassociation;
  // Example of a failure with a request of 50 bytes and a response of 30: the request lies at 88,
  // the response at 138 and the beacon at 168. On success each lies four bytes later, behind the
  // PHY id.
  ULONG at = success ? kCompletionHead : kCompletionSize;
  prvhPolicyIndFillAssocFramesBuffers(b, &at, request, requestLength, response, responseLength);
  ULONG beaconLength = 0;
  if (e) {
    // Prefers the beacon and falls back on the probe response when no beacon is stored. The length
    // is capped before the copy.
    const BssStoredBody& beacon = e->beacon.length != 0 ? e->beacon : e->probeResponse;
    beaconLength = beacon.length <= kBssBodyMaxLength ? beacon.length : kBssBodyMaxLength;
    appendFrame(b, &at, beacon.body, beaconLength, 36);
  }
  LONG phyType = 0;
  // The ciphers, PHY list and QoS fields are filled for a success alone; a failed completion
  // leaves them at the zeros of the memset.
  if (success) {
    putSecurity(b, 52, security);
    ULONG phyId = 7;
    phyOf(p, e, &phyType, &phyId);
    // The PHY list is one id of four bytes placed directly behind the fixed part, at 88, which is
    // why the frames began at 92.
    put32(b, 64, kCompletionSize);
    put32(b, 68, 4);
    put32(b, kCompletionSize, phyId);
    const ULONG qos = policyOrd(p, MIB_QOS_ACTIVE);
    b[74] = qos == 1 ? 0x02 : (qos == 2 || qos == 3) ? 0x01 : 0;
    put32(b, 76, 2);
  }
  // Counts 92 for a failure too, whose bodies began at 88. With 280 bytes of frames they end at
  // 368 and the length is 372; the last four bytes are zeros from the memset.
  const ULONG length = kCompletionHead + requestLength + responseLength + beaconLength;
  UCHAR* app = nullptr;
  // Any nonzero CCX mode gets this record, while the application's other events in this machine
  // ask for mode 1.
  if (policyOrd(p, MIB_CCX_MODE) != 0) {
    app = static_cast<UCHAR*>(cfAllocate(flow, kAppAssocCompleteHead + requestLength + responseLength));
    // Without it the system's completion still goes out, as the start's does: the system
    // waits for one after every association start.
    if (!app) BREADCRUMB();
  }
  if (app) {
    auto* r = reinterpret_cast<AppAssocCompleteRecord*>(app);
    std::memcpy(r->apAddress, mac, 6);
    r->result = appResult(status);
    r->reassociationRequest = r->reassociationResponse = reassociation;
    if (request && requestLength) {
      r->requestOffset = kAppAssocCompleteHead;
      r->requestLength = requestLength;
      std::memcpy(app + kAppAssocCompleteHead, request, requestLength);
    }
    if (response && responseLength) {
      // The response follows the request directly: with a request of 50 bytes it starts at 36 + 50
      // = 86. An absent request has length 0, so the response then starts at 36.
      r->responseOffset = kAppAssocCompleteHead + requestLength;
      r->responseLength = responseLength;
      std::memcpy(app + kAppAssocCompleteHead + requestLength, response, responseLength);
    }
  }
  // Everything taken from table entries has been copied by now, including the PHY type needed at
  // the end, so `e`, `request` and `response` must not be read below this line.
  locks.release();
  if (app) policyIndicate(p, ADL_STATUS_APP_ASSOCIATION_COMPLETE, app, kAppAssocCompleteHead + requestLength + responseLength);
  policyIndicate(p, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, b, length);
  if (!success) return NDIS_STATUS_SUCCESS;
  // A link speed that cannot be read is noted but does not fail the association, which the system
  // has already been told about.
  if (prvhPolicyIndicateLinkSpeed(p, true) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return policyLowerSet(p, MIB_CONNECTED_PHY_TYPE, static_cast<ULONG>(phyType));
}

// What the ad hoc peer's completion hands the lower MAC and the system once the locks are
// released; its record is in the association block.
struct IbssCompletion {
  LONG phyType;
  ULONG length;
};

// Lays out the ad hoc peer's completion; the caller holds the policy lock and the tables.
NDIS_STATUS layIbssAsscComplete(HmacPolicyService* p, const StationChangeRecord* peer, IbssCompletion* c) {
  void* record = mibBssTblGetCandidate(p->bssTable);
  const BssDescription* e = descriptionOf(p, record);
  const UCHAR* security = securityOf(p, record);
  // All three are needed before the block is written: the entry for the PHY, its security record
  // for the algorithm and ciphers, and the block itself.
  if (!e || !security || !p->associationBlock) return STATUS_UNSUCCESSFUL;
  UCHAR* b = p->associationBlock;
  std::memset(b, 0, kPolicyAssociationBlockSize);
  header(b, kCompletionSize);
  std::memcpy(b + 4, peer->mac, 6);
  // Clips the peer's body to the size of its array. It is reported through the pair at 36/40,
  // which the infrastructure completion uses for the beacon.
  const ULONG n = peer->bodyLength <= sizeof(peer->body) ? peer->bodyLength : sizeof(peer->body);
  if (n) {
    put32(b, 36, kCompletionHead);
    put32(b, 40, n);
    std::memcpy(b + kCompletionHead, peer->body, n);
  }
  putSecurity(b, 52, security);
  c->phyType = 0;
  ULONG phyId = 7;
  phyOf(p, e, &c->phyType, &phyId);
  // Here the PHY id follows the body instead of preceding it. With n = 100 the body fills 92 to
  // 191, the id lies at 192 and the length is 196. Bytes 88 to 91 stay zero, as does the status at
  // 12, which means success.
  put32(b, 64, kCompletionHead + n);
  put32(b, 68, 4);
  put32(b, kCompletionHead + n, phyId);
  put32(b, 76, 2);
  c->length = kCompletionHead + n + 4;
  return NDIS_STATUS_SUCCESS;
}

// The ad hoc peer's completion, with no lock held: the connected PHY to the lower MAC, the
// link state, then the completion.
NDIS_STATUS prvhPolicyIndicateIBSSAsscComplete(HmacPolicyService* p, const IbssCompletion& c) {
  // Its status is kept and returned at the end, so a failed set does not stop the link state or
  // the completion from going out.
  const NDIS_STATUS phy = policyLowerSet(p, MIB_CONNECTED_PHY_TYPE, static_cast<ULONG>(c.phyType));
  if (prvhPolicyIndicateLinkSpeed(p, true) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  policyIndicate(p, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, p->associationBlock, c.length);
  return phy;
}

// A peer joined the ad hoc network: its start and completion are laid out under one hold of
// the locks, then indicated after their release (under a feeder's lock when it holds them).
NDIS_STATUS prvhPolicyIndicateIbssAssc(HmacPolicyService* p, FlowContext* flow, ULONG, const void* data, UCHAR lockHeld) {
  if (!operating(p)) return NDIS_STATUS_SUCCESS;
  if (!data) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* peer = static_cast<const StationChangeRecord*>(data);
  CradLocks locks(p, lockHeld);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  // The start's records are a local copy while the completion lies in the association block, so
  // both can be laid out before either is sent.
  AsscStartRecords start;
  NDIS_STATUS status = layAsscStart(p, flow, peer->mac, &start);
  if (status != NDIS_STATUS_SUCCESS) return status;
  IbssCompletion completion{};
  const NDIS_STATUS laid = layIbssAsscComplete(p, peer, &completion);
  locks.release();
  indicateAsscStartRecords(p, start);
  if (laid != NDIS_STATUS_SUCCESS) return laid;
  return prvhPolicyIndicateIBSSAsscComplete(p, completion);
}

NDIS_STATUS prvhPolicyIndicateDisasscOrdReasons(HmacPolicyService* p, FlowContext*, ULONG event, const void* data,
                                                UCHAR lockHeld) {
  CradLocks locks(p, lockHeld, false);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  // Only a station removal passes an address in `data`. Other events bring something else or
  // nothing, so the address then comes from the saved or candidate one.
  const UCHAR* source = event == CradEvent::STATION_TABLE_CHANGED_REMOVE ? static_cast<const UCHAR*>(data) : nullptr;
  const CradTerminationData d = prvhPolicyIndicationsSetTerminationData(p, source);
  // The link's end is being reported now, so one saved earlier must not be reported again when a
  // later block closes.
  p->m.implicitDisassociation = 0;
  policySetOrd(p, MIB_CONNECTION_STATE, 0);
  // Indicated with no lock held (under a feeder's lock when it holds them).
  locks.release();
  return prvhPolicyIndicateDisassociation(p, d);
}

// Records a lost link without telling the system, since a roam may replace it. The close of the
// next block sends it if that block fails.
NDIS_STATUS prvhPolicyIndicateSaveImplicitDisasscData(HmacPolicyService* p, FlowContext*, ULONG, const void* data,
                                                      UCHAR lockHeld) {
  CradLocks locks(p, lockHeld, false);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  const UCHAR* source = data ? static_cast<const TerminationRequest*>(data)->key.bssid : nullptr;
  p->m.implicitDisassociation = 1;
  // The helper takes the reason out of the connection state and zeroes it, which frees that value
  // for the outcome of the next attempt while the old reason stays in `saved`.
  p->m.saved = prvhPolicyIndicationsSetTerminationData(p, source);
  return NDIS_STATUS_SUCCESS;
}

// Returns the machine to its first-connection condition: with the roaming flag at 0 the next block
// is a connection start, and no saved address or reason carries over.
NDIS_STATUS prvhPolicyClearIndications(HmacPolicyService* p, FlowContext*, ULONG, const void*, UCHAR lockHeld) {
  {
    // The inner scope ends the lock before the event manager is called, so that call is not made
    // under a lock taken here.
    CradLocks locks(p, lockHeld, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    p->m.roamingIndications = 0;
    p->m.implicitDisassociation = 0;
    p->m.saved = {};
    policySetOrd(p, MIB_CONNECTION_STATE, 0);
  }
  if (p->head.fp && p->head.fp->eventManager)
    emDisableHandlerForEvent(p->head.fp->eventManager, HMAC_EV_STATION_TABLE_CHANGED, kPolicyServiceId);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyForceRoamingIndications(HmacPolicyService* p, FlowContext*, ULONG, const void*, UCHAR) {
  // Makes the next block a roam even though none was closed before it. In the suspended tables it
  // must follow kClear, which would reset it to 0.
  p->m.roamingIndications = 1;
  return NDIS_STATUS_SUCCESS;
}

// The value stored is the reason or status the next reader reports, so where this stands in a row
// decides which indication carries it.
NDIS_STATUS setConnectionState(HmacPolicyService* p, ULONG value) {
  policySetOrd(p, MIB_CONNECTION_STATE, value);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS prvhPolicySuspendSetAssocRsnUnreachable(HmacPolicyService* p, FlowContext*, ULONG, const void*, UCHAR) {
  return setConnectionState(p, 2);
}
NDIS_STATUS prvhPolicySetAssocRsnExhausted(HmacPolicyService* p, FlowContext*, ULONG, const void*, UCHAR) {
  return setConnectionState(p, 6);
}
NDIS_STATUS prvhPolicySetAssocRsnAssocLost(HmacPolicyService* p, FlowContext*, ULONG, const void*, UCHAR) {
  return setConnectionState(p, 12);
}

// ---- The table -------------------------------------------------------------------------------
struct CradTransition {
  // One row: the event, up to five actions run in order, and the state entered. A null action ends
  // a shorter list; a row with CRAD_EVENT_MAX ends the table, and a table without one would be
  // read past its end.
  ULONG event;
  CradAction actions[5];
  ULONG next;
};

constexpr CradAction kRoamConnStart = prvhPolicyIndicateRoamConnStart;
constexpr CradAction kAsscStart = prvhPolicyIndicateAsscStart;
constexpr CradAction kAsscComplete = prvhPolicyIndicateAsscComplete;
constexpr CradAction kClose = prvhPolicyCloseRoamConnIndicationBlock;
constexpr CradAction kCloseToDisconnect = prvhPolicyCloseRoamConnIndBlockToStateDisconnect;
constexpr CradAction kClear = prvhPolicyClearIndications;
constexpr CradAction kDisassociate = prvhPolicyIndicateDisasscOrdReasons;
constexpr CradAction kSaveImplicit = prvhPolicyIndicateSaveImplicitDisasscData;
constexpr CradAction kForceRoaming = prvhPolicyForceRoamingIndications;

// No block is open here, so an exhausted candidate list has nothing to complete.
// IND_CONN_START_COMPLETE opens a block and closes it at once, giving the system a matched pair
// for a request that never reached an association.
constexpr CradTransition kDisconnected[] = {
    {CradEvent::CLEAR_INDICATIONS, {kClear}, CradState::DISCONNECTED},
    {CradEvent::SET_IBSS_STATE, {}, CradState::IBSS_DISCONNECTED},
    {CradEvent::ATTEMPT_TO_CONNECT, {kRoamConnStart, kAsscStart}, CradState::ASSOC_BLOCK},
    {CradEvent::CANDIDATE_LIST_EXHAUSTED, {}, CradState::DISCONNECTED},
    {CradEvent::IND_CONN_START_COMPLETE, {kRoamConnStart, kCloseToDisconnect}, CradState::DISCONNECTED},
    {CRAD_EVENT_MAX, {}, 0},
};
// The block is open with no association running. A further attempt therefore announces just the
// association, and the rows that leave for DISCONNECTED first close the block.
constexpr CradTransition kConnRoamBlock[] = {
    {CradEvent::ATTEMPT_TO_CONNECT, {kAsscStart}, CradState::ASSOC_BLOCK},
    {CradEvent::CANDIDATE_LIST_EXHAUSTED, {kClose}, CradState::DISCONNECTED},
    {CradEvent::CONNECTION_TERMINATED, {kClose}, CradState::DISCONNECTED},
    {CradEvent::CONNECTION_TERMINATED_IMPLICIT, {kClose}, CradState::DISCONNECTED},
    {CradEvent::CONNECTION_TERMINATED_ASSC_FAIL, {kClose}, CradState::DISCONNECTED},
    {CradEvent::CLEAR_INDICATIONS, {kClose, kClear}, CradState::DISCONNECTED},
    {CRAD_EVENT_MAX, {}, 0},
};
// An association start is outstanding, so each row completes it before anything else. A failure
// returns to the open block, where another candidate may be tried; the rows with kClose end the
// block after the association, never before it.
constexpr CradTransition kAssocBlock[] = {
    {CradEvent::ASSOCIATION_FAIL, {kAsscComplete}, CradState::CONN_ROAM_BLOCK},
    {CradEvent::CONNECTION_TERMINATED_ASSC_FAIL, {kAsscComplete}, CradState::CONN_ROAM_BLOCK},
    {CradEvent::ASSOCIATION_SUCCESS, {kAsscComplete, kClose}, CradState::CONNECTED},
    {CradEvent::CONNECTION_TERMINATED, {kAsscComplete, kClose}, CradState::DISCONNECTED},
    {CradEvent::CONNECTION_TERMINATED_IMPLICIT, {kAsscComplete}, CradState::CONN_ROAM_BLOCK},
    {CradEvent::CLEAR_INDICATIONS, {kAsscComplete, kClose, kClear}, CradState::DISCONNECTED},
    {CRAD_EVENT_MAX, {}, 0},
};
// A loss that may lead to a roam is saved and the state stays CONNECTED. The OMX row plays a whole
// failed roam: it saves the old link's reason, opens a block, sets the state to 6 and closes,
// which reports status 6 and then the saved disassociation. On SUSPEND the 2 is set first so that
// the save picks it up as the reason.
constexpr CradTransition kConnected[] = {
    {CradEvent::CLEAR_INDICATIONS, {kDisassociate, kClear}, CradState::DISCONNECTED},
    {CradEvent::CONNECTION_TERMINATED, {kDisassociate}, CradState::DISCONNECTED},
    {CradEvent::CONNECTION_TERMINATED_ASSC_FAIL, {kSaveImplicit}, CradState::CONNECTED},
    {CradEvent::CONNECTION_TERMINATED_IMPLICIT, {kSaveImplicit}, CradState::CONNECTED},
    {CradEvent::CONNECTION_TERMINATED_OMX,
     {kSaveImplicit, prvhPolicySetAssocRsnAssocLost, kRoamConnStart, prvhPolicySetAssocRsnExhausted, kClose},
     CradState::DISCONNECTED},
    {CradEvent::ATTEMPT_TO_CONNECT, {kRoamConnStart, kAsscStart}, CradState::ASSOC_BLOCK},
    {CradEvent::SUSPEND, {prvhPolicySuspendSetAssocRsnUnreachable, kSaveImplicit}, CradState::SUSPENDED},
    {CRAD_EVENT_MAX, {}, 0},
};
// The rows that resume force the roaming flag before opening a block, so the system sees a roam
// from the link held before the suspend. An exhausted list opens the block and closes it at once.
constexpr CradTransition kSuspended[] = {
    {CradEvent::CLEAR_INDICATIONS, {kClear, kForceRoaming}, CradState::DISCONNECTED},
    {CradEvent::SET_IBSS_STATE, {}, CradState::IBSS_DISCONNECTED},
    {CradEvent::ATTEMPT_TO_CONNECT, {kForceRoaming, kRoamConnStart, kAsscStart}, CradState::ASSOC_BLOCK},
    {CradEvent::CANDIDATE_LIST_EXHAUSTED, {kForceRoaming, kRoamConnStart, kClose}, CradState::DISCONNECTED},
    {CradEvent::CONNECTION_TERMINATED, {kDisassociate}, CradState::SUSPENDED},
    {CRAD_EVENT_MAX, {}, 0},
};
// An ad hoc network opens and closes its block in one row, with no association inside it; the
// peers are announced separately as they join.
constexpr CradTransition kIbssDisconnected[] = {
    {CradEvent::CLEAR_INDICATIONS, {kClear}, CradState::IBSS_DISCONNECTED},
    {CradEvent::SET_BSS_STATE, {}, CradState::DISCONNECTED},
    {CradEvent::ASSOCIATION_SUCCESS, {kRoamConnStart, kClose}, CradState::IBSS_CONNECTED},
    {CradEvent::CANDIDATE_LIST_EXHAUSTED, {kRoamConnStart, kClose}, CradState::IBSS_DISCONNECTED},
    // An ad hoc connect request given up before any start (the watchdog during a radar wait)
    // is still completed for the OS, with the connection state as its status.
    {CradEvent::IND_CONN_START_COMPLETE, {kRoamConnStart, kCloseToDisconnect}, CradState::IBSS_DISCONNECTED},
    {CRAD_EVENT_MAX, {}, 0},
};
// Peers joining and leaving do not change the state, as the network outlives each of them. The
// link ends with a termination, a suspend or a clear.
constexpr CradTransition kIbssConnected[] = {
    {CradEvent::CLEAR_INDICATIONS, {kDisassociate, kClear}, CradState::IBSS_DISCONNECTED},
    {CradEvent::STATION_TABLE_CHANGED_ADD, {prvhPolicyIndicateIbssAssc}, CradState::IBSS_CONNECTED},
    {CradEvent::STATION_TABLE_CHANGED_REMOVE, {kDisassociate}, CradState::IBSS_CONNECTED},
    {CradEvent::CONNECTION_TERMINATED, {kDisassociate}, CradState::IBSS_DISCONNECTED},
    {CradEvent::CONNECTION_TERMINATED_IMPLICIT, {kSaveImplicit}, CradState::IBSS_CONNECTED},
    {CradEvent::SUSPEND, {kSaveImplicit}, CradState::IBSS_SUSPENDED},
    {CRAD_EVENT_MAX, {}, 0},
};
// Matches the ad hoc disconnected rows for success and an exhausted list, with the roaming flag
// forced first. A failed association also ends here with a roam start and completion.
constexpr CradTransition kIbssSuspended[] = {
    {CradEvent::CLEAR_INDICATIONS, {kClear, kForceRoaming}, CradState::IBSS_DISCONNECTED},
    {CradEvent::SET_BSS_STATE, {}, CradState::DISCONNECTED},
    {CradEvent::ASSOCIATION_FAIL, {kForceRoaming, kRoamConnStart, kClose}, CradState::IBSS_DISCONNECTED},
    {CradEvent::ASSOCIATION_SUCCESS, {kForceRoaming, kRoamConnStart, kClose}, CradState::IBSS_CONNECTED},
    {CradEvent::CANDIDATE_LIST_EXHAUSTED, {kForceRoaming, kRoamConnStart, kClose}, CradState::IBSS_DISCONNECTED},
    {CradEvent::CONNECTION_TERMINATED, {kDisassociate}, CradState::IBSS_SUSPENDED},
    {CRAD_EVENT_MAX, {}, 0},
};

// Indexed by the state's value, so the order must follow the CradState enumerators; a new state
// needs its table in the matching place.
constexpr const CradTransition* kCradTable[CRAD_STATE_MAX] = {
    kDisconnected, kConnRoamBlock, kAssocBlock, kConnected, kSuspended, kIbssDisconnected, kIbssConnected,
    kIbssSuspended};

}  // namespace

// Feeds one event to the machine: finds its row under the lock, moves to the row's next state,
// then runs the actions in order. `lockHeld` is passed on so that each action knows whether to
// lock for itself.
NDIS_STATUS hPolicySetCradIndicationEventEx(HmacPolicyService* p, FlowContext* flow, ULONG event, const void* data,
                                            UCHAR lockHeld) {
  if (!p || event >= CRAD_EVENT_MAX) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG previous = 0, next = 0;
  const CradTransition* row = nullptr;
  {
    CradLocks locks(p, lockHeld);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    // A state outside the table is treated as DISCONNECTED, which keeps the index below in range.
    previous = p->m.cradState < CRAD_STATE_MAX ? p->m.cradState : CradState::DISCONNECTED;
    for (const CradTransition* r = kCradTable[previous]; r->event != CRAD_EVENT_MAX; r++) {
      if (r->event == event) {
        row = r;
        break;
      }
    }
    // An event with no row in the current state is ignored and counts as success, so feeders need
    // not know which state the machine is in.
    if (!row) return NDIS_STATUS_SUCCESS;
    next = row->next;
    // Stored before the actions run, so they see the state being entered; the termination address
    // and the 5 to 7 reason change both depend on this.
    p->m.cradState = next;
  }
  // This scope's lock is gone by now, so an action can take its own without nesting. The bounded
  // loop also covers the OMX row, which fills all five places and has no null.
  for (CradAction action : row->actions) {
    if (!action) break;
    const NDIS_STATUS status = action(p, flow, event, data, lockHeld);
    if (status == NDIS_STATUS_SUCCESS) continue;
    BREADCRUMB();
    // A failed action ends the row in both cases. On the way to DISCONNECTED the new state stands
    // and the feeder sees success, since a teardown is not undone. Otherwise the former state
    // returns with the failure, so a failed kAsscStart in CONN_ROAM_BLOCK leaves the block open.
    // Indications already sent are not taken back.
    if (next == CradState::DISCONNECTED) return NDIS_STATUS_SUCCESS;
    p->m.cradState = previous;
    return status;
  }
  return NDIS_STATUS_SUCCESS;
}
