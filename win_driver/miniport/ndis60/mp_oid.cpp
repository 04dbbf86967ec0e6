// The OID entry: NDIS requests become OidEventRequests and are routed by their OID; the
// private method OID carries private and legacy OIDs with an 8-byte header, and private
// OIDs of three ranges carry a 12-byte envelope whose result word reports the outcome.
#include <cstddef>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/miniport/ndis60/mp_internal.h"
#include "win_driver/miniport/ndis60/mp_oid_maps.h"
#include "win_driver/upper_mac/core/hmac.h"

namespace {

bool isPrivateOid(ULONG oid) { return (oid >> 24) == 0xFF; }
bool isSvOid(ULONG oid) { return (oid >> 16) == 0xFF40; }
bool hasEnvelope(ULONG oid) {
  return (oid & 0xFFFFFF00) == 0x10000000 || (oid >> 16) == 0xFF10 || (oid >> 16) == 0xFFA0;
}

ULONG readLe32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}
USHORT readLe16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
void writeLe32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
  p[2] = static_cast<UCHAR>(v >> 16);
  p[3] = static_cast<UCHAR>(v >> 24);
}

// Adds to a count without wrapping it.
void addToCount(ULONG* count, ULONG amount) {
  if (!count) return;
  const ULONGLONG sum = static_cast<ULONGLONG>(*count) + amount;
  *count = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(sum);
}

ULONG envelopeResultCode(NDIS_STATUS status) {
  switch (status) {
    case NDIS_STATUS_SUCCESS:
      return 0;
    case NDIS_STATUS_PENDING:
      return 1;
    case NDIS_STATUS_INVALID_OID:
      return 4;
    case NDIS_STATUS_INVALID_LENGTH:
      return 5;
    case NDIS_STATUS_INVALID_DATA:
      return 6;
    case STATUS_INSUFFICIENT_RESOURCES:
      return 8;
    case NDIS_STATUS_ADAPTER_NOT_READY:
      return 18;
    default:
      return 2;
  }
}

USHORT normalisedKind(ULONG oid, USHORT kind) {
  const bool priv = isPrivateOid(oid);
  if (kind == kOidKindPrivateSet || kind == kOidKindPublicSet) return priv ? kOidKindPrivateSet : kOidKindPublicSet;
  if (kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery)
    return priv ? kOidKindPrivateQuery : kOidKindPublicQuery;
  return priv ? kOidKindPrivateMethod : kOidKindPublicMethod;
}

bool isQueryKind(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }

// Gives the request another kind. A count pointer keeps its role as the request's first
// count (a query's bytes written, a set's or a method's bytes read) across a change
// between a method and another kind, so the two count pointers trade places then.
void setKind(OidEventRequest* r, USHORT kind) {
  if (mmacIsMethodKind(kind) != mmacIsMethodKind(r->kind)) {
    ULONG* const first = r->bytesWritten;
    r->bytesWritten = r->methodBytesRead;
    r->methodBytesRead = first;
  }
  r->kind = kind;
}

// The internal OID of the private road (steps 4-6): 0 when no map knows the OID. A legacy
// handler row with a handler serves the request itself (*handled set).
ULONG privateRoadInternalOid(MiniportAdapterContext* adapter, OidEventRequest* r, NDIS_STATUS* handledStatus,
                             bool* handled) {
  *handled = false;
  if (isSvOid(r->oid)) {
    const AdlSvOidMapRow* row = adlFindOidRow(kAdlSvOidMap, r->oid);
    return row ? row->internalOid : 0;
  }
  if (const AdlOidMapRow* row = adlFindOidRow(kAdlPrivateOidMap, r->oid)) return row->internalOid;
  for (const AdlOidHandlerRow* table : {kAdlLegacyHandlerTable1, kAdlLegacyHandlerTable2}) {
    const AdlOidHandlerRow* row = adlFindOidRow(table, r->oid);
    if (!row) continue;
    if (row->handler) {
      *handled = true;
      *handledStatus = row->handler(adapter, r);
      return 0;
    }
    BREADCRUMB();
    break;
  }
  const AdlOidMapRow* row = adlFindOidRow(kAdlLegacyOidMap, r->oid);
  return row ? row->internalOid : 0;
}

