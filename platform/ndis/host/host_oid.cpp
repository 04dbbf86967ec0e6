// The host's OID requests (one at a time) and its decoded status log.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>

#include "platform/ndis/host/host_internal.h"
#include "platform/ndis/ndis_names.h"

namespace platform::ndis::host {

// A code the name table does not know still gets a usable name, its eight hex digits, so records
// and error texts built from it are not left blank.
std::string StatusName(NDIS_STATUS code) {
  if (const char* name = NdisStatusName(code)) return name;
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(code));
  return text;
}

std::string StatusRecord::Text() const {
  // snprintf cuts a line that would pass 96 bytes, so a long name shortens the text and cannot
  // overrun the array.
  char text[96];
  if (private_code)
    snprintf(text, sizeof text, "%s port %u private 0x%04X, %zu bytes", name.c_str(), port, *private_code,
             buffer.size());
  else
    snprintf(text, sizeof text, "%s port %u, %zu bytes", name.c_str(), port, buffer.size());
  return text;
}

// ---- OIDs -----------------------------------------------------------------------------------

namespace {

// The host's fill of the part of an OID buffer it gives no data in: a byte that depends on
// its offset, so that an answer the driver wrote is told from the fill.
uint8_t FillByte(size_t offset) { return static_cast<uint8_t>(0xA5 ^ (offset * 0x3B)); }

// An answer whose last this many claimed bytes are all the fill claims more than it wrote.
constexpr size_t kFillRun = 8;

// Tests the half-open range from `from` up to but not including `to`. An empty range counts as
// fill, so callers must rule that case out first, and must keep `to` within the buffer.
bool IsFill(const std::vector<uint8_t>& b, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (b[i] != FillByte(i)) return false;
  return true;
}

const char* RequestTypeName(NDIS_REQUEST_TYPE type) {
  switch (type) {
    case NdisRequestSetInformation: return "set";
    case NdisRequestMethod: return "method";
    default: return "query";
  }
}

// The device power state a request sets: OID_PNP_SET_POWER's state, else 0.
ULONG PowerStateOf(NDIS_REQUEST_TYPE type, NDIS_OID oid, const std::vector<uint8_t>& data, ULONG length) {
  // A 0 falls outside D0 to D3, so Issue and Track take it to mean that no power change is asked
  // for. A longer buffer is turned down too, since its tail would be the host's fill.
  if (type != NdisRequestSetInformation || oid != kOidPnpSetPower || data.size() != 4 || length > 4) return 0;
  ULONG state = 0;
  std::memcpy(&state, data.data(), 4);
  return state;
}

bool IsLengthFailure(NDIS_STATUS st) {
  return st == NDIS_STATUS_INVALID_LENGTH || st == NDIS_STATUS_BUFFER_TOO_SHORT || st == NDIS_STATUS_BUFFER_OVERFLOW;
}

}  // namespace

