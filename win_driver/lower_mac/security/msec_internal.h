// Helpers shared by the security service's files.
#pragma once

#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/security/msec_keys.h"

// Sends the station key `key` of the peer `address` to the microcode again, with its
// current receive phase-1 key, in `flow`. Called with the station-table lock of `lock`
// held; releases it around the command and takes it again, after which the key and its
// station may be gone (the caller finds the station again before it touches `key`). The
// send's status.
NDIS_STATUS prvmSecurityResendStationKey(MmacSecurityContext* ctx, SecurityKey* key, const UCHAR* address,
                                         FlowContext* flow, MibLockRequest* lock);

#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/txq_queue.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/security/msec.h"

struct MmacFragDesc;

constexpr ULONG kRegCcmpReKeyPnCheckMode = 68;
constexpr ULONG kRegTkipOldKeyTimeout = 168;
constexpr ULONG kMsecViewStationKeys = 6;
constexpr ULONG kSvSubIdMicKey = 0xFFF10001;
constexpr ULONG kSvSubIdReplayCounter = 0xFFF10002;
constexpr ULONG kSvMicKeyRecordBytes = 16;
constexpr ULONG kSvReplayCounterRecordBytes = 32;
constexpr ULONG kSvSetHeadBytes = 6;  // u32 sub-id, u16 length
constexpr ULONG kSvDumpStationBytes = 6 + kMsecDumpKeyBytes;
constexpr ULONG kKeyCapabilityValue = 3;

inline MmacSecurityContext* msecOf(MacService* service) { return reinterpret_cast<MmacSecurityContext*>(service); }

// The station-table lock of the lower MIB (mSecurityLockMib). Senders release it around
// every host command and take it again afterwards.
class MsecLock {
 public:
  explicit MsecLock(MmacSecurityContext* s) : mib_(s->mib) { request_.staTable = s->staTable; }
  ~MsecLock() { Release(); }
  MsecLock(const MsecLock&) = delete;
  MsecLock& operator=(const MsecLock&) = delete;
  bool Acquire() {
    if (held_) return true;
    if (!mib_ || !request_.staTable) return false;
    held_ = imibAquireTblLock(mib_, &request_) == NDIS_STATUS_SUCCESS;
    return held_;
  }
  void Release() {
    if (held_) imibReleaseTblLock(mib_, &request_);
    held_ = false;
  }
  bool Held() const { return held_; }
  // The request behind the lock, for callees that release and retake it around a command.
  MibLockRequest* Request() { return &request_; }

 private:
  Mib* mib_;
  MibLockRequest request_{};
  bool held_ = false;
};

// The completion record of a key command travels by value in the command's response
// pointer: nothing to allocate, nothing left behind by a command never answered.
inline PVOID msecPackRecord(const KeyCommandRecord& r) {
  static_assert(sizeof(PVOID) >= sizeof(KeyCommandRecord));
  ULONG_PTR v = 0;
  RtlCopyMemory(&v, &r, sizeof(r));
  return reinterpret_cast<PVOID>(v);
}
inline KeyCommandRecord msecUnpackRecord(PVOID p) {
  const ULONG_PTR v = reinterpret_cast<ULONG_PTR>(p);
  KeyCommandRecord r;
  RtlCopyMemory(&r, &v, sizeof(r));
  return r;
}

// Multiplication in GF(2^8) modulo the AES polynomial.
constexpr UCHAR gfMul2(UCHAR x) { return static_cast<UCHAR>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

constexpr UCHAR gfMul(UCHAR a, UCHAR b) {
  UCHAR p = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) p ^= a;
    a = gfMul2(a);
    b >>= 1;
  }
  return p;
}

