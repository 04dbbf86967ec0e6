// Helpers shared by the security service's files.
#pragma once

#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/security/msec_keys.h"

// Sends the station key `key` of the peer `address` to the microcode again, with its
// current receive phase-1 key, in `flow`. Called with the station-table lock of `lock`
// held; releases it around the command and takes it again. The send's status.
NDIS_STATUS prvmSecurityResendStationKey(MmacSecurityContext* ctx, SecurityKey* key, const UCHAR* address,
                                         FlowContext* flow, MibLockRequest* lock);

#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/txq_queue.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/security/msec.h"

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

bool msecIsBroadcast(const UCHAR* address);
bool msecNicBusy(MmacSecurityContext* s);
ULONG msecNextToken(MmacSecurityContext* s);  // lock held

// Station look-up with the lock held: the access point's record for an individual
// address when the table has one (exact 0), else the hash. The record's security part,
// its station information and its index (the microcode station id); 0xC0010015 when
// there is none.
NDIS_STATUS prvmSecurityFindStation(MmacSecurityContext* s, const UCHAR* address, ULONG exact,
                                    StationSecurity** outSecurity, void** outRecord, UCHAR* outStationId);

// ---- Key store (msec_store.cpp), lock held ----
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
void prvmSecurityPrepareWepEntry(const SecurityKey* key, ULONG keyId, WepKeyEntry* entry);
// Copies bytes 16-47 of a station command into the station information.
void prvmSecurityCopyKeyPart(void* stationRecord, const AddStaParams* command);

NDIS_STATUS mSecurityHandleOidZwlanKeySet(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecurityHandleOidZwlanKeyDel(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecurityHandleEvOldKeyDel(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecuritySetKeyAckFlag(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecuritySetWepKeyAckFlag(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecurityFreeUCodeKeyIndex(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS prvmSecModCmdCB(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS prvmSecAddWepCmdCB(PVOID context, const TxReply* reply, PVOID* pair);

// ---- Keys again (msec_reinstall.cpp) ----
NDIS_STATUS prvmSecurityResendGlobalKeys(MmacSecurityContext* s, FlowContext* flow);
NDIS_STATUS mSecurityHandleNewAddStationEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mSecurityHandleWoWlanStationAdded(MmacSecurityContext* s, FlowContext* flow, const UCHAR* address);
NDIS_STATUS mSecuritySetSvReplaycounter(MmacSecurityContext* s, const UCHAR* record);
NDIS_STATUS mSecuritySetSvMicKey(MmacSecurityContext* s, const UCHAR* record);