// Judges a finished request, from Issue when the handler answered at once and from OidComplete
// when it pended. It only reports; the status and the buffer reach the caller unchanged.
void HostAdapter::CheckOidAnswer(const OidCall& call, NDIS_STATUS status, const char* where) {
  const NDIS_OID_REQUEST& rq = call.request;
  const auto& d = rq.DATA;
  // DATA is a union whose arms each begin with the OID, so reading it through the query arm works
  // for sets and methods as well.
  const NDIS_OID oid = d.QUERY_INFORMATION.Oid;
  const char* type = RequestTypeName(rq.RequestType);
  UINT read = 0, written = 0, needed = 0;
  size_t read_limit = 0, write_limit = 0;
  switch (rq.RequestType) {
    case NdisRequestSetInformation:
      read = d.SET_INFORMATION.BytesRead;
      needed = d.SET_INFORMATION.BytesNeeded;
      read_limit = d.SET_INFORMATION.InformationBufferLength;
      break;
    case NdisRequestMethod:
      read = d.METHOD_INFORMATION.BytesRead;
      written = d.METHOD_INFORMATION.BytesWritten;
      needed = d.METHOD_INFORMATION.BytesNeeded;
      read_limit = d.METHOD_INFORMATION.InputBufferLength;
      write_limit = d.METHOD_INFORMATION.OutputBufferLength;
      break;
    default:
      written = d.QUERY_INFORMATION.BytesWritten;
      needed = d.QUERY_INFORMATION.BytesNeeded;
      write_limit = d.QUERY_INFORMATION.InformationBufferLength;
      break;
  }
  // NDIS_STATUS_PAUSED answers a send; a paused miniport still answers its requests.
  if (status == NDIS_STATUS_PAUSED)
    ReportViolation(handle(), where, "OID 0x%08X (%s) answered NDIS_STATUS_PAUSED in state %s", oid, type,
                    AdapterStateName(state()));
  // The counts and limits a request type does not use stay 0, so this test cannot fire for a
  // query, nor the next one for a set.
  if (read > read_limit)
    ReportViolation(handle(), where, "OID 0x%08X (%s): BytesRead %u is larger than the %zu-byte input", oid, type, read,
                    read_limit);
  if (written > write_limit)
    ReportViolation(handle(), where, "OID 0x%08X (%s): BytesWritten %u is larger than the %zu-byte buffer", oid, type,
                    written, write_limit);
  if (IsLengthFailure(status) && needed == 0)
    ReportViolation(handle(), where, "OID 0x%08X (%s): failed with 0x%08X and no BytesNeeded", oid, type,
                    static_cast<uint32_t>(status));
  // Only the host's fill tells what the driver wrote: the input a set or method supplied
  // may be read and left as it is.
  const std::vector<uint8_t>& b = call.buffer;
  // Index of the first byte the host filled. A query without input has 0 here; a set made by Set()
  // has the whole buffer as input and so no fill to check.
  const size_t fill = std::min(call.input, b.size());
  // An excessive BytesWritten was reported above; clamping it keeps the scans below inside the
  // buffer.
  const size_t claimed = std::min<size_t>(written, b.size());
  if (claimed > fill) {
    // Example: a 32-byte query claims 20 bytes but the driver wrote only 12. Bytes 0-19 are not
    // all fill, so the first test passes over it, but the last 8, bytes 12-19, are, and the second
    // test reports them. Had nothing been written, the first test would report bytes 0-19.
    const size_t run = std::min(kFillRun, claimed - fill);
    // Past supplied input, a span of under 4 bytes is told from the fill only by chance.
    if ((fill == 0 || claimed - fill >= 4) && IsFill(b, fill, claimed)) {
      ReportViolation(handle(), where, "OID 0x%08X (%s): BytesWritten %u, but bytes %zu-%zu were never written", oid,
                      type, written, fill, claimed - 1);
    } else if (run == kFillRun && IsFill(b, claimed - run, claimed)) {
      ReportViolation(handle(), where, "OID 0x%08X (%s): BytesWritten %u, but its last %zu bytes were never written",
                      oid, type, written, run);
    }
  }
  // Starts past both the input and the claim: a method may claim less than its input held, and the
  // input bytes in between are not fill. With 20 input bytes, 8 claimed and a 32-byte buffer,
  // bytes 20-31 are compared.
  for (size_t i = std::max(fill, claimed); i < b.size(); i++)
    if (b[i] != FillByte(i)) {
      ReportViolation(handle(), where, "OID 0x%08X (%s): wrote byte %zu of the %zu-byte buffer past the %u it claims",
                      oid, type, i, b.size(), written);
      // One stray byte is enough; going on would report a single overrun once per byte.
      break;
    }
}

