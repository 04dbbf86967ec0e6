// Diagnostic view 2: the text of the direct-link and SLS state.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/upper_mac/qos/hqos_dls_internal.h"

namespace {

// Produces the text in two stages. The handler first copies the service's fields into a snapshot
// under the service lock, then reads seven registry rows and formats everything with the lock
// released. Formatting therefore never holds up the link procedures, and the tables taken from the
// service show one moment.
constexpr ULONG kVornViewDls = 2;
constexpr char kLine64[] = "================================================================\n";
constexpr char kLine65[] = "=================================================================\n";
constexpr char kLine25[] = "=========================\n";

// Values past the end of a table print as UNKNOWN, so an unexpected state cannot index outside it.
// The count is passed by hand and must change together with the table.
const char* nameOf(const char* const* names, ULONG count, ULONG value) { return value < count ? names[value] : "UNKNOWN"; }

// This and the link and SLS tables are indexed by the kVow, kDlsLink and kSls state constants, so
// their order must follow those values: state 3 of a request is SUSPENDED.
const char* const kRequestStates[] = {"UNREGISTERED", "WAITING_FOR_REGISTRATION", "REGISTERED", "SUSPENDED"};
const char* const kDlsStates[] = {"INITIALIZED", "ENABLED", "ALLOWED"};
const char* const kLinkStates[] = {"INACTIVE", "WAITING_FOR_RESPONSE", "ESTABLISHED"};
const char* const kSlsStates[] = {"INITIAL", "WAITING_STATS", "WORKING", "TMP_INDIRECT", "TMP_DIRECT"};

// What the view prints, copied under the service lock.
struct DlsSnapshot {
  // The handler copies as many bytes as the snapshot's arrays hold, so their sizes must not exceed
  // those of the service's arrays.
  VowRequestRecord requests[4];
  LONG active;
  ULONG responseTimeout;
  ULONG state;
  UCHAR refused[6];
  ULONG forcedToDirect;
  ULONG timeoutCounter;
  DlsLinkSlot links[kDlsLinkSlots];
  ULONG slsEnabled;
  ULONG slsOnRecipient;
  ULONG slsLinks;
  ULONG slsForced;
  SlsLinkRecord records[kSlsLinkRecords];
};

// Expands to six arguments for a %02X group and evaluates its operand six times, so pass only
// expressions without side effects.
#define MAC6(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// Works on the snapshot and the registry values alone and so needs no lock. The column widths in
// the headings repeat those of the rows; change both together.
void print(VornTextBuffer* t, const DlsSnapshot& v, const ULONG* reg) {
  vornBufferPrintf(t, "\n");
  vornBufferPrintf(t, "DMA devices\n");
  vornBufferPrintf(t, "#        Peer      %15s           %10s\n", "State", "Timeout(s)");
  vornBufferPrintf(t, "%s", kLine64);
  for (ULONG i = 0; i < 4; i++)
    vornBufferPrintf(t, "%u: %02X:%02X:%02X:%02X:%02X:%02X %15s %10u\n", i, MAC6(v.requests[i].peer),
                     nameOf(kRequestStates, 4, v.requests[i].state), v.requests[i].timeout);
  vornBufferPrintf(t, "DLS links (Active=%u Response Timeout=%u) State=%s\n", static_cast<ULONG>(v.active),
                   v.responseTimeout, nameOf(kDlsStates, 3, v.state));
  vornBufferPrintf(t, "DLS test (Refused=%02X:%02X:%02X:%02X:%02X:%02X, SLS %s)\n", MAC6(v.refused),
                   v.forcedToDirect ? "Forced" : "Not Forced");
  vornBufferPrintf(t, "DLS tune (Timeout Tics=%u)\n", v.timeoutCounter);
  vornBufferPrintf(t, "\n");
  vornBufferPrintf(t, "DLS links\n");
  vornBufferPrintf(t, "#        Peer      %15s           %10s  %10s %10s\n", "State", "RespTO(TU)", "Timeout(s)",
                   "Countdown");
  vornBufferPrintf(t, "%s", kLine64);
  // Free slots are printed as well, so the row number is the slot's index in the service's table.
  for (ULONG i = 0; i < kDlsLinkSlots; i++) {
    const DlsLinkSlot& l = v.links[i];
    vornBufferPrintf(t, "%u: %02X:%02X:%02X:%02X:%02X:%02X %15s %10u %10u %10u\n", i, MAC6(l.peer),
                     nameOf(kLinkStates, 3, l.state), l.responseTimeoutTu, l.linkTimeoutSec, l.countdown);
  }
  // These flags come from the service's fields and count any nonzero value as TRUE, unlike the
  // registry rows at the end.
  vornBufferPrintf(t, "SLS: Enabled=%s Enabled-on-Recipient=%s (DLS links=%u forced=%u)\n",
                   v.slsEnabled ? "TRUE" : "FALSE", v.slsOnRecipient ? "TRUE" : "FALSE", v.slsLinks, v.slsForced);
  vornBufferPrintf(t, "\n");
  vornBufferPrintf(t, "SLS decisions\n");
  vornBufferPrintf(t, "#        Peer      %15s           %10s  %10s %15s %10s %10s\n", "Where", "Mode", "Activity",
                   "State", "STA1->AP", "STA1->STA2");
  vornBufferPrintf(t, "%s", kLine65);
  for (ULONG i = 0; i < kSlsLinkRecords; i++) {
    const SlsLinkRecord& r = v.records[i];
    // The last two columns pair with the headings STA1->AP and STA1->STA2: the cost through the AP
    // first, then the direct one. Records not in use are listed too, marked Inactive.
    vornBufferPrintf(t, "%u  %02X:%02X:%02X:%02X:%02X:%02X %15s %10s %10s %15s %10u %10u\n", i, MAC6(r.peer),
                     r.useDirect ? "Direct" : "Indirect", r.forced ? "Forced" : "Smart",
                     r.inUse ? "Active" : "Inactive", nameOf(kSlsStates, 5, r.state), r.apPathCost, r.directPathCost);
  }
  vornBufferPrintf(t, "\n");
  vornBufferPrintf(t, "%-25s %10s\n", "Registry Key", "Value");
  vornBufferPrintf(t, "%s", kLine25);
  // Only an exact 1 reads as TRUE here; a row holding 2 prints 2 and FALSE. The raw number beside
  // it shows what is really stored.
  vornBufferPrintf(t, "%-20s %10u  %10s\n", "DlsEnabled", reg[0], reg[0] == 1 ? "TRUE" : "FALSE");
  vornBufferPrintf(t, "%-20s %10u %-10s\n", "DlsResponseTimeout", reg[1], "TU");
  vornBufferPrintf(t, "%-20s %10u %-10s\n", "DlsTimeoutCounter", reg[2], "times");
  vornBufferPrintf(t, "%-20s %10u  %10s\n", "SlsEnabled", reg[3], reg[3] == 1 ? "TRUE" : "FALSE");
  vornBufferPrintf(t, "%-20s %10u  %10s\n", "SlsEnabledOnRecipient", reg[4], reg[4] == 1 ? "TRUE" : "FALSE");
  vornBufferPrintf(t, "%-20s %10u  %10s\n", "SlsForcedToDirect", reg[5], reg[5] == 1 ? "TRUE" : "FALSE");
  vornBufferPrintf(t, "%-20s %10u %-10s\n", "SlsDecisionPeriod", reg[6], "sec");
}

#undef MAC6

}  // namespace

