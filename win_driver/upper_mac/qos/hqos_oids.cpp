// The QoS OIDs: the standard QoS parameters, the IBSS QoS style, the U-APSD deep-sleep
// mode, the refusal of peers' block-ack requests, the per-station diagnostic dump, and the
// Dot11 reset that gives the QoS parameters their default back.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace {

// Serves OID requests and a Dot11 reset event against the QosService found from the MAC service.
// The OID handlers recover the request from the event's data and use its counters to report bytes
// moved or bytes needed. Simple settings live as fields of the service: a set stores the value, a
// query copies it back, and the reset overwrites the protocol flags. The deep-sleep mode is stored
// and then also forwarded to the lower MAC. The station dump differs in that it walks the station
// table twice under the QoS lock, first to size the answer and then to fill it.
constexpr ULONG kQosParamsLength = 6;  // DOT11_QOS_PARAMS
constexpr UCHAR kObjectTypeDefault = 0x80;
constexpr UCHAR kQosParamsRevision = 1;
constexpr ULONG kPolicyOperationState = 1;
constexpr ULONG kRxBackDisabledLength = 8;
// As a TID, 17 selects all the records at once; it is also the largest TID value the handler
// accepts.
constexpr ULONG kRxBackAllTids = 17;
constexpr ULONG kRxBackDisable = 1;
constexpr ULONG kDumpHeaderLength = 8;

bool isQuery(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }
bool isSet(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }

// The length is checked before the cast, so a short or absent payload gives null. The result
// points into the event's own data and must not outlive it.
const OidEventRequest* requestOf(MacEvent* event) {
  if (!event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  return static_cast<const OidEventRequest*>(event->data);
}

// Null counters are skipped, so error paths can report a length without first testing which
// pointers the request carries.
void put(ULONG* counter, ULONG value) {
  if (counter) *counter = value;
}

}  // namespace