// Takes the status as an argument because a pended request's final status arrives apart from the
// request. The whole buffer is copied, fill included, so that the result outlives the OidCall;
// bytes_written tells how much of it the driver claims as its answer.
OidResult HostAdapter::ResultOf(const OidCall& call, NDIS_STATUS status, bool pended) const {
  OidResult r;
  r.status = status;
  r.pended = pended;
  const auto& d = call.request.DATA;
  switch (call.request.RequestType) {
    case NdisRequestSetInformation:
      r.bytes_read = d.SET_INFORMATION.BytesRead;
      r.bytes_needed = d.SET_INFORMATION.BytesNeeded;
      break;
    case NdisRequestMethod:
      r.bytes_read = d.METHOD_INFORMATION.BytesRead;
      r.bytes_written = d.METHOD_INFORMATION.BytesWritten;
      r.bytes_needed = d.METHOD_INFORMATION.BytesNeeded;
      break;
    default:
      r.bytes_written = d.QUERY_INFORMATION.BytesWritten;
      r.bytes_needed = d.QUERY_INFORMATION.BytesNeeded;
      break;
  }
  r.buffer = call.buffer;
  return r;
}

// Checks first that NDIS would send the request at all, then builds it, publishes it in
// pending_oid_ and calls the driver. A direct answer is checked here. For a pended one OidComplete
// does the checking, and this call waits for it unless `wait` is false, when the caller gets
// NDIS_STATUS_PENDING and can collect the answer through WaitForPendedOid.
OidResult HostAdapter::Issue(NDIS_REQUEST_TYPE type, NDIS_OID oid, const std::vector<uint8_t>& data, ULONG length,
                             NDIS_PORT_NUMBER port, bool wait) {
  if (NDIS_OID_REQUEST* p = pending_oid_.load()) {
    ReportViolation(handle(), "MiniportOidRequest", "a second OID request (0x%08X) while 0x%08X is pending", oid,
                    p->DATA.QUERY_INFORMATION.Oid);
    return {};
  }
  // NDIS sends no request before initialise returns or after halt or shutdown.
  if (const AdapterState s = state();
      s == AdapterState::Halted || s == AdapterState::Initializing || s == AdapterState::ShutDown) {
    ReportViolation(handle(), "MiniportOidRequest", "host: OID 0x%08X not sent in state %s", oid, AdapterStateName(s));
    return {};
  }
  // In a low power state NDIS sends only the power requests; it pauses the adapter before
  // it asks for one.
  if (const NDIS_DEVICE_POWER_STATE p = power_.load();
      p != NdisDeviceStateD0 && oid != kOidPnpSetPower && oid != kOidPnpQueryPower) {
    // The enumeration counts from 1 for D0, hence the subtraction: the value 4 is printed as D3.
    ReportViolation(handle(), "MiniportOidRequest", "host: OID 0x%08X not sent in low power (D%d)", oid,
                    static_cast<int>(p) - 1);
    return {};
  }
  const ULONG to = PowerStateOf(type, oid, data, length);
  // Only the way down needs a paused adapter. A request for D0 passes, as does 0 for requests that
  // set no power state.
  if (to > NdisDeviceStateD0 && to <= NdisDeviceStateD3 && state() != AdapterState::Paused) {
    ReportViolation(handle(), "MiniportOidRequest", "host: OID_PNP_SET_POWER to D%u not sent in state %s", to - 1,
                    AdapterStateName(state()));
    return {};
  }
  // NDIS holds a request while a reset runs and sends it once the reset completed.
  if (reset_pending_.load() && !WaitFor([&] { return !reset_pending_.load(); }, kWaitMs)) {
    ReportViolation(handle(), "MiniportResetEx", "host: OID 0x%08X held, the reset never completed", oid);
    return {};
  }
  auto call = std::make_unique<OidCall>();
  call->buffer = data;
  call->input = data.size();
  // Input and output share one buffer, so it takes the larger size. A method with 8 input bytes
  // and an output length of 20 gets 20 bytes, of which 8-19 are fill; with the sizes swapped it
  // gets 20 bytes and no fill.
  call->buffer.resize(std::max<size_t>(length, data.size()));
  for (size_t i = call->input; i < call->buffer.size(); i++) call->buffer[i] = FillByte(i);
  NDIS_OID_REQUEST& rq = call->request;
  rq.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, sizeof rq};
  rq.RequestType = type;
  rq.PortNumber = port;
  rq.RequestId = call.get();
  // data() of an empty vector need not be null, so a request without a buffer is given a plain
  // null pointer.
  void* buffer = call->buffer.empty() ? nullptr : call->buffer.data();
  if (type == NdisRequestMethod) {
    rq.DATA.METHOD_INFORMATION.Oid = oid;
    rq.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
    rq.DATA.METHOD_INFORMATION.InputBufferLength = static_cast<ULONG>(data.size());
    rq.DATA.METHOD_INFORMATION.OutputBufferLength = static_cast<ULONG>(call->buffer.size());
  } else if (type == NdisRequestSetInformation) {
    rq.DATA.SET_INFORMATION.Oid = oid;
    rq.DATA.SET_INFORMATION.InformationBuffer = buffer;
    rq.DATA.SET_INFORMATION.InformationBufferLength = static_cast<UINT>(call->buffer.size());
  } else {
    rq.DATA.QUERY_INFORMATION.Oid = oid;
    rq.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    rq.DATA.QUERY_INFORMATION.InformationBufferLength = static_cast<UINT>(call->buffer.size());
  }
  // The reference and `rq` stay good after the move below, since moving the unique_ptr leaves the
  // OidCall where it is on the heap.
  OidCall& c = *call;
  {
    // The lock ends before the driver is called: OidComplete takes m_ too, and a driver may
    // complete the request from inside its handler.
    std::lock_guard<std::mutex> g(m_);
    // Nothing is pending: every earlier request was completed. A few stay for a
    // faulty second completion to name.
    if (oid_calls_.size() >= 16) oid_calls_.erase(oid_calls_.begin());
    oid_calls_.push_back(std::move(call));
  }
  // Cleared before the request is published. Otherwise the flag left by the previous request would
  // end the next wait at once, or a quick completion would be wiped out.
  oid_completed_ = false;
  pending_oid_ = &rq;
  // A completion may arrive before the handler returns NDIS_STATUS_PENDING. OidComplete has then
  // already emptied pending_oid_ and set oid_completed_, and the wait below ends immediately.
  const NDIS_STATUS st = AtIrql(PASSIVE_LEVEL, "MiniportOidRequest",
                                [&] { return driver_.handlers_.OidRequestHandler(context_, &rq); });
  if (st != NDIS_STATUS_PENDING) {
    if (oid_completed_.load())
      ReportViolation(handle(), "NdisMOidRequestComplete", "OID 0x%08X completed although its handler returned 0x%08X",
                      oid, static_cast<uint32_t>(st));
    // A direct answer brings no completion call, so the slot is freed here; left set, it would
    // make the next Issue refuse its request.
    pending_oid_ = nullptr;
    CheckOidAnswer(c, st, "MiniportOidRequest");
    return Track(to, ResultOf(c, st, false));
  }
  if (!wait) return ResultOf(c, st, true);
  return Track(to, WaitForPendedOid());
}

