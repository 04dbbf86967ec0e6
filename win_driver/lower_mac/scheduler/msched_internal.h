// Internals of the transmit scheduler shared by its files.
#pragma once

#include "win_driver/lower_mac/scheduler/msched.h"

class SchedLock {
 public:
  explicit SchedLock(MmacSchedulerContext* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &s_->lockIrql); }
  ~SchedLock() { KeReleaseSpinLock(&s_->lock, s_->lockIrql); }
  SchedLock(const SchedLock&) = delete;
  SchedLock& operator=(const SchedLock&) = delete;

 private:
  MmacSchedulerContext* s_;
};

inline MmacSchedulerContext* schedOf(MacService* service) { return reinterpret_cast<MmacSchedulerContext*>(service); }
inline bool schedIsCalvex(const MmacSchedulerContext* s) { return s->macType == 2 || s->macType == 3; }

// Registry indices the scheduler reads.
constexpr ULONG kSchedRegConnectionPriority = 0;
constexpr ULONG kSchedRegFixedProtection = 33;
constexpr ULONG kSchedRegIbssQosEnabled = 60;
constexpr ULONG kSchedRegTGeEnableBits = 61;
constexpr ULONG kSchedRegDefaultTtl = 64;
constexpr ULONG kSchedRegPacketBurst = 77;
constexpr ULONG kSchedRegAmsduEnabled = 79;
constexpr ULONG kSchedRegPibssTxop = 151;  // best effort, background, video, voice: 151-154

// Data of MMAC_CMD_QOS_PARAMETERS.
#pragma pack(push, 1)
struct MmacQosParametersRequest {
  ULONG context;          // 0 main, any other value the second context
  EdcaAcParams ac[4];     // background, best effort, video, voice
  UCHAR qosInfo;
  UCHAR htEnabled;
};
#pragma pack(pop)
static_assert(sizeof(MmacQosParametersRequest) == 38);

// The default parameter sets of one context (0 main, 1 second) from an RXON; each object
// written under its lock. Caller holds the scheduler lock.
void prvmSchedulerInitQoSParams(MmacSchedulerContext* s, const RxOnParams* rxon, ULONG context);
// Sends the context's sets as command 19 (main) or 183 (second), unless the NIC is busy,
// and stores them in MIB_VL_QOS_PARAMS. Caller holds the scheduler lock. 0, or the
// command's or the store's failure.
NDIS_STATUS mmacEDCASendQoSParams(MmacSchedulerContext* s, FlowContext* flow, ULONG context);

// Handlers of the QoS parameter events and the frame-duration OID.
NDIS_STATUS mmacSchedHandleOidZwlanQosParameters(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacSchedHandleOidZwlanQosDefault(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacSchedHandleRxonSent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacSchedHandleVokraBurstOid(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacSchedHandleAddTsOid(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacSchedHandleDelTsOid(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacSchedHandleCalcFrameDurationOid(MacService* service, FlowContext* flow, MacEvent* event);

// Internals behind msched.h.
// A second-context receiver dozes (status 142): its awake bit clears; an address the
// station table does not hold changes nothing.
void prvEdcaClearPanStaAwake(MmacSchedulerContext* scheduler, const MmacFragDesc* descriptor);