NDIS_STATUS buildRequest(NDIS_OID_REQUEST* request, OidEventRequest* r) {
  *r = OidEventRequest{};
  r->port = request->PortNumber;
  switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics: {
      auto& q = request->DATA.QUERY_INFORMATION;
      *r = {q.Oid, q.InformationBuffer, q.InformationBufferLength, 0, &q.BytesWritten, nullptr, &q.BytesNeeded,
            kOidKindPublicQuery, request->PortNumber, 0};
      return NDIS_STATUS_SUCCESS;
    }
    case NdisRequestSetInformation: {
      auto& s = request->DATA.SET_INFORMATION;
      *r = {s.Oid, s.InformationBuffer, s.InformationBufferLength, 0, &s.BytesRead, nullptr, &s.BytesNeeded,
            kOidKindPublicSet, request->PortNumber, 0};
      return NDIS_STATUS_SUCCESS;
    }
    case NdisRequestMethod: {
      auto& m = request->DATA.METHOD_INFORMATION;
      *r = {m.Oid, m.InformationBuffer, m.InputBufferLength, m.OutputBufferLength, &m.BytesWritten, &m.BytesRead,
            &m.BytesNeeded, kOidKindPublicMethod, request->PortNumber, 0};
      return NDIS_STATUS_SUCCESS;
    }
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}

}  // namespace

NDIS_STATUS adlAllocatePendingOidRequest(MiniportAdapterContext* adapter) {
  if (!adapter) return WDRV_STATUS_BAD_ARGUMENT;
  auto* slot = static_cast<MiniportPendingOidRequest*>(OsAllocateZeroedMemory(sizeof(MiniportPendingOidRequest)));
  if (!slot) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeSpinLock(&slot->lock);
  adapter->pendingOid = slot;
  return NDIS_STATUS_SUCCESS;
}

void adlFreePendingOidRequest(MiniportAdapterContext* adapter) {
  if (!adapter || !adapter->pendingOid) return;
  OsFreeMemory(adapter->pendingOid);
  adapter->pendingOid = nullptr;
}

NDIS_STATUS adlIsOidTransformRequired(OidEventRequest* r, MiniportAdapterContext* adapter) {
  const AdlOidMapRow* row = adlFindOidRow(kAdlPublicOidMap, r->oid);
  if (!row) return NDIS_STATUS_NOT_SUPPORTED;
  r->oid = row->internalOid;
  return hmacAlMpOidRequestWithPort(adapter->upperFp, r);
}