// Moves power_ only once the driver has accepted the state, and Issue reads power_ to decide what
// may be sent. After a successful set to D3, only the two power OIDs get through until D0
// succeeds. A result that is still pending settles nothing and is passed on.
OidResult HostAdapter::Track(ULONG to, OidResult result) {
  if (to < NdisDeviceStateD0 || to > NdisDeviceStateD3 || result.status == NDIS_STATUS_PENDING) return result;
  // A miniport does not refuse a power state that NDIS asks for.
  if (result.status != NDIS_STATUS_SUCCESS)
    ReportViolation(handle(), "MiniportOidRequest", "OID_PNP_SET_POWER to D%u failed with 0x%08X", to - 1,
                    static_cast<uint32_t>(result.status));
  else
    power_ = static_cast<NDIS_DEVICE_POWER_STATE>(to);
  return result;
}

// Going down, the adapter is paused before the request, because Issue refuses a low power state to
// an adapter that is not paused. Coming up, the order is reversed: D0 first, then the restart.
OidResult HostAdapter::SetPower(NDIS_DEVICE_POWER_STATE to) {
  std::vector<uint8_t> data(4);
  const ULONG value = to;
  std::memcpy(data.data(), &value, 4);
  if (to != NdisDeviceStateD0) {
    if (state() == AdapterState::Running) {
      Pause();
      // Set only when this call did the pausing, so an adapter its user had already paused stays
      // paused at D0. A second step down, D2 then D3, finds it paused and leaves the flag as it
      // was.
      restart_at_d0_ = true;
    }
    Issue(NdisRequestQueryInformation, kOidPnpQueryPower, data, 4);
    return Issue(NdisRequestSetInformation, kOidPnpSetPower, data, 4);
  }
  OidResult r = Issue(NdisRequestSetInformation, kOidPnpSetPower, data, 4);
  // If D0 fails the flag is kept, so a later successful D0 still restarts the adapter.
  if (r.status == NDIS_STATUS_SUCCESS && restart_at_d0_) {
    restart_at_d0_ = false;
    Restart();
  }
  return r;
}