NDIS_STATUS hqosHandleDlsVorn(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // The event data holds a pointer to the context, not the context itself, so the length must
  // cover a whole pointer before it is read.
  VornViewContext* context =
      event->data && event->length >= sizeof(VornViewContext*) ? *static_cast<VornViewContext**>(event->data) : nullptr;
  // A request for another view, or one without a context, is no error: it gets success and no
  // text.
  if (!context || context->view != kVornViewDls) return NDIS_STATUS_SUCCESS;
  QosService* s = qosOf(service);
  DlsSnapshot v{};
  {
    // The inner block ends the lock before the registry reads and the printing.
    QosLock lock(s, true, false);
    std::memcpy(v.requests, s->vowRequests, sizeof(v.requests));
    v.active = s->dlsActiveLinkCount;
    v.responseTimeout = s->dlsResponseTimeout;
    v.state = s->dlsState;
    std::memcpy(v.refused, s->dlsRefusedPeer, 6);
    v.forcedToDirect = s->slsForcedToDirect;
    v.timeoutCounter = s->dlsTimeoutCounter;
    std::memcpy(v.links, s->dlsLinks, sizeof(v.links));
    v.slsEnabled = s->slsEnabled;
    v.slsOnRecipient = s->slsEnabledOnRecipient;
    v.slsLinks = s->slsLinkCount;
    v.slsForced = s->slsForcedLinkCount;
    std::memcpy(static_cast<void*>(v.records), s->slsLinks, sizeof(v.records));
  }
  ULONG reg[7];
  // Relies on the seven row numbers being consecutive: index 0 is row 114 (kRegDlsEnabled) and
  // index 6 is row 120 (kRegSlsDecisionPeriod). print uses the same order, so a row inserted
  // between them would shift the labels.
  for (ULONG i = 0; i < 7; i++) reg[i] = mibRegTblGet(s->regIntTable, kRegDlsEnabled + i);
  print(&context->text, v, reg);
  return NDIS_STATUS_SUCCESS;
}
