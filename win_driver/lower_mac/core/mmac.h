// The lower MAC: its flow processor "mmacFP" with the MIB "MMAC MIB" and its services over
// the hardware layer; the entry points by which the upper MAC, the NDIS binding and the
// hardware layer reach it; and the host-command path down to the hardware layer.
#pragma once

#include "platform/ndis/miniport.h"
#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/registry.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"

struct AlonRxIndication;

// ---- Sizes of the lower MIB ------------------------------------------------------------
constexpr ULONG kMmacOrdinals = 1527;        // highest plain ordinal of the MIB
constexpr ULONG kMmacVarLenOrdinals = 51;    // highest variable-length slot of the MIB
constexpr ULONG kMmacMaxOrdinal = 1526;      // highest plain ordinal the entry points accept
constexpr ULONG kMmacMaxVarLenOrdinal = 50;  // highest variable-length slot they accept
constexpr ULONG kMmacHostCommands = 255;
// AlonRxIndication.returnNow while the receive flow of a lendable packet runs: the
// receive service sets 0 when it takes the ring's reference; still 2 afterwards, nobody
// took it and the hardware layer recycles the buffer (1 in: copy-required).
constexpr UCHAR kAlonRxOffered = 2;
constexpr ULONG kMmacStationRecordSize = 34000;
constexpr ULONG kMmacRegIntRowCount = 175;  // value indices 0..175; no row names index 75
constexpr ULONG kMmacRegIntHighestIndex = 175;
constexpr ULONG kMmacRegStrRowCount = 12;

extern const RegIntRow kMmacRegIntRows[kMmacRegIntRowCount];
extern const RegStrRow kMmacRegStrRows[kMmacRegStrRowCount];
extern const MibFieldEntry kMmacStationFields[];

// Value indices of the registry integers the lower MAC core itself uses.
constexpr ULONG kMmacRegBandType = 1;
constexpr ULONG kMmacRegModulationType = 2;
constexpr ULONG kMmacRegWirelessMode = 3;

// ---- Event, notification and service tables ------------------------------------------
extern const OidEventMapEntry kMmacOidEventMap[];
constexpr ULONG kMmacOidEventMapRows = 234;  // without the end row
extern const StatusEventMapEntry kMmacStatusEventMap[];
constexpr ULONG kMmacStatusEventMapRows = 19;

// Lookups in constant tables: no lock, any IRQL up to DISPATCH_LEVEL; 0xE0020001 for a
// missing argument.
// The first matching row of the layer's OidEventMap; the port-1 column for port 1, the
// port-0 column for every other port. NDIS_STATUS_NOT_SUPPORTED when no row matches.
NDIS_STATUS fpGetEventIdForOid(FlowProcessor* fp, ULONG oid, ULONG port, ULONG* outEventId);
// The first matching row of the layer's StatusEventMap; NDIS_STATUS_NOT_SUPPORTED when none.
NDIS_STATUS fpGetEventIdForStatus(FlowProcessor* fp, ULONG code, ULONG* outEventId);

struct MmacServiceRow {
  ULONG serviceId;
  AddServiceFn addService;
  const char* name;
  ULONG macTypeMask;  // bit n: present for MAC type n
};
constexpr ULONG kMmacServiceRows = 25;
extern const MmacServiceRow kMmacServiceTable[kMmacServiceRows];

// The service list of the MAC type the hardware reported, for fpInitialize
// (PASSIVE_LEVEL). 0, or NDIS_STATUS_FAILURE (with a breadcrumb) when the MAC type or the
// array cannot be had.
NDIS_STATUS mmacFillRegisteredServicesArray(FlowProcessor* fp, const AddServiceFn** outArray, ULONG* outCount);

// ---- The NDIS binding's adapter context ------------------------------------------------
// The adapter context belongs to the binding; the lower MAC reaches the fields it uses
// through these hooks, which the binding (or a test) installs once.
struct MmacAdapterAccess {
  NDIS_HANDLE (*adapterHandle)(MiniportAdapterContext* adapter);
  FlowProcessor* (*upperFlowProcessor)(MiniportAdapterContext* adapter);
  // Stores (or, with nulls, clears) the lower flow processor and the hardware layer.
  void (*setLowerMac)(MiniportAdapterContext* adapter, FlowProcessor* lowerFp, Alon* alon);
};
// Once at driver load (or by a test), PASSIVE_LEVEL.
void mmacAlSetAdapterAccess(const MmacAdapterAccess* access);