NDIS_STATUS adlProprietaryOidRequest(MiniportAdapterContext* adapter, OidEventRequest* r) {
  if (!adapter || !r) return STATUS_UNSUCCESSFUL;
  setKind(r, normalisedKind(r->oid, r->kind));
  // The envelope's length goes to the count the request reports first, whatever kind the
  // envelope gives it.
  ULONG* const first = mmacOidFirstCount(r);

  UCHAR* envelope = nullptr;
  if (hasEnvelope(r->oid)) {
    // The envelope's total length must lie within the caller's buffer (a query's output
    // length, a set's input length; a method's smaller of the two).
    ULONG available = r->bufferLength;
    if (r->kind == kOidKindPrivateMethod || r->kind == kOidKindPublicMethod)
      available = r->outputLength < available ? r->outputLength : available;
    if (available < kAdlEnvelopeBytes) return NDIS_STATUS_BUFFER_TOO_SHORT;
    if (r->buffer) {
      envelope = static_cast<UCHAR*>(r->buffer);
      const ULONG total = readLe32(envelope + offsetof(ProprietaryOidEnvelope, totalLength));
      const USHORT kind = readLe16(envelope + offsetof(ProprietaryOidEnvelope, kind));
      if ((kind != kOidKindPrivateQuery && kind != kOidKindPrivateSet && kind != kOidKindPrivateMethod) ||
          total < kAdlEnvelopeBytes)
        return NDIS_STATUS_NOT_SUPPORTED;
      // Only a method's envelope may name another kind: a query's buffer is bounded by its
      // output and counts what is written, a set's by its input and counts what is read.
      if (!mmacIsMethodKind(r->kind) && (mmacIsMethodKind(kind) || isQueryKind(kind) != isQueryKind(r->kind)))
        return NDIS_STATUS_NOT_SUPPORTED;
      if (total > available) return NDIS_STATUS_BUFFER_TOO_SHORT;
      setKind(r, kind);
      r->buffer = envelope + kAdlEnvelopeBytes;
      r->bufferLength = total - kAdlEnvelopeBytes;
      if (r->kind == kOidKindPrivateMethod) r->outputLength = total - kAdlEnvelopeBytes;
    }
  }

  NDIS_STATUS status = NDIS_STATUS_NOT_SUPPORTED;
  bool handled = false;
  if (isSvOid(r->oid)) {
    const AdlSvOidMapRow* row = adlFindOidRow(kAdlSvOidMap, r->oid);
    // Restricted diagnostic OIDs read and write driver memory, name objects and reset the
    // driver: they answer only when diagnostics were enabled at initialise.
    if (row && row->restricted && !mpNdis6Context(adapter)->diagnosticsEnabled) return NDIS_STATUS_FAILURE;
  }
  const ULONG internalOid = privateRoadInternalOid(adapter, r, &status, &handled);
  if (!handled) {
    if (internalOid) {
      r->oid = internalOid;
      status = hmacAlMpOidRequestWithPort(adapter->upperFp, r);
    } else {
      status = NDIS_STATUS_NOT_SUPPORTED;
    }
  }

  if (envelope && status != NDIS_STATUS_NOT_SUPPORTED) {
    writeLe32(envelope + offsetof(ProprietaryOidEnvelope, resultCode), envelopeResultCode(status));
    addToCount(first, kAdlEnvelopeBytes);
    if (isQueryKind(r->kind) && first) writeLe32(envelope + offsetof(ProprietaryOidEnvelope, totalLength), *first);
    addToCount(r->bytesNeeded, kAdlEnvelopeBytes);
  }
  return status;
}