// The AES S-box (the AES tables and the TKIP S-box are made from it at compile time): the
// inverse in GF(2^8), then the affine map.
constexpr UCHAR aesSbox(UCHAR x) {
  UCHAR inv = 0;
  if (x) {
    // x^254 = x^-1
    UCHAR r = 1;
    UCHAR b = x;
    for (int e = 254; e; e >>= 1) {
      if (e & 1) r = gfMul(r, b);
      b = gfMul(b, b);
    }
    inv = r;
  }
  UCHAR s = inv;
  for (int k = 1; k <= 4; ++k) s ^= static_cast<UCHAR>((inv << k) | (inv >> (8 - k)));
  return static_cast<UCHAR>(s ^ 0x63);
}

// Hands `consume` the payload of an MSDU to send in place, piece by piece, from the
// packet's buffers (the descriptor's payload offset and length). False, with a
// breadcrumb, for a packet shorter than its payload window. Any IRQL.
bool prvmSecurityReadPayload(const MmacFragDesc* desc, void (*consume)(void*, const UCHAR*, ULONG), void* context);

// True for the all-ones address. Any IRQL.
bool msecIsBroadcast(const UCHAR* address);
// True while the NIC takes no host command (reset, radio off, halt). Any IRQL.
bool msecNicBusy(MmacSecurityContext* s);
// The next acknowledgement token: odd, growing by 2, never 0. Station-table lock held.
ULONG msecNextToken(MmacSecurityContext* s);

// Station look-up with the lock held: the access point's record for an individual
// address when the table has one (exact 0), else the hash. The record's security part,
// its station information and its index (the microcode station id); 0xC0010015 when
// there is none.
NDIS_STATUS prvmSecurityFindStation(MmacSecurityContext* s, const UCHAR* address, ULONG exact,
                                    StationSecurity** outSecurity, void** outRecord, UCHAR* outStationId);

// Every sender gives the station-table lock up around its host command, and another
// processor may destroy a station meanwhile, or give its record to another address. A
// station found under the lock is remembered by its record and the address the table
// keeps it under, and found again each time the lock is back before anything more is
// sent for it or written into its record.
struct MsecStationRef {
  void* record;
  UCHAR address[6];
};
// Remembers the station of a live record. Station-table lock held. False without one.
bool msecRememberStation(void* record, MsecStationRef* ref);
// The station's security part while its record still holds it (live, under the same
// address); none once it was destroyed or its record went to another address.
// Station-table lock held.
StationSecurity* msecStationAgain(MmacSecurityContext* s, const MsecStationRef& ref);

// ---- Key store (msec_store.cpp), lock held ----
// Reserves a free microcode key slot for `key` (its index 255 when all 8 are taken), or
// frees the key's slot and sets its index to 255. Station-table lock held; no call out.
void prvmSecurityUpdateUCodeIndexEx(MmacSecurityContext* s, SecurityKey* key, ULONG global);
void prvmSecurityDelUCodeIndexEx(MmacSecurityContext* s, SecurityKey* key);
// Fills the 92-byte form's key part; STATUS_UNSUCCESSFUL for a cipher it does not know.
NDIS_STATUS prvmSecurityBuildStaKeyInfo(const SecurityKey* key, const UCHAR* address, ULONG group,
                                        AddStaParams* command);
// Sends a station command in the flow, with a completion when `token` is not 0. The lock
// is released for the send and held again on return.
NDIS_STATUS prvmSecurityModifyStaCmd(MmacSecurityContext* s, MsecLock& lock, AddStaParams* command,
                                     FlowContext* flow, ULONG token);
// Sends one WEP-key entry, then applies the global key of the entry's id to the stations.
NDIS_STATUS prvmSecurityAddWepCmd(MmacSecurityContext* s, MsecLock& lock, const WepKeyEntry* entry,
                                  FlowContext* flow, ULONG token);
// Fills one 24-byte WEP-key command entry from a global key (key id, slot, flags, bytes).
void prvmSecurityPrepareWepEntry(const SecurityKey* key, ULONG keyId, WepKeyEntry* entry);
// Copies bytes 16-47 of a station command into the station information.
void prvmSecurityCopyKeyPart(void* stationRecord, const AddStaParams* command);