// ---- Construction and destruction ------------------------------------------------------
// Builds the lower MAC of an adapter: MIB, hardware layer, flow processor with its
// services, then the initialisation flow. PASSIVE_LEVEL (adapter initialisation). 0, or
// NDIS_STATUS_FAILURE (with a breadcrumb). mmacAlMpDestroy releases it all (PASSIVE_LEVEL,
// after the halt).
NDIS_STATUS mmacAlMpInitialize(MiniportAdapterContext* adapter, NDIS_HANDLE configurationHandle,
                               PNDIS_RESOURCE_LIST resources);
void mmacAlMpDestroy(FlowProcessor* fp);

// ---- Requests ------------------------------------------------------------------------
// Kinds of an OidEventRequest.
constexpr USHORT kOidKindPrivateQuery = 1;
constexpr USHORT kOidKindPrivateSet = 2;
constexpr USHORT kOidKindPrivateMethod = 7;
constexpr USHORT kOidKindPublicQuery = 4;
constexpr USHORT kOidKindPublicSet = 5;
constexpr USHORT kOidKindPublicMethod = 6;

constexpr bool mmacIsPrivateOid(ULONG oid) { return (oid >> 24) == 0xFF; }
constexpr bool mmacIsMethodKind(USHORT kind) { return kind == kOidKindPrivateMethod || kind == kOidKindPublicMethod; }

// The request record of every OID-raised event of both MAC halves. Its counts mean what
// NDIS's counts of the request mean, in both halves and on every road.
struct OidEventRequest {
  ULONG oid;
  PVOID buffer;
  ULONG bufferLength;  // a method's input length
  ULONG outputLength;  // a method's output length
  ULONG* bytesWritten;  // a query's or a method's bytes written; a set's bytes read
  ULONG* methodBytesRead;  // a method's bytes read; none for a query or a set
  ULONG* bytesNeeded;
  USHORT kind;
  ULONG port;
  ULONG wrappedInMethod;  // 1 when NDIS delivered the request inside the private method OID
};
constexpr ULONG kOidEventRequestLength = 64;
static_assert(sizeof(OidEventRequest) <= kOidEventRequestLength);

// The count a request reports first: a query's bytes written, a set's or a method's bytes
// read. The private OID road adds its header and envelope lengths to it, and a handler
// that answers every kind alike reports through it.
inline ULONG* mmacOidFirstCount(const OidEventRequest* r) {
  return mmacIsMethodKind(r->kind) ? r->methodBytesRead : r->bytesWritten;
}

// Data of MMAC_EV_TX_PACKET_ARRAY.
struct MmacSendRecord {
  PacketQueue* queue;
  ULONG count;
};
// Data of MMAC_EV_RX_RETURN_PACKET.
struct MmacReturnRecord {
  MacPacket* packet;
};
// Data of MMAC_EV_CHECK_STATUS.
struct MmacCheckStatusRecord {
  UCHAR* hung;  // preset to 1; the system service writes 0 when the NIC is healthy
};

// OID requests: each runs one flow of the OID's event on the caller's thread
// (PASSIVE_LEVEL for NDIS requests; may run beside other flows). The flow's status;
// NDIS_STATUS_NOT_SUPPORTED for an OID without an event; 0x10003 while the lower MAC is
// not running; NDIS_STATUS_RESOURCES when the flow cannot start; 0xE0020001 for a
// missing argument.
NDIS_STATUS mmacAlMpQueryInformation(FlowProcessor* fp, ULONG oid, PVOID buffer, ULONG length, ULONG* bytesWritten,
                                     ULONG* bytesNeeded);
NDIS_STATUS mmacAlMpSetInformation(FlowProcessor* fp, ULONG oid, PVOID buffer, ULONG length, ULONG* bytesRead,
                                   ULONG* bytesNeeded);
NDIS_STATUS mmacAlMpQueryInformationWithPort(FlowProcessor* fp, ULONG oid, PVOID buffer, ULONG length,
                                             ULONG* bytesWritten, ULONG* bytesNeeded, ULONG port);
NDIS_STATUS mmacAlMpSetInformationWithPort(FlowProcessor* fp, ULONG oid, PVOID buffer, ULONG length, ULONG* bytesRead,
                                           ULONG* bytesNeeded, ULONG port);
NDIS_STATUS mmacAlMpMethodInformationWithPort(FlowProcessor* fp, ULONG oid, PVOID buffer, ULONG inputLength,
                                              ULONG* bytesWritten, ULONG* bytesNeeded, ULONG outputLength,
                                              ULONG* bytesRead, ULONG port);

// Packets from the upper MAC, up to DISPATCH_LEVEL, one flow each. A send that cannot
// start its flow completes every packet left in the queue upwards; a return that cannot
// start is kept and handed to the receive service by the next return flow.
void mmacAlMpSendPackets(FlowProcessor* fp, PacketQueue* queue, ULONG count);
void mmacAlMpReturnPacket(FlowProcessor* fp, MacPacket* packet);