// Collects the answer of a request that pended, whether it is still outstanding or already
// completed.
OidResult HostAdapter::WaitForPendedOid(uint64_t timeout_ms) {
  NDIS_OID_REQUEST* rq = pending_oid_.load();
  OidCall* call = nullptr;
  {
    std::lock_guard<std::mutex> g(m_);
    // Once completed, the request is no longer in pending_oid_; with `rq` null the newest call is
    // taken, which is the one last issued. If none was ever issued the result is empty.
    for (auto& c : oid_calls_)
      if (&c->request == rq || (!rq && c.get() == oid_calls_.back().get())) call = c.get();
  }
  if (!call) return {};
  if (!WaitFor([&] { return oid_completed_.load(); }, timeout_ms)) {
    ReportViolation(handle(), "MiniportOidRequest", "pended OID 0x%08X not completed in %" PRIu64 " ms",
                    call->request.DATA.QUERY_INFORMATION.Oid, timeout_ms);
    // The request stays in pending_oid_ after a timeout, since the driver may still hold it, and
    // Issue refuses further requests until it is completed.
    return ResultOf(*call, NDIS_STATUS_PENDING, true);
  }
  return ResultOf(*call, pended_status_.load(), true);
}

// Takes completions both for the host's own request and for those that bindings sent through
// RouteRequest. The latter never enter pending_oid_, so a pointer that does not match is offered
// to the sinks until one claims it.
void HostAdapter::OidComplete(NDIS_OID_REQUEST* request, NDIS_STATUS status) {
  {
    std::vector<ProtocolSink*> sinks;
    {
      std::lock_guard<std::mutex> g(sinks_m_);
      // Works on a copy so that sinks_m_ is not held while a sink runs; a sink may then attach or
      // detach.
      sinks = sinks_;
    }
    if (request != pending_oid_.load())
      for (ProtocolSink* sink : sinks)
        if (sink->OidComplete(request, status)) return;
  }
  NDIS_OID_REQUEST* expected = request;
  // The exchange lets exactly one completion win; a second one finds the slot empty and is
  // reported. Null is tested apart because it would match an empty slot.
  if (!request || !pending_oid_.compare_exchange_strong(expected, nullptr)) {
    ReportViolation(handle(), "NdisMOidRequestComplete", "request %p is not pending (completed twice?)", (void*)request);
    return;
  }
  const OidCall* call = nullptr;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& c : oid_calls_)
      if (&c->request == request) call = c.get();
  }
  if (call) CheckOidAnswer(*call, status, "NdisMOidRequestComplete");
  // The status goes in before the flag, because WaitForPendedOid reads it as soon as the flag is
  // true.
  pended_status_ = status;
  oid_completed_ = true;
}

