// Direct links, their action frames, the voice-over-WLAN requests, smart link selection and
// the direct-link view: the operations the QoS service's direct-link files share.
//
// Locking: the link slots, the host request records and the SLS records change only under
// the service lock (QosLock(s, true, false)); nothing below calls down (lower MAC), out
// (indications) or posts while holding it. Every function is called without the lock.
#pragma once

#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mpm.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"
#include "win_driver/upper_mac/scan_connection/hscn.h"

// Slot states, teardown types and the data of the DLS events.
constexpr ULONG kDlsLinkInactive = 0;
constexpr ULONG kDlsLinkWaitingForResponse = 1;
constexpr ULONG kDlsLinkEstablished = 2;
constexpr ULONG kDlsTeardownLeaving = 0;
constexpr ULONG kDlsTeardownDeclined = 1;
constexpr ULONG kDlsTeardownInvalidResponse = 2;
constexpr ULONG kDlsTeardownInactivity = 3;
constexpr ULONG kDlsPowerVoter = kPowerVoterDirectLink;
constexpr ULONG kDlsIndicationRecordBytes = 140;
constexpr ULONG kDlsConfirmRecordBytes = 148;
constexpr ULONG kDlsTeardownRecordBytes = 12;
constexpr UCHAR kDlsCategory = 2;
constexpr UCHAR kDlsActionRequest = 0;
constexpr UCHAR kDlsActionResponse = 1;
constexpr UCHAR kDlsActionTeardown = 2;
constexpr USHORT kDlsStatusDeclined = 37;
constexpr USHORT kDlsStatusInvalidParameters = 38;
constexpr ULONG kDlsRequestBodyBytes = 18;
constexpr ULONG kDlsTeardownBodyBytes = 16;

// Host request record states.
constexpr ULONG kVowUnregistered = 0;
constexpr ULONG kVowWaitingForRegistration = 1;
constexpr ULONG kVowRegistered = 2;
constexpr ULONG kVowSuspended = 3;

// SLS record states.
constexpr ULONG kSlsInitial = 0;
constexpr ULONG kSlsWaitingStats = 1;
constexpr ULONG kSlsWorking = 2;
constexpr ULONG kSlsTmpIndirect = 3;
constexpr ULONG kSlsTmpDirect = 4;
constexpr ULONG kSlsProbeReports = 10;
constexpr ULONG kSlsSnifferClient = 1;
constexpr ULONG kSlsMinApBytes = 8000;

// Upper registry rows of direct links and SLS.
constexpr ULONG kRegDlsEnabled = 114;
constexpr ULONG kRegDlsResponseTimeout = 115;
constexpr ULONG kRegDlsTimeoutCounter = 116;
constexpr ULONG kRegSlsEnabled = 117;
constexpr ULONG kRegSlsEnabledOnRecipient = 118;
constexpr ULONG kRegSlsForcedToDirect = 119;
constexpr ULONG kRegSlsDecisionPeriod = 120;

#pragma pack(push, 1)
// The data of HMAC_EV_DLS_INDICATION/CONFIRM/TEARDOWN_INDICATION/TEARDOWN_CONFIRM; the
// block the poster takes is zero beyond it.
struct DlsEventRecord {
  UCHAR peer[6];
  UCHAR reserved[2];
  ULONG value;
};
// The 12-byte payload of VOKRA_EVENT_DLS_CONFIRM, _TEARDOWN_CONFIRM and _DIRECT.
struct VowIndication {
  UCHAR peer[6];
  UCHAR reserved[2];
  ULONG value;
};
// MMAC_CMD_SNIFFER_LINKS_ADD and _REMOVE.
struct SnifferPairCommand {
  ULONG client;
  UCHAR a[6];
  UCHAR b[6];
};
// The OID buffers of the request, auto-refuse and response OIDs.
struct VowDlsOidBuffer {
  UCHAR peer[6];
  UCHAR reserved[2];
  ULONG value;
};
#pragma pack(pop)
static_assert(sizeof(DlsEventRecord) == 12 && sizeof(VowIndication) == 12 && sizeof(SnifferPairCommand) == 16 &&
              sizeof(VowDlsOidBuffer) == 12);

