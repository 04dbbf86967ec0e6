// The recording double of the adaptation interface. Calls the tests do not expect are
// recorded all the same, so that an unexpected road shows in the record.
#include "win_driver/upper_mac/core/tests/adl_double.h"

#include "win_driver/upper_mac/core/hmac_adl.h"

namespace {
// Appends one entry to the vector behind adlDoubleCalls. The stubs pass __func__, which is
// evaluated in the stub, so the entry carries the stub's own name. Arguments a stub leaves out are
// recorded as null or 0.
void record(const char* function, NDIS_HANDLE handle = nullptr, ULONG code = 0, ULONG length = 0, ULONG port = 0) {
  adlDoubleCalls().push_back({function, handle, code, length, port});
}
}  // namespace

// The static local is built on first use, so no initialization order matters. Callers get the live
// vector: a further recorded call or a reset can invalidate references to its entries.
std::vector<AdlDoubleCall>& adlDoubleCalls() {
  static std::vector<AdlDoubleCall> calls;
  return calls;
}
void adlDoubleReset() { adlDoubleCalls().clear(); }

NDIS_STATUS adlIndicateStatusWithPort(NDIS_HANDLE adapterHandle, ULONG code, const void*, ULONG length, const char*,
                                      ULONG, ULONG port) {
  record(__func__, adapterHandle, code, length, port);
  return NDIS_STATUS_SUCCESS;
}
void adlIndicateStatusUnmapped(NDIS_HANDLE adapterHandle, ULONG code, const void*, ULONG length, ULONG port) {
  record(__func__, adapterHandle, code, length, port);
}
BOOLEAN adlCompletePendingOidRequest(MiniportAdapterContext* adapter, NDIS_STATUS status) {
  // The status is a signed value stored as ULONG, so a test has to cast its expected status the
  // same way before comparing.
  record(__func__, adapter, static_cast<ULONG>(status));
  return FALSE;  // the double pends no request, so there is none to complete
}
NDIS_OID_REQUEST* adlTakePendingOidRequest(MiniportAdapterContext* adapter, NDIS_OID_REQUEST*) {
  record(__func__, adapter);
  return nullptr;
}
NDIS_OID_REQUEST* adlPeekPendingOidRequest(MiniportAdapterContext* adapter) {
  record(__func__, adapter);
  return nullptr;
}
ULONG adlGetSystemUpTimeMs() {
  record(__func__);
  // The clock stands still at 0, so a difference between two readings is 0 too.
  return 0;
}
ULONG mpCounterTakeOne(FlowProcessor*, ULONG ordinal) {
  record(__func__, nullptr, ordinal);
  return 0;
}
void mpCounterAdd(FlowProcessor*, ULONG ordinal, LONG addend) {
  // A negative addend is kept as its unsigned bit pattern: -1 is recorded as 0xFFFFFFFF.
  record(__func__, nullptr, ordinal, static_cast<ULONG>(addend));
}
void mpdlMpListSendComplete(FlowProcessor*, SendNblList* lists) {
  // The handle is the address of the SendNblList itself, and length holds its list count instead
  // of a byte count. A null argument is recorded with zeros.
  record(__func__, lists, lists ? static_cast<ULONG>(lists->completionStatus) : 0, lists ? lists->listCount : 0);
}
void mpdlMpPacketSendComplete(FlowProcessor*, NET_BUFFER_LIST* nbl, LONG status, UCHAR) {
  record(__func__, nbl, static_cast<ULONG>(status));
}
NDIS_STATUS mpdlMpIndicateReceivePacket(FlowProcessor*, NET_BUFFER_LIST* nbl, MacPacket*, UCHAR) {
  record(__func__, nbl);
  return STATUS_UNSUCCESSFUL;
}
void mpdlFreePacket(NET_BUFFER_LIST* nbl) { record(__func__, nbl); }
void mpdlGetFirstBufferFromNetBufferSafe(NET_BUFFER_LIST* nbl, MDL**, UCHAR** outData, ULONG* outUsable, ULONG*) {
  record(__func__, nbl);
  // Null data with 0 usable bytes sends a caller such as isEapol down its no-buffer road. The MDL
  // and total-length outputs are not written, so the caller's own initial values stay.
  if (outData) *outData = nullptr;
  if (outUsable) *outUsable = 0;
}
NDIS_STATUS mpdlParseMacHeader(NET_BUFFER_LIST* nbl, MDL**, MpdlMacHeader*, const ULONG*) {
  record(__func__, nbl);
  return STATUS_UNSUCCESSFUL;
}
NDIS_STATUS mpdlAllocateNetBufferSGList(NDIS_HANDLE dmaHandle, MacPacket*, BOOLEAN) {
  record(__func__, dmaHandle);
  return NDIS_STATUS_FAILURE;
}
void MiniportProcessSGList(PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST, PVOID context) { record(__func__, context); }
void mpdlModifySGList(MacPacketSgRecord* sg, SCATTER_GATHER_LIST*) { record(__func__, sg); }
NDIS_STATUS mpdlFreeSGList(MacPacketSgRecord* sg) {
  record(__func__, sg);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS mpdlCopyWlanPacketToTxInternal(NDIS_HANDLE adapterHandle, NDIS_HANDLE, NET_BUFFER_LIST*,
                                           NET_BUFFER_LIST** outCopy) {
  record(__func__, adapterHandle);
  // Cleared along with the failure status, so that no stale pointer is left in the caller's
  // variable.
  if (outCopy) *outCopy = nullptr;
  return STATUS_UNSUCCESSFUL;
}
void mpdlFreeTxInternalPacket(NET_BUFFER_LIST* copy) { record(__func__, copy); }
void mpdlFreeInternalDataPacket(NET_BUFFER_LIST* packet) { record(__func__, packet); }