OidResult HostAdapter::Query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port) {
  return Issue(NdisRequestQueryInformation, oid, {}, length, port);
}

OidResult HostAdapter::Set(NDIS_OID oid, const std::vector<uint8_t>& data, NDIS_PORT_NUMBER port) {
  return Issue(NdisRequestSetInformation, oid, data, static_cast<ULONG>(data.size()), port);
}

OidResult HostAdapter::Method(NDIS_OID oid, const std::vector<uint8_t>& input, ULONG output_length,
                              NDIS_PORT_NUMBER port) {
  return Issue(NdisRequestMethod, oid, input, output_length, port);
}

// Builds an 8-byte prefix (inner OID at 0, kind at 4, zeros at 6), then with `envelope` 12 more
// bytes (length at 8, kind at 12, the rest zero), then the data. Kinds 1 and 4 ask for data, so
// theirs is not sent.
OidResult HostAdapter::PrivateMethod(NDIS_OID inner, USHORT kind, const std::vector<uint8_t>& data,
                                     ULONG output_length, bool envelope) {
  const bool query = kind == 1 || kind == 4;
  const size_t header = 8 + (envelope ? 12 : 0);
  std::vector<uint8_t> in(header + (query ? 0 : data.size()), 0);
  std::memcpy(in.data(), &inner, 4);
  std::memcpy(in.data() + 4, &kind, 2);
  if (envelope) {
    const USHORT env_kind = query ? 1 : (kind == 2 || kind == 5) ? 2 : 7;
    // Counts the envelope and what follows it, not the 8-byte prefix. Kind 2 with 10 data bytes
    // gives 22 in a 30-byte input; kind 1 with an output length of 16 gives 28 in a 20-byte input.
    const ULONG total = 12 + static_cast<ULONG>(query ? output_length : data.size());
    std::memcpy(in.data() + 8, &total, 4);
    std::memcpy(in.data() + 12, &env_kind, 2);
  }
  if (!query && !data.empty()) std::memcpy(in.data() + header, data.data(), data.size());
  // The answer is given room for the header as well as the payload: 20 + 16 = 36 bytes in the
  // query case.
  const ULONG out = static_cast<ULONG>(header) + output_length;
  return Issue(NdisRequestMethod, kPrivateMethodOid, in, std::max<ULONG>(out, static_cast<ULONG>(in.size())));
}

// ---- Status ---------------------------------------------------------------------------------

void HostAdapter::Status(const NDIS_STATUS_INDICATION& ind) {
  if (!options_.keep_records) {
    // Benchmarks: nothing is logged or copied, the bindings still see every indication.
    DeliverStatus(ind);
    return;
  }
  StatusRecord r;
  r.code = ind.StatusCode;
  r.name = StatusName(ind.StatusCode);
  r.port = ind.PortNumber;
  if (ind.StatusBuffer && ind.StatusBufferSize) {
    auto* b = static_cast<const uint8_t*>(ind.StatusBuffer);
    r.buffer.assign(b, b + ind.StatusBufferSize);
  }
  // A private record starts with a 2-byte code and a 2-byte data length, so a 12-byte buffer must
  // say 8. A mismatch is reported but the record is still logged. Under 4 bytes there is no code
  // to read, and private_code stays unset.
  if (ind.StatusCode == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION && r.buffer.size() >= 4) {
    uint16_t code, length;
    std::memcpy(&code, r.buffer.data(), 2);
    std::memcpy(&length, r.buffer.data() + 2, 2);
    r.private_code = code;
    if (length + 4u != r.buffer.size())
      ReportViolation(handle(), "NdisMIndicateStatusEx", "private record says %u data bytes in a %zu-byte buffer",
                      length, r.buffer.size());
  }
  {
    // Logged before delivery, so a sink finds the indication already in the log, and unlocked
    // before delivery, so that it can call status_log().
    std::lock_guard<std::mutex> g(m_);
    status_log_.push_back(std::move(r));
  }
  DeliverStatus(ind);
}