// The sniffer's report (lower status 0x60030090): client at 0, entry count at 13, entries
// of 76 bytes from 16; of an entry, bytes A→B at 28, B→A at 32, air time A→B at 36,
// addresses A at 64 and B at 70.
constexpr ULONG kSnifferReportHeaderBytes = 16;
constexpr ULONG kSnifferReportCountOffset = 13;
constexpr ULONG kSnifferEntryBytes = 76;
constexpr ULONG kSnifferEntryBytesAb = 28;
constexpr ULONG kSnifferEntryBytesBa = 32;
constexpr ULONG kSnifferEntryAirAb = 36;
constexpr ULONG kSnifferEntryAddressA = 64;
constexpr ULONG kSnifferEntryAddressB = 70;

// Addresses.
bool dlsIsNull(const UCHAR* address);
bool dlsSame(const UCHAR* a, const UCHAR* b);

// ---- Links (hqos_dls.cpp) --------------------------------------------------------------
// The procedures of a link. Each returns the status of its step that failed, or 0; the
// link table changes under the service lock, commands, frames and posts go after it.
// prvhDlsRequest starts a link as initiator: STATUS_INVALID_DEVICE_STATE before ALLOWED,
// STATUS_INVALID_PARAMETER for the own address or a peer with a slot, 0xE0020008 with no
// free slot, the send's failure (slot released).
NDIS_STATUS prvhDlsRequest(QosService* s, FlowContext* flow, const UCHAR* peer, ULONG linkTimeoutSec,
                           ULONG responseTimeoutTu);
// Answers a DLS Request (rates: the request's elements, `ratesLength` bytes, may be none);
// accepts when the request passes its checks or declines with 37. The send's status.
NDIS_STATUS prvhDlsResponse(QosService* s, FlowContext* flow, const UCHAR* peer, USHORT linkTimeout,
                            const UCHAR* rates, ULONG ratesLength);
// A DLS Response for the peer's waiting slot; nothing for any other slot (0).
NDIS_STATUS prvhDlsConfirm(QosService* s, FlowContext* flow, const UCHAR* peer, USHORT status, const UCHAR* rates,
                           ULONG ratesLength);
