// The Pt side of the upper MAC: what the lower MAC and the upper services call.
#include "platform/kernel/kernel.h"
#include "platform/ndis/driver.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx.h"

namespace {

// The PHY-state record built for upper events: 8 bytes of header and PHY id, two state bytes, then
// two bytes of padding up to a multiple of 4.
constexpr ULONG kPhyStateRecordBytes = 12;
// The lower MAC's PHY-state record: NDIS object header, u32 PHY id, then the two states.
constexpr ULONG kPhyRecordHardwareOffset = 8;

}  // namespace

// Leaves both outputs untouched when it returns false, so a caller that ignores the result must
// preset them.
bool hmacDecodePhyState(const UCHAR* data, ULONG length, UCHAR* hardware, UCHAR* software) {
  if (!data || !hardware || !software) return false;
  ULONG at;
  // The long form is tested first because its data would also pass the two-byte test. A length of
  // 12 reads bytes 8 and 9; a length of 9 is too short for that and reads bytes 0 and 1.
  if (length >= kPhyRecordHardwareOffset + 2)
    at = kPhyRecordHardwareOffset;
  else if (length >= 2)
    at = 0;
  else
    return false;
  *hardware = data[at];
  *software = data[at + 1];
  return true;
}

// Sends a lower status two ways: as an event to the upper services, if the status map has a row
// for the code, and then up through the adaptation layer in either case. The rewriting below
// affects only the event's record; the indication keeps the original code and data.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor* fp, ULONG code, PVOID data, ULONG length) {
  if (!fp || !fp->adapter) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // Keeps a length from being passed on with no data behind it.
  if (!data) length = 0;
  ULONG eventId = 0;
  if (fpGetEventIdForStatus(fp, code, &eventId) == NDIS_STATUS_SUCCESS && eventId) {
    StatusEventRecord record{code, data, length};
    UCHAR phy[kPhyStateRecordBytes] = {};
    if (code == MMAC_STATUS_PHY_STATE_CHANGED || code == MMAC_STATUS_OWNERSHIP_PHY_STATE) {
      UCHAR hardware = 0, software = 0;
      // The result is not needed: data that cannot be decoded leaves both states at their preset
      // 0.
      hmacDecodePhyState(static_cast<const UCHAR*>(data), length, &hardware, &software);
      // The NDIS object header: type, revision and the low byte of the 16-bit size. Bytes 4 to 7,
      // the PHY id, stay zero, so the id from the lower MAC's record is not carried over.
      phy[0] = 0x80;
      phy[1] = 1;
      phy[2] = kPhyStateRecordBytes;
      phy[8] = hardware;
      phy[9] = software;
      record = {NDIS_STATUS_DOT11_PHY_STATE_CHANGED, phy, kPhyStateRecordBytes};
    } else if (code == MMAC_STATUS_RADIO_OFF || code == kOwnershipRadioOffCode) {
      // Both radio-off codes reach the services as one code without data, so a handler has a
      // single case to test.
      record = {MMAC_STATUS_RADIO_OFF, nullptr, 0};
    }
    // record and phy live on this stack frame, so handlers must not keep pointers to them. A
    // failed flow does not hold back the indication below.
    fpStartFlowWithEvent(fp, eventId, 0, &record, sizeof(record));
  }
  // A notification (0x6004xxxx) keeps the length the hardware layer checked for its
  // packet: no length is taken from memory outside [data, data + length).
  return adlIndicateStatusWithPort(fp->adapter->adapterHandle, code, data, length, "hmacAlPtIndicateStatus",
                                   __LINE__, 0);
}

NDIS_STATUS hmacAlMpIndicateStatusExWithPort(FlowProcessor* fp, ULONG code, const void* data, ULONG length,
                                             const char* name, ULONG line, ULONG port) {
  if (!fp || !fp->adapter || !fp->adapter->adapterHandle) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  return adlIndicateStatusWithPort(fp->adapter->adapterHandle, code, data, data ? length : 0, name, line, port);
}

// Second half of a reset begun by hmacAlMpReset. The OID path also calls it when mmacAlMpReset
// fails, so the upper services still get an answer, with the failure as its status.
void hmacAlPtResetComplete(FlowProcessor* fp, ULONG status) {
  fpStartFlowWithEvent(fp, HMAC_EV_RESET_COMPLETE, 1, &status, sizeof(status));
}

// Returns the flow's status, not the packet's. On failure the packet has already been completed
// here, so the caller must not complete it again.
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor* fp, MacPacket* packet, ULONG status) {
  TxCompleteRecord record{packet, status, 0};
  const NDIS_STATUS result = fpStartFlowWithEvent(fp, HMAC_EV_TX_COMPLETE, 0, &record, sizeof(record));
  // A flow of flag 0 that started ran every handler; one that did not start would lose
  // the packet and its list.
  if (result != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    htxCompletePacketWithoutFlow(fp, packet, status);
  }
  return result;
}

NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor* fp, PacketQueue* queue) {
  if (!fp || !fp->adapter) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The event data is the queue pointer itself, passed by address, so a handler reads a
  // PacketQueue* and not a PacketQueue.
  const NDIS_STATUS status = fpStartFlowWithEvent(fp, HMAC_EV_RX_FRAME_ARRAY, 0, &queue, sizeof(queue));
  if (status == FLOW_PROCESSOR_NOT_RUNNING && queue) {
    // No flow ran, so nothing was lent: every packet goes back to the lower MAC at once.
    for (MacPacketLinks* l = queue->first; l; l = l->next) {
      // The cast relies on the links being at the very start of MacPacket.
      MacPacket* packet = reinterpret_cast<MacPacket*>(l);
      if (packet->freeAtOnce) *packet->freeAtOnce = 1;
    }
  }
  return status;
}

// The byte counts are optional for the caller; locals stand in for null pointers, so the lower MAC
// gets a valid address for both.
NDIS_STATUS hmacAlPtSetInformation(FlowProcessor* fp, ULONG oid, PVOID buffer, ULONG length, ULONG* bytesRead,
                                   ULONG* bytesNeeded) {
  MiniportAdapterContext* adapter = fp ? fp->adapter : nullptr;
  if (!adapter || !adapter->lowerFp) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG read = 0, needed = 0;
  return mmacAlMpSetInformation(adapter->lowerFp, oid, buffer, length, bytesRead ? bytesRead : &read,
                                bytesNeeded ? bytesNeeded : &needed);
}

// Drops both byte counts, so the caller learns only the status and not how large a buffer would
// have been needed.
NDIS_STATUS hmacAlPtQueryInformation(FlowProcessor* fp, ULONG oid, PVOID buffer, ULONG length) {
  MiniportAdapterContext* adapter = fp ? fp->adapter : nullptr;
  if (!adapter || !adapter->lowerFp) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG written = 0, needed = 0;
  return mmacAlMpQueryInformation(adapter->lowerFp, oid, buffer, length, &written, &needed);
}

namespace {
constexpr USHORT kMmacOrdNicSetupDone = 1449;
// Null when the flow processor, its adapter or the adapter's lower flow processor is missing.
FlowProcessor* lowerOf(FlowProcessor* fp) { return fp && fp->adapter ? fp->adapter->lowerFp : nullptr; }
}  // namespace

// Without a lower MAC the queue is left as it was, and the caller gets no sign of it beyond the
// trace.
void hmacAlPtSendPackets(FlowProcessor* fp, PacketQueue* queue, ULONG count) {
  if (FlowProcessor* lower = lowerOf(fp)) mmacAlMpSendPackets(lower, queue, count);
  else BREADCRUMB();
}

void hmacAlPtReturnPacket(FlowProcessor* fp, MacPacket* packet) {
  if (FlowProcessor* lower = lowerOf(fp)) mmacAlMpReturnPacket(lower, packet);
  else BREADCRUMB();
}

// A stored 0 and a failed read look the same here; hmacAlPtGetOrdinal tells them apart.
ULONG hmacAlPtQueryOrdinal(FlowProcessor* fp, USHORT ordinal) {
  ULONG value = 0;
  USHORT length = sizeof(value);
  if (mmacAlMpQueryOrdinal(lowerOf(fp), ordinal, 0, &value, &length) != NDIS_STATUS_SUCCESS) return 0;
  return value;
}

NDIS_STATUS hmacAlPtQueryOrdinal(FlowProcessor* fp, USHORT ordinal, PVOID buffer, USHORT* length) {
  FlowProcessor* lower = lowerOf(fp);
  if (!lower) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The 1 selects the variable-length ordinals; the 4-byte calls pass 0.
  return mmacAlMpQueryOrdinal(lower, ordinal, 1, buffer, length);
}

NDIS_STATUS hmacAlPtGetOrdinal(FlowProcessor* fp, USHORT ordinal, ULONG* value) {
  if (!value) return WDRV_STATUS_BAD_ARGUMENT;
  *value = 0;
  USHORT length = sizeof(*value);
  const NDIS_STATUS status = mmacAlMpQueryOrdinal(lowerOf(fp), ordinal, 0, value, &length);
  // Cleared again because the lower MAC may have written to it before refusing.
  if (status != NDIS_STATUS_SUCCESS) *value = 0;
  return status;
}

NDIS_STATUS hmacAlPtSetOrdinal(FlowProcessor* fp, USHORT ordinal, ULONG value) {
  FlowProcessor* lower = lowerOf(fp);
  if (!lower) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return mmacAlMpSetOrdinal(lower, ordinal, 0, &value, sizeof(value));
}

// A failed read counts as 0, so set-up is reported as not done while the lower MAC cannot be
// asked.
BOOLEAN hmacAlPtIsNicSetupComplete(FlowProcessor* fp) {
  return hmacAlPtQueryOrdinal(fp, kMmacOrdNicSetupDone) != 0 ? TRUE : FALSE;
}

void hmacAlMpResetComplete(FlowProcessor* fp, NDIS_STATUS status) {
  if (!fp || !fp->adapter) {
    BREADCRUMB();
    return;
  }
  // FALSE tells NDIS that it need not set the addressing information, such as packet filters and
  // multicast lists, again after the reset.
  NdisMResetComplete(fp->adapter->adapterHandle, status, FALSE);
}