NDIS_STATUS prvAdlProprietaryOidRequest(MiniportAdapterContext* adapter, NDIS_OID_REQUEST* request) {
  if (request->RequestType != NdisRequestMethod) return STATUS_UNSUCCESSFUL;
  auto& m = request->DATA.METHOD_INFORMATION;
  if (m.InputBufferLength < kAdlMethodHeaderBytes) return NDIS_STATUS_INVALID_DATA;
  if (!m.InformationBuffer) return STATUS_UNSUCCESSFUL;
  auto* header = static_cast<UCHAR*>(m.InformationBuffer);
  OidEventRequest r{};
  r.oid = readLe32(header + offsetof(ProprietaryMethodHeader, oid));
  r.kind = readLe16(header + offsetof(ProprietaryMethodHeader, kind));
  r.port = request->PortNumber;
  r.buffer = header + kAdlMethodHeaderBytes;
  r.bytesNeeded = &m.BytesNeeded;
  r.wrappedInMethod = 1;
  switch (r.kind) {
    case kOidKindPrivateSet:
    case kOidKindPublicSet:
      r.bufferLength = m.InputBufferLength - kAdlMethodHeaderBytes;
      r.bytesWritten = &m.BytesRead;
      break;
    case kOidKindPrivateQuery:
    case kOidKindPublicQuery:
      // The inner data is read and written in place, so it must lie within both lengths.
      if (m.OutputBufferLength < kAdlMethodHeaderBytes) return NDIS_STATUS_INVALID_DATA;
      r.bufferLength = m.OutputBufferLength - kAdlMethodHeaderBytes;
      r.bytesWritten = &m.BytesWritten;
      break;
    case kOidKindPrivateMethod:
    case kOidKindPublicMethod:
      if (m.OutputBufferLength < kAdlMethodHeaderBytes) return NDIS_STATUS_INVALID_DATA;
      r.bufferLength = m.InputBufferLength - kAdlMethodHeaderBytes;
      r.outputLength = m.OutputBufferLength - kAdlMethodHeaderBytes;
      r.bytesWritten = &m.BytesWritten;
      r.methodBytesRead = &m.BytesRead;
      break;
    default:
      return NDIS_STATUS_INVALID_DATA;
  }
  // The header's length goes to the count the inner request reports first.
  ULONG* const first = mmacOidFirstCount(&r);
  const bool enveloped = hasEnvelope(r.oid);
  const NDIS_STATUS status = adlProprietaryOidRequest(adapter, &r);
  addToCount(first, kAdlMethodHeaderBytes);
  addToCount(&m.BytesNeeded, kAdlMethodHeaderBytes);
  // An inner method's answer lies past the header and the envelope: what it wrote is
  // counted from the buffer's start, as NDIS reads it.
  if (mmacIsMethodKind(r.kind) && m.BytesWritten)
    m.BytesWritten += kAdlMethodHeaderBytes + (enveloped ? kAdlEnvelopeBytes : 0);
  return status;
}

namespace {

// Routes one request by its OID after clearing its counts; the pending slot is the
// caller's business.
NDIS_STATUS prvAdlRouteOidRequest(MiniportAdapterContext* adapter, NDIS_OID_REQUEST* request) {
  switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
      request->DATA.QUERY_INFORMATION.BytesWritten = 0;
      request->DATA.QUERY_INFORMATION.BytesNeeded = 0;
      break;
    case NdisRequestSetInformation:
      request->DATA.SET_INFORMATION.BytesRead = 0;
      request->DATA.SET_INFORMATION.BytesNeeded = 0;
      break;
    case NdisRequestMethod:
      request->DATA.METHOD_INFORMATION.BytesWritten = 0;
      request->DATA.METHOD_INFORMATION.BytesRead = 0;
      request->DATA.METHOD_INFORMATION.BytesNeeded = 0;
      break;
    default:
      break;
  }
  OidEventRequest r;
  if (buildRequest(request, &r) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_NOT_SUPPORTED;
  if (r.oid == kAdlPrivateMethodOid) return prvAdlProprietaryOidRequest(adapter, request);
  if (isSvOid(r.oid)) return adlProprietaryOidRequest(adapter, &r);
  return adlIsOidTransformRequired(&r, adapter);
}

bool usable(MiniportAdapterContext* adapter, NDIS_OID_REQUEST* request) {
  return adapter && request && adapter->upperFp && adapter->pendingOid;
}

}  // namespace

NDIS_STATUS adl60OidRequest(NDIS_HANDLE context, NDIS_OID_REQUEST* request) {
  auto* adapter = static_cast<MiniportAdapterContext*>(context);
  if (!usable(adapter, request)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Recorded before the MACs run: a handler that pends may complete on another processor
  // before this returns. The slot names a request only while it is pending.
  adlSetPendingOidRequest(adapter, request);
  const NDIS_STATUS status = prvAdlRouteOidRequest(adapter, request);
  if (status != NDIS_STATUS_PENDING) adlTakePendingOidRequest(adapter, request);
  return status;
}

NDIS_STATUS mpOwnOidRequest(MiniportAdapterContext* adapter, NDIS_OID_REQUEST* request) {
  if (!usable(adapter, request)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return prvAdlRouteOidRequest(adapter, request);
}