// A DLS Teardown from the peer (reason code); a peer without a slot is ignored.
NDIS_STATUS prvhDlsTeardownIndication(QosService* s, FlowContext* flow, const UCHAR* peer, USHORT reason);
// Moves the peer's link to `state` with its side effects; false when the peer has no slot.
bool prvhDlsSetLinkState(QosService* s, FlowContext* flow, const UCHAR* peer, ULONG state);
// Re-arms (or stops) the slot timer of the peer by its state.
NDIS_STATUS prvhDlsTimerUpdate(QosService* s, FlowContext* flow, const UCHAR* peer);
// Stores the slot's time-outs and stamps lastUpdate; false when the peer has no slot.
bool prvhDlsSetLinkTimeouts(QosService* s, const UCHAR* peer, ULONG responseTimeoutTu, ULONG linkTimeoutSec);
// Takes the first free slot for the peer; true when one was taken.
bool prvhDlsAllocLink(QosService* s, const UCHAR* peer);
// The lower MAC's link-station commands, the scan override and the power-save vote.
NDIS_STATUS prvhDlsActivateLink(QosService* s, const UCHAR* peer);
NDIS_STATUS prvhDlsDeactivateLink(QosService* s, const UCHAR* peer);
NDIS_STATUS prvhQosDlsControlScanOverride(FlowContext* flow, UCHAR set);
NDIS_STATUS prvhQosDlsSetPmState(QosService* s, UCHAR allowed);
// Resets the countdown of the peer's slot (a frame to it was sent); no lock taken: the
// caller holds the service lock.
void prvhDlsRefreshCountdownLocked(QosService* s, const UCHAR* peer);
// Timer handlers of the slot events (data: the peer's 6 bytes).
NDIS_STATUS hqosHandleDlsResponseTimeout(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleDlsInactivityTimeout(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Action frames (hqos_dlsframes.cpp) ----------------------------------------------------
// Sends a DLS action frame through the AP; value: timeout (request), status (response) or
// reason (teardown); body size 18 or 16. A teardown runs in a flow of its own at once.
NDIS_STATUS prvhDlsSendActionFrame(QosService* s, FlowContext* flow, UCHAR action, const UCHAR* peer, USHORT value,
                                   ULONG bodySize);
// Whether a received DLS frame (its 802.11 header, `headerLength` bytes) was sent by the
// associated AP.
bool prvhDlsFromAssociatedAp(QosService* s, const UCHAR* header, ULONG headerLength);
// Rate match of rates elements against the operational rates: 0 or a failure, and the
// common-basic-rate flag.
NDIS_STATUS prvhDlsMatchRates(QosService* s, const UCHAR* elements, ULONG length, UCHAR* outCommonBasic);
// The same on a given operational mask (the reading of the elements alone).
NDIS_STATUS prvhDlsMatchRatesMask(ULONG operational, const UCHAR* elements, ULONG length, UCHAR* outCommonBasic);
NDIS_STATUS prvhDlsAddRatesIEs(QosService* s, FlowContext* flow, MgmtFrameDescriptor* frame);
NDIS_STATUS prvhQosFillQosCapabilitiesAssociated(QosService* s, USHORT* field, const char* caller);
NDIS_STATUS hqosHandleActionDlsFill(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Host requests and indications (hqos_vow.cpp) -------------------------------------------
// Request records; the caller holds the service lock.
bool prvhVowRequestAddLocked(QosService* s, const UCHAR* peer, ULONG timeout);
bool prvhVowRequestRemoveLocked(QosService* s, const UCHAR* peer);
bool prvhVowRequestSetStateLocked(QosService* s, const UCHAR* peer, ULONG state);
VowRequestRecord* prvhVowRequestFindLocked(QosService* s, const UCHAR* peer);
// Indicates `code` with (peer, value) to the host, port 0; no lock held.
void prvhVowIndicate(QosService* s, ULONG code, const UCHAR* peer, ULONG value);
// The five OID handlers (the OID caller's flow, PASSIVE_LEVEL): data the OidEventRequest,
// whose buffer stays the caller's; the status is the OID's. The DLS event handlers (the
// posting flow): data a DlsEventRecord; 0, or 0xE0020001 for missing arguments.
NDIS_STATUS hqosHandleOidVowFeaturesSupported(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleOidVowDlsRequest(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleOidVowDlsTeardownRequest(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleOidDlsRefuse(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleOidDlsResponse(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleVowDlsConfirm(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleVowDlsTeardownConfirm(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleVowDlsIndication(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleVowDlsTeardownIndication(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Smart link selection (hqos_sls.cpp) ----------------------------------------------------
// Init at the service's init (its timer's creation failure is returned); register and
// unregister from the DLS event handlers and the link-state change: 0, or 0xE0020001 for
// missing arguments. prvSendCommandToStats: the three pair commands, the OR of their
// failures (STATUS_UNSUCCESSFUL). Records change under the service lock; the commands and
// indications go after it.
NDIS_STATUS prvQosSLSInit(QosService* s);
NDIS_STATUS prvQosSLSRegister(QosService* s, FlowContext* flow, const UCHAR* peer, UCHAR forced);
NDIS_STATUS prvQosSLSUnregister(QosService* s, FlowContext* flow, const UCHAR* peer);
NDIS_STATUS prvSendCommandToStats(QosService* s, const UCHAR* peer, USHORT remove);
// One report of `length` bytes; entries beyond the bytes given are refused as a whole.
NDIS_STATUS prvQosSLSProcessLinkStatistics(QosService* s, FlowContext* flow, const UCHAR* report, ULONG length);
// The decision step of record `index`; the caller holds the service lock. 0 final.
NDIS_STATUS prvQosSLSDecide(QosService* s, ULONG index, const UCHAR* report, ULONG length);
// The transmit path's handler (up to DISPATCH_LEVEL): data the TxHeaderRecord, whose
// directLink byte it writes; takes no lock while no SLS record is in use. Always 0 but for
// missing arguments (0xE0020001).
NDIS_STATUS hQosSLSTxPacketHeaderConfigurationHandler(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hQosSLSHandleLinkStatistics(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hQosSLSHandleTimer(MacService* service, FlowContext* flow, MacEvent* event);

// ---- View 2 (hqos_dlsview.cpp) ---------------------------------------------------------------
// Prints view 2 into the request's text buffer (data: the VornViewContext's address); other
// views: nothing. 0; 0xE0020001 for missing arguments. Copies the state under the lock.
NDIS_STATUS hqosHandleDlsVorn(MacService* service, FlowContext* flow, MacEvent* event);