NDIS_STATUS hqosHandleOidDot11QosParams(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_OID_DOT11_QOS_PARAMS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const OidEventRequest* r = requestOf(event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  const bool method = mmacIsMethodKind(r->kind);
  // This runs before the kind is validated, so a request of any kind with a missing pointer learns
  // the length, 6. Any of the three may be the null one, hence put(); past this block they are
  // dereferenced directly.
  if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) {
    if (isQuery(r->kind)) put(r->bytesWritten, 0);
    if (method) {
      put(r->bytesWritten, 0);
      put(r->methodBytesRead, 0);
    }
    put(r->bytesNeeded, kQosParamsLength);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  if (isQuery(r->kind)) {
    *r->bytesNeeded = kQosParamsLength;
    // The status for a short buffer depends on the kind: with 4 bytes, a query gets
    // BUFFER_OVERFLOW while a set gets INVALID_LENGTH.
    if (r->bufferLength < kQosParamsLength) {
      *r->bytesWritten = 0;
      return NDIS_STATUS_BUFFER_OVERFLOW;
    }
  } else if (isSet(r->kind)) {
    *r->bytesNeeded = kQosParamsLength;
    if (r->bufferLength < kQosParamsLength) {
      *r->bytesWritten = 0;
      return NDIS_STATUS_INVALID_LENGTH;
    }
  } else if (method) {
    // A method has separate output and input lengths. Output is tested first, so when both are
    // short the answer is BUFFER_OVERFLOW.
    if (r->outputLength < kQosParamsLength) {
      *r->bytesNeeded = kQosParamsLength;
      return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (r->bufferLength < kQosParamsLength) {
      *r->bytesNeeded = kQosParamsLength;
      return NDIS_STATUS_INVALID_LENGTH;
    }
  } else {
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  // The parameters are configuration of the initialised state only.
  if (mibOrdTblGet(s->ordTable, MIB_POLICY_STATE) == kPolicyOperationState)
    return BREADCRUMB(), STATUS_INVALID_DEVICE_STATE;
  // Each kind that gets here has shown at least six bytes, which keeps the fixed offsets below in
  // range.
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  if (isQuery(r->kind)) {
    // Byte 5 is not written.
    const USHORT size = kQosParamsLength;
    buffer[0] = kObjectTypeDefault;
    buffer[1] = kQosParamsRevision;
    // The 16-bit size, 6, fills bytes 2 and 3, between the revision and the flags.
    std::memcpy(buffer + 2, &size, sizeof(size));
    buffer[4] = s->enabledQosProtocolFlags;
    *r->bytesWritten = kQosParamsLength;
    return NDIS_STATUS_SUCCESS;
  }
  if (isSet(r->kind)) {
    // Only byte 4 of the caller's structure is used; the type, revision and size ahead of it have
    // no effect on a set.
    s->enabledQosProtocolFlags = buffer[4];
    *r->bytesWritten = kQosParamsLength;
    return NDIS_STATUS_SUCCESS;
  }
  // Method requests that pass the length and state checks end here, since only queries and sets
  // are served.
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

NDIS_STATUS hqosHandleDot11ResetStart(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // Replaces whatever an earlier set stored, so the next accepted query reports 1. The event's
  // payload is not read.
  qosOf(service)->enabledQosProtocolFlags = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleOidVokraIbssQosStyle(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const OidEventRequest* r = requestOf(event);
  if (!r || !r->buffer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  // The same four-byte minimum covers queries and sets, and both get INVALID_LENGTH, unlike the
  // QoS parameters, where a short query overflows.
  if (r->bufferLength <= 3) {
    put(r->bytesNeeded, sizeof(ULONG));
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  if (isQuery(r->kind)) {
    if (!r->bytesWritten) return STATUS_UNSUCCESSFUL;
    const ULONG style = s->ibssQosStyle;
    std::memcpy(r->buffer, &style, sizeof(style));
    *r->bytesWritten = sizeof(style);
    return NDIS_STATUS_SUCCESS;
  }
  // Every kind other than a query is handled as a set from here on.
  ULONG style;
  std::memcpy(&style, r->buffer, sizeof(style));
  // Styles other than none, WMM and 802.11e are ignored.
  if (style <= kIbssQos80211e) s->ibssQosStyle = style;
  // An ignored style still counts four bytes and returns success, so the caller can see that it
  // was not taken only by querying.
  put(mmacOidFirstCount(r), sizeof(style));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleUapsdDeepSleepOid(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // A null event is reported as STATUS_UNSUCCESSFUL here, the same as a payload too short to hold
  // a request.
  const OidEventRequest* r = event ? requestOf(event) : nullptr;
  if (!r) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  QosService* s = qosOf(service);
  // The mode is the payload's first word: a shorter payload is refused with the length.
  if (!r->buffer || r->bufferLength < sizeof(ULONG)) {
    put(r->bytesNeeded, sizeof(ULONG));
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG mode;
  std::memcpy(&mode, r->buffer, sizeof(mode));
  s->uapsdDeepSleep = mode;
  // The whole payload goes down; the mode stays even when the lower MAC refuses it.
  ULONG read = 0;
  // Both counts start at zero so that the reports below are defined even if the call fails without
  // filling them.
  ULONG needed = 0;
  const NDIS_STATUS status =
      hmacAlPtSetInformation(s->head.fp, OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, r->buffer, r->bufferLength, &read, &needed);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    put(r->bytesNeeded, needed);
  }
  // It went down as a set: what the lower MAC read is no answer to a query.
  put(mmacOidFirstCount(r), isQuery(r->kind) ? 0 : read);
  return status;
}

NDIS_STATUS hqosHandleEvtOidRxBackDisabled(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const OidEventRequest* r = requestOf(event);
  if (!r || !r->buffer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (r->bufferLength < kRxBackDisabledLength) {
    put(r->bytesNeeded, kRxBackDisabledLength);
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  QosService* s = qosOf(service);
  ULONG words[2];  // {action, TID}
  std::memcpy(words, r->buffer, sizeof(words));
  const ULONG tid = words[1];
  if (tid > kRxBackAllTids) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  // Any action word other than 1 clears the flag.
  const ULONG value = words[0] == kRxBackDisable ? 1 : 0;
  // Comparing the index, rather than indexing with the TID, keeps writes inside the array. For {1,
  // 5} only entry 5 becomes 1; {0, 17} clears all entries.
  for (ULONG i = 0; i < kQosTidRecords; i++)
    if (tid == kRxBackAllTids || i == tid) s->rxAddbaDisabled[i] = value;
  put(mmacOidFirstCount(r), kRxBackDisabledLength);
  return NDIS_STATUS_SUCCESS;
}

namespace {

// The stream records of a station record in dump order: by TID, the downlink half first.
TrafficStreamRecord* streamAt(QosStationRecord* sta, ULONG i) {
  // For example, i = 5 gives TID record 2 and, being odd, its uplink stream. The index must stay
  // below kDumpStreams.
  QosTidRecord& tid = sta->tids[i / 2];
  return i % 2 ? &tid.uplinkTs : &tid.downlinkTs;
}
constexpr ULONG kDumpStreams = 2 * kQosTidRecords;

}  // namespace

// The answer is an 8-byte header starting with the record count, then the fixed-size station
// records, then all TCLAS entries packed together. The request's kind is not examined.
NDIS_STATUS hqosHandleOidSvQosPerStaPerTidData(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const OidEventRequest* r = requestOf(event);
  if (!r || !r->buffer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  auto* out = static_cast<UCHAR*>(r->buffer);
  const ULONG room = r->bufferLength;
  if (!s->staTable) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;

  // One hold of the lock spans both passes: the second relies on the size measured by the first,
  // and a station or TCLAS entry added in between would push the copy past it.
  QosLock lock(s, true, true);
  if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibRecordIterator* iterator = nullptr;
  const NDIS_STATUS listed = mibStaTblGetAllRecords(s->staTable, 0, &iterator);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (listed == NDIS_STATUS_SUCCESS && iterator) {
    ULONG records = 0;
    ULONG64 tclas = 0;
    void* record = nullptr;
    for (NDIS_STATUS step = mibRecordIteratorMoveFirst(iterator, &record); step == NDIS_STATUS_SUCCESS && record;
         step = mibRecordIteratorMoveNext(iterator, &record)) {
      records++;
      for (ULONG i = 0; i < kDumpStreams; i++) {
        const TrafficStreamRecord* ts = streamAt(static_cast<QosStationRecord*>(record), i);
        if (ts->tclas) tclas += ts->tclasCount;
      }
    }
    // Two stations with three TCLAS entries in total need 8 + 2 * kQosStaRecordSize + 3 *
    // kQosTclasEntryBytes. The sum is 64-bit so it cannot wrap before the comparison; once it fits
    // in room, the later narrowing to ULONG loses nothing.
    const ULONG64 size = kDumpHeaderLength + ULONG64{records} * kQosStaRecordSize + tclas * kQosTclasEntryBytes;
    if (size > room) {
      // Nothing is written: the caller learns the size it needs.
      put(r->bytesNeeded, size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(size));
      status = NDIS_STATUS_BUFFER_OVERFLOW;
    } else {
      // Only the bytes the answer counts are written (zeroed first): the header's second
      // word and the records' padding are zeros.
      std::memset(out, 0, static_cast<size_t>(size));
      std::memcpy(out, &records, sizeof(records));
      UCHAR* copy = out + kDumpHeaderLength;
      // Starts just past the last record and advances across all stations without restarting, so
      // each stream's entries follow those of the stream before.
      ULONG64 tclasAt = kDumpHeaderLength + ULONG64{records} * kQosStaRecordSize;
      for (NDIS_STATUS step = mibRecordIteratorMoveFirst(iterator, &record); step == NDIS_STATUS_SUCCESS && record;
           step = mibRecordIteratorMoveNext(iterator, &record), copy += kQosStaRecordSize) {
        auto* sta = static_cast<QosStationRecord*>(record);
        // This raw copy still carries the tclas pointers, which the loop below has to overwrite in
        // every stream, including those without entries.
        std::memcpy(copy, sta, kQosStaRecordSize);
        // Each copied stream's TCLAS pointer holds the buffer offset of its first entry
        // (0 when it has none), never an address of the driver.
        for (ULONG i = 0; i < kDumpStreams; i++) {
          const TrafficStreamRecord* ts = streamAt(sta, i);
          ULONG64 offset = 0;
          if (ts->tclas && ts->tclasCount) {
            offset = tclasAt;
            const ULONG64 bytes = ULONG64{ts->tclasCount} * kQosTclasEntryBytes;
            std::memcpy(out + tclasAt, ts->tclas, static_cast<size_t>(bytes));
            tclasAt += bytes;
          }
          // The field's distance from the start of the live record is the same in the copy, so it
          // locates the pointer to replace there.
          const size_t field = reinterpret_cast<const UCHAR*>(ts) - reinterpret_cast<const UCHAR*>(sta) +
                               offsetof(TrafficStreamRecord, tclas);
          std::memcpy(copy + field, &offset, sizeof(offset));
        }
      }
      put(r->bytesWritten, static_cast<ULONG>(size));
    }
  } else if (listed != WDRV_STATUS_NO_STATION) {
    BREADCRUMB();
    status = listed;
  } else if (room >= sizeof(ULONG)) {
    // With no stations the answer is just the four-byte count, without the header's second word,
    // so a reader must accept a length of 4.
    std::memset(out, 0, sizeof(ULONG));  // n = 0
    put(r->bytesWritten, sizeof(ULONG));
  } else {
    put(r->bytesNeeded, sizeof(ULONG));
    status = NDIS_STATUS_BUFFER_OVERFLOW;
  }
  // The paths after the listing all meet here, so the iterator is freed on overflow too, and while
  // the lock is still held.
  if (iterator) mibRecordIteratorFree(iterator);
  lock.release();
  return status;
}