// The service's event handlers (from the lower MAC's dispatch, up to DISPATCH_LEVEL): each
// takes the station-table lock itself and releases it around every host command it sends.
// 0 or the request's failure status.
NDIS_STATUS mSecurityHandleOidZwlanKeySet(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecurityHandleOidZwlanKeyDel(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecurityHandleEvOldKeyDel(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecuritySetKeyAckFlag(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecuritySetWepKeyAckFlag(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecurityFreeUCodeKeyIndex(MacService* service, FlowContext* flow, MacEvent* event);
// Completions of the station and WEP-key commands (the hardware layer's reply path, up to
// DISPATCH_LEVEL, no lock held): a reply of the command's own id and length posts the
// acknowledgement in a flow of its own; any other changes nothing.
NDIS_STATUS prvmSecModCmdCB(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS prvmSecAddWepCmdCB(PVOID context, const TxReply* reply, PVOID* pair);

// ---- The frame path (msec_frame.cpp) ----
// Subscribes the four frame hooks. 0 or STATUS_UNSUCCESSFUL.
NDIS_STATUS prvmSecuritySubscribeFramePath(MmacSecurityContext* s);
// The key of a received frame (`header`, key id 0-3, arrival in system time; 0 none):
// address 2's station (exact look-up on the access-point port), its group or unicast key
// of the id; a key not yet acknowledged, or acknowledged less than MIB_BEACON_TIMER_UNIT
// ms after the frame arrived, gives way to its previousKey. Takes `lock`; held on return
// when the station was found.
SecurityKey* mSecurityRxGetKey(MmacSecurityContext* s, MsecLock& lock, const UCHAR* header, ULONG keyId,
                               ULONG64 arrival, bool accessPointPort);
// The key of a frame to send: the default global key for a group frame not to the DS, else
// address 1's TxUnicastKey. Takes `lock`; released when there is none.
SecurityKey* mSecurityTxGetKey(MmacSecurityContext* s, MsecLock& lock, const UCHAR* header, bool accessPointPort);
// Inserts the 8 IV bytes at the descriptor's LLC header (which moves 8 bytes on) or behind
// its header bytes; the header end grows by 8. False, with nothing moved, when the header
// bytes would not fit the descriptor's buffer.
bool prvmSecurityAddIV(MmacFragDesc* d, const SecurityKey* key, const UCHAR* iv);
// The four hooks, in the receive and transmit flows (up to DISPATCH_LEVEL). Each takes the
// station-table lock and releases it before it returns; the MIC-failure status goes up
// after the release. Receive decisions end in the record's drop flag; a protected frame
// to send without a usable key (or whose IV does not fit) has its MPDUs dropped through
// MMAC_EV_DROP_PACKET and its fragment list emptied.
// 0; 0xE0020001 for missing event data; STATUS_UNSUCCESSFUL for a missing MSDU.
NDIS_STATUS mSecurityRxHandleMpdu(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecurityRxHandleMsdu(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecurityTxMsdu(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecurityTxMpdu(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Keys again (msec_reinstall.cpp) ----
// Sends every valid global key again (after a reset or resume). In a flow, no lock held;
// takes the station-table lock and releases it around each send. 0 or the send's failure.
NDIS_STATUS prvmSecurityResendGlobalKeys(MmacSecurityContext* s, FlowContext* flow);
NDIS_STATUS mSecurityHandleNewAddStationEvent(MacService* service, FlowContext* flow, MacEvent* event);
// With key material set: commands 226 and 227 for a station just added. In a flow, no lock
// held. 0 or the send's failure.
NDIS_STATUS mSecurityHandleWoWlanStationAdded(MmacSecurityContext* s, FlowContext* flow, const UCHAR* address);
// The diagnostic writes of a key's replay counter and Michael key, from a record whose
// length the set dispatcher checked. Take the station-table lock. 0, or STATUS_UNSUCCESSFUL
// without the key or the lock.
NDIS_STATUS mSecuritySetSvReplaycounter(MmacSecurityContext* s, const UCHAR* record);
NDIS_STATUS mSecuritySetSvMicKey(MmacSecurityContext* s, const UCHAR* record);
