// The lower MAC's exchange with the hardware layer: host commands down, and the
// upcalls of the interrupt DPC (received packets, notifications, the management-engine
// interrupt, the start-sequence report) up, each as one lower-MAC flow.
#include "win_driver/lower_mac/core/mmac_send.h"

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac_internal.h"

namespace {

// Host commands go down after being filtered by MAC type, sized and translated from the MIB's
// command table and optionally checked. Upcalls from the hardware layer receive the flow processor
// as an opaque context, start a flow for the matching event and return success whatever happens,
// so problems show only as breadcrumbs. Receive upcalls are also counted, which lets the halt path
// shut them out and wait for those already inside.
constexpr ULONG kNotificationReportLength = 8;

bool isRunning(FlowProcessor* fp) { return ReadLongAcquire(&fp->running) == 1; }

// Starts a flow of flag 0 whose event data is a copy of `record` in the flow's arena.
void startUpcallFlow(FlowProcessor* fp, ULONG eventId, const void* record, ULONG length) {
  if (!isRunning(fp)) {
    BREADCRUMB();
    return;
  }
  if (fpStartFlowWithEvent(fp, eventId, 0, record, length) == NDIS_STATUS_RESOURCES) BREADCRUMB();
}

// Admits a receive upcall unless the halt closed them; each admitted one leaves.
bool enterReceive(FlowProcessor* fp) {
  // Counted before the flag is read, while mmacAlCloseReceive sets the flag before it reads the
  // count. So either this upcall sees the flag and backs out, or the closer sees the count and
  // waits; testing the flag first would let an upcall slip past both.
  InterlockedIncrement(&fp->receiveUpcalls);
  if (__atomic_load_n(&fp->receiveClosed, __ATOMIC_SEQ_CST) == 0) return true;
  InterlockedDecrement(&fp->receiveUpcalls);
  return false;
}
void leaveReceive(FlowProcessor* fp) { InterlockedDecrement(&fp->receiveUpcalls); }

ULONG receivedPacketEvent(UCHAR id) {
  switch (id) {
    case 0x1B: return MMAC_EV_RX_FRAME_SXL;
    case 0xC0: return MMAC_EV_RX_PHY_FRAME;
    case 0xC1: return MMAC_EV_RX_MPDU_FRAME;
    case 0xC3: return MMAC_EV_RX_FRAME;
    default:
      // An unknown id still gets an event, so the packet is offered to the services like the
      // others.
      BREADCRUMB();
      return MMAC_EV_RX_FRAME_SXL;
  }
}

}  // namespace

// The sets differ by type: command 71 is sent on type 0 but dropped on 1 to 3, and command 90 is
// dropped on 0 and 1 but sent on 2 and 3. An unknown type drops nothing.
bool mmacAlIsCommandDropped(ULONG macType, UCHAR commandId) {
  switch (macType) {
    case 0:
      return commandId == HOST_CMD_COEX_PRIORITY_TABLE || commandId == HOST_CMD_TX_ANTENNAS ||
             commandId == HOST_CMD_DBM_CONFIG;
    case 1:
      return commandId == HOST_CMD_RATE_SCALE || commandId == HOST_CMD_COEX_PRIORITY_TABLE ||
             commandId == HOST_CMD_TX_ANTENNAS || commandId == HOST_CMD_RX_GAINS ||
             commandId == HOST_CMD_RESERVED_255;
    case 2:
    case 3:
      return commandId == HOST_CMD_RATE_SCALE || commandId == HOST_CMD_RX_GAINS || commandId == HOST_CMD_RESERVED_255;
    default:
      BREADCRUMB();
      return false;
  }
}