// Ordinal access for the other layers, on the caller's thread up to DISPATCH_LEVEL; only
// a variable-length ordinal takes the MIB's table lock. 0; NDIS_STATUS_FAILURE without a
// MIB; 0xC0010015 for a bad length or ordinal; 0xC0010014 (length needed written back)
// for a short buffer.
NDIS_STATUS mmacAlMpQueryOrdinal(FlowProcessor* fp, USHORT ordinal, LONG variableLength, PVOID buffer,
                                 USHORT* length);
// A plain ordinal's query as mmacAlMpQueryOrdinal makes it (the MIB's read: an acquire
// load of the word, the sum of a counter kept per processor), inline; a query it would refuse goes out of line to it, for its status and
// breadcrumb. *value is written only on success.
inline NDIS_STATUS mmacAlMpGetOrdinal(FlowProcessor* fp, USHORT ordinal, ULONG* value) {
  const Mib* mib = fp ? fp->mib : nullptr;
  MibOrdinalTable* table = mib ? mib->ordTable : nullptr;
  if (table && table->values && value && ordinal <= kMmacMaxOrdinal && ordinal <= table->highestOrdinal) [[likely]] {
    *value = mibOrdTblValueOf(table, ordinal);
    return NDIS_STATUS_SUCCESS;
  }
  USHORT length = sizeof(ULONG);
  return mmacAlMpQueryOrdinal(fp, ordinal, 0, value, &length);
}
NDIS_STATUS mmacAlMpSetOrdinal(FlowProcessor* fp, USHORT ordinal, LONG variableLength, const void* value,
                               ULONG length);

// Check for hang (up to DISPATCH_LEVEL): the hang-check flow, then the status flow. TRUE
// when the NIC is hung or a flow could not run.
// Halt, cleanup, shutdown and reset each run their flows on the caller's thread (halt and
// cleanup at PASSIVE_LEVEL; reset and shutdown up to DISPATCH_LEVEL); halt also stops the
// timers and waits for running flows before the NIC's halt flow. The reset returns the
// flows' status, 0x10003 while the lower MAC is not running, or 0xE0020001.
BOOLEAN mmacAlMpCheckForHang(FlowProcessor* fp);
void mmacAlMpHalt(FlowProcessor* fp);
void mmacAlMpCleanup(FlowProcessor* fp);
void mmacAlMpShutdown(FlowProcessor* fp);
NDIS_STATUS mmacAlMpReset(FlowProcessor* fp);

// Hand a status indication or a reset completion to the upper MAC (its flow on the
// caller's thread), up to DISPATCH_LEVEL.
void mmacAlMpIndicateStatus(FlowProcessor* fp, ULONG statusCode, PVOID data, ULONG length);
void mmacAlMpIndicateResetComplete(FlowProcessor* fp, ULONG status);

// ---- Upcalls of the hardware layer (AlonUpcalls) ----------------------------------------
// Each starts one lower-MAC flow (none when the flow processor is not running, or when
// the packet is shorter than what the upcall reads); they run in the receive dispatch
// (interrupt DPC, up to dispatch level) without a hardware-layer lock, read only the
// `length` bytes (or the indication's packetLength) from the id byte on, and return 0.
// A received frame: the event by its id byte, with a pointer to the indication as data.
NDIS_STATUS mmacAlCbReceiveComplete(PVOID context, AlonRxIndication* indication);
// A notification: the event of the notification table, with an MmacNotificationRecord
// as data; always also reported to the upper MAC (at most 8 bytes of it).
NDIS_STATUS mmacAlCbNotification(PVOID context, UCHAR* packet, ULONG length);
NDIS_STATUS mmacAlCbHapInterrupt(PVOID context);
// A start-sequence report (0xC5): MMAC_EV_BA_RESPONSE with an MmacBaResponseRecord.
NDIS_STATUS mmacAlCbSequenceReport(PVOID context, UCHAR* packet, ULONG length);

// Data of a notification event: the notification from its id byte, and its length.
struct MmacNotificationRecord {
  UCHAR* packet;
  ULONG length;
};

// Data of MMAC_EV_BA_RESPONSE.
struct MmacBaResponseRecord {
  ULONG source;  // 1 the scheduler's own transmit response, 2 a report of the hardware layer
  PVOID body;
  ULONG bodyLength;  // bytes at body
  UCHAR reserved[4];
};
static_assert(sizeof(MmacBaResponseRecord) == 24);
constexpr ULONG kMmacBaSourceHardware = 2;