namespace {
// The deliveries this thread is inside of: a detach from a handler must not wait for itself.
struct Delivery {
  const HostAdapter* adapter;
  const ProtocolSink* sink;
};
// Used as a stack, since a handler may cause another indication on the same thread.
thread_local std::vector<Delivery> t_deliveries;
}  // namespace

// Calls each sink without holding sinks_m_. A sink attached meanwhile is not in the copy and sees
// the next indication; one detached meanwhile, perhaps by an earlier sink's handler, is skipped.
void HostAdapter::DeliverStatus(const NDIS_STATUS_INDICATION& ind) {
  std::vector<ProtocolSink*> sinks;
  {
    std::lock_guard<std::mutex> g(sinks_m_);
    sinks = sinks_;
  }
  for (ProtocolSink* sink : sinks) {
    {
      // Still attached and counted under one hold, so that a detach either sees the count
      // or keeps the delivery from starting.
      std::lock_guard<std::mutex> g(sinks_m_);
      if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) continue;
      delivering_[sink]++;
    }
    t_deliveries.push_back({this, sink});
    sink->Status(ind);
    t_deliveries.pop_back();
    std::lock_guard<std::mutex> g(sinks_m_);
    // The entry goes at zero, so delivering_ holds only sinks with a delivery under way, and a
    // missing entry reads as 0 in DetachProtocol.
    if (--delivering_[sink] == 0) delivering_.erase(sink);
    sinks_cv_.notify_all();
  }
}

// Only the pointer is kept, so the sink must stay alive until DetachProtocol has returned.
void HostAdapter::AttachProtocol(ProtocolSink* sink) {
  std::lock_guard<std::mutex> g(sinks_m_);
  sinks_.push_back(sink);
}

void HostAdapter::DetachProtocol(ProtocolSink* sink) {
  int own = 0;
  for (const Delivery& d : t_deliveries)
    if (d.adapter == this && d.sink == sink) own++;
  std::unique_lock<std::mutex> g(sinks_m_);
  // Removed before waiting: no new delivery can start, and the count can only fall.
  std::erase(sinks_, sink);
  // Waits for deliveries to the sink on other threads; those this thread is inside of go on.
  sinks_cv_.wait(g, [&] {
    auto it = delivering_.find(sink);
    // Called from the sink's own handler, the count is 1 and `own` is 1, so there is no wait. With
    // another thread inside as well the count is 2, and the wait lasts until that thread leaves.
    return (it == delivering_.end() ? 0 : it->second) <= own;
  });
}

// Hands a binding's request straight to the driver, outside the one-at-a-time rule of Issue and
// without its answer checks.
NDIS_STATUS HostAdapter::RouteRequest(NDIS_OID_REQUEST* request) {
  const AdapterState st = state();
  if (st != AdapterState::Running && st != AdapterState::Paused && st != AdapterState::Pausing &&
      st != AdapterState::Restarting) {
    ReportViolation(handle(), "NdisOidRequest", "request to an adapter that is %s", AdapterStateName(st));
    return NDIS_STATUS_CLOSING;
  }
  // The caller's own IRQL is passed on, so AtIrql raises nothing here; it still checks that the
  // handler returns at the same IRQL with the same spin locks held.
  const KIRQL irql = sched::CurrentIrql();
  return AtIrql(irql, "MiniportOidRequest", [&] { return driver_.handlers_.OidRequestHandler(context_, request); });
}

std::vector<StatusRecord> HostAdapter::status_log() const {
  std::lock_guard<std::mutex> g(m_);
  return status_log_;
}

// Positions taken in the log earlier, such as a `from` for DecodeSecurityIndications, no longer
// apply after this.
void HostAdapter::ForgetStatusLog() {
  std::lock_guard<std::mutex> g(m_);
  status_log_.clear();
}

}  // namespace platform::ndis::host