// Changes `command` in place: a zero length is filled in and the payload is pointed at the
// translated copy, so the same structure must not be sent again as if it were untouched.
NDIS_STATUS mmacAlSendCommandEx(FlowProcessor* fp, HostCommand* command, PVOID checkArgument,
                                PVOID completionContext, TxCompletionCallback completion) {
  if (!fp) {
    BREADCRUMB();
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  Mib* mib = fp->mib;
  if (!mib) {
    BREADCRUMB();
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  if (!command) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG macType = mibOrdTblGet(mib->ordTable, MIB_MAC_TYPE);
  // A dropped command looks like a sent one, but its completion is not called here, so a caller
  // must not count on a reply.
  if (mmacAlIsCommandDropped(macType, command->commandId)) return NDIS_STATUS_SUCCESS;

  MibHostCmdTable* table = mib->hostCmdTable;
  const MhiffCommandEntry* entry = nullptr;
  if (!table) {
    BREADCRUMB();
  } else if (command->commandId > table->highestCommandId) {
    BREADCRUMB();
  } else {
    entry = mibMhiffTblGetEntry(table, command->commandId, kMhiffRowCommand);
  }
  // With no table, an id beyond it, no entry or a fixed length of 0, the command is queued just as
  // the caller built it.
  if (entry && entry->fixedLength != 0) {
    if (command->length == 0) command->length = entry->fixedLength;
    auto* flow = static_cast<FlowContext*>(command->flowContext);
    if (!flow) {
      BREADCRUMB();
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
    }
    // The larger of the two, so that neither the table's layout nor the caller's length overruns
    // the buffer: fixed 40 with length 24 gives 40, with length 64 gives 64.
    const ULONG bytes = entry->fixedLength > command->length ? entry->fixedLength : command->length;
    PVOID translated = cfAllocate(flow, bytes);
    if (!translated) {
      BREADCRUMB();
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS status;
    if (!entry->builder && command->payload && command->length < entry->fixedLength) {
      // A builder-less entry copies its fixed length, more than this payload holds: copy
      // what it holds and leave the rest of the zeroed buffer as it is.
      RtlCopyMemory(translated, command->payload, command->length);
      status = NDIS_STATUS_SUCCESS;
    } else {
      status =
          mhiffTranslateCmd(mib, command->commandId, kMhiffRowCommand, command->payload, translated, command->length);
    }
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      BREADCRUMB();
      return status;
    }
    if (checkArgument) {
      // Preset to send; the checker sees the translated bytes and may clear this, in which case
      // the command is withheld and success returned.
      ULONG send = 1;
      status = mhiffCheckCommand(mib, command->commandId, translated, checkArgument, nullptr, &send);
      if (status != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return status;
      }
      if (!send) {
        BREADCRUMB();
        return NDIS_STATUS_SUCCESS;
      }
    }
    // Replaced only after translation and check have passed, so a refused command keeps the
    // caller's payload.
    command->payload = translated;
  }
  return alonSendCommand(fp->alon, command, completionContext, completion);
}

NDIS_STATUS mmacAlCbReceiveComplete(PVOID context, AlonRxIndication* indication) {
  auto* fp = static_cast<FlowProcessor*>(context);
  if (!fp || !indication) return NDIS_STATUS_SUCCESS;
  if (!indication->packet || indication->packetLength == 0) {
    BREADCRUMB();
    indication->returnNow = 1;
  } else if (!enterReceive(fp)) {
    indication->returnNow = 1;  // halting: the buffer goes straight back to the ring
  } else {
    // The event data is this pointer, not a copy of the indication, so handlers can change
    // returnNow in the hardware layer's own structure.
    AlonRxIndication* record = indication;
    const bool lendable = indication->returnNow == 0;
    // Marks a buffer that a handler may keep. If the mark is still there after the flow, or the
    // flow never started, nobody took the buffer and it is set to go back at once.
    if (lendable) indication->returnNow = kAlonRxOffered;
    startUpcallFlow(fp, receivedPacketEvent(indication->packet[0]), &record, sizeof(record));
    if (indication->returnNow == kAlonRxOffered) indication->returnNow = 1;
    leaveReceive(fp);
  }
  // Done for every indication, even an empty or refused one, so returns that failed earlier are
  // retried without waiting for another returned packet.
  if (isRunning(fp)) mmacAlDeliverKeptReturns(fp);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacAlCbNotification(PVOID context, UCHAR* packet, ULONG length) {
  auto* fp = static_cast<FlowProcessor*>(context);
  if (!fp || !packet) return NDIS_STATUS_SUCCESS;
  if (length == 0) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  const UCHAR id = packet[0];
  ULONG eventId = 0;
  // Only ids mapped to an event start a flow; the status below goes up either way.
  if (fpGetEventIdForStatus(fp, id, &eventId) == NDIS_STATUS_SUCCESS) {
    const MmacNotificationRecord record{packet, length};
    startUpcallFlow(fp, eventId, &record, sizeof(record));
  }
  // The id is added to the base status code, and at most 8 bytes go up: a 20-byte notification
  // passes its first 8, a 5-byte one all 5.
  hmacAlPtIndicateStatus(mmacAlUpperFlowProcessor(fp), MMAC_STATUS_FW_NOTIFICATION + id, packet,
                         length < kNotificationReportLength ? length : kNotificationReportLength);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacAlCbHapInterrupt(PVOID context) {
  auto* fp = static_cast<FlowProcessor*>(context);
  if (!fp) return NDIS_STATUS_SUCCESS;
  startUpcallFlow(fp, MMAC_EV_HAP_NOTIFICATION, nullptr, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacAlCbSequenceReport(PVOID context, UCHAR* packet, ULONG length) {
  auto* fp = static_cast<FlowProcessor*>(context);
  if (!fp || !packet) return NDIS_STATUS_SUCCESS;
  // Keeps the subtraction below from wrapping: 12 bytes give a body of 8, and exactly 4 give an
  // empty one.
  if (length < 4) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  MmacBaResponseRecord record{};
  record.source = kMmacBaSourceHardware;
  record.body = packet + 4;
  record.bodyLength = length - 4;
  startUpcallFlow(fp, MMAC_EV_BA_RESPONSE, &record, sizeof(record));
  return NDIS_STATUS_SUCCESS;
}

void mmacAlCloseReceive(FlowProcessor* fp) {
  if (!fp) return;
  // Set before the wait so that no new upcall is admitted while the count drains. Calling this
  // from inside a receive upcall would never return, as it would wait for its own count.
  InterlockedExchange(&fp->receiveClosed, 1);
  while (__atomic_load_n(&fp->receiveUpcalls, __ATOMIC_SEQ_CST) != 0) fpWaitStep1ms();
}
