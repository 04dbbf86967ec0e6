// The simulated WiMAX adapter's miniport. It is its own small NDIS 6 miniport, written
// from the NDIS contract and the pass-through wrapper's layout; it shares no code with
// the protocol driver that talks to it.
#include "sim/wimax/wimax_adapter.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace sim::wimax {

namespace {

// This is only the advertised list. OidRequest answers whatever has a row, listed or not.
constexpr NDIS_OID kSupportedOids[] = {0x00010101u, 0x00010202u, kPrivateOid};

// Offsets in the 40-byte wrapper of a private query (sent down as a set).
constexpr size_t kWrapSize = 0, kWrapOid = 4, kWrapMagic = 8, kWrapLength = 12, kWrapCountPtr = 16, kWrapSum = 24,
                 kWrapDataPtr = 32;

// Copied bytewise because a field or a caller's buffer need not be aligned.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t U64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

// The state of one adapter, owned jointly by the test's WimaxModel, the miniport's Context, the
// registry and queued work, so a DPC that runs late still finds it. `m` guards the rows, the
// request log and the queues. Where both locks are needed, `delivery` is taken before `m`; the
// reverse order could deadlock.
struct WimaxModel::Impl {
  std::mutex m;
  // Keyed by OID, except `private_rows`, which is keyed by the inner code at the start of the
  // private data.
  std::map<NDIS_OID, OidAnswer> query, set, private_rows;
  std::map<std::pair<NDIS_OID, ULONG>, OidAnswer> method;
  std::optional<OidAnswer> private_default;
  std::vector<ReceivedRequest> received;
  // Falls only after the answer is written, so it can briefly exceed the size of `pended`.
  size_t pending = 0;
  uint64_t indications = 0;
  NDIS_HANDLE adapter = nullptr;  // the miniport adapter handle, once initialised
  platform::ndis::host::HostAdapter* host = nullptr;
  bool running = false;  // initialised and not halted
  // Work ids of raised indications, kept so that a halt can cancel them. An id stays after its
  // work has run.
  std::vector<uint64_t> scheduled;
  // Pended requests not yet completed: a halt completes them as aborted.
  struct PendedRequest {
    // Belongs to the sender again once completed, so it must not be touched after that.
    NDIS_OID_REQUEST* request;
    uint64_t work = 0;
  };
  std::vector<std::shared_ptr<PendedRequest>> pended;
  // Indications waiting for their time, in the order they were raised; delivered one at
  // a time, in that order, whichever processor's DPC gets there first.
  struct Pending {
    sched::Ticks due;
    NDIS_OBJECT_HEADER header;
    NDIS_STATUS code;
    std::vector<uint8_t> data;
    // `null_buffer` sends a null pointer while the size still tells the data's length; `raw`
    // bypasses NDIS.
    bool null_buffer, raw;
    NDIS_PORT_NUMBER port;
  };
  std::deque<Pending> raised;
  std::mutex delivery;

  // Answers `r` now; the status. Runs with `m` not held.
  NDIS_STATUS Answer(NDIS_OID_REQUEST* r, const OidAnswer& a, ReceivedRequest* rec);
  NDIS_STATUS Private(NDIS_OID_REQUEST* r, ReceivedRequest* rec, OidAnswer* row, bool* found);
};

namespace {

std::mutex g_models_m;
// Lets the host adapter and the miniport's Initialize, which share only the handle, reach the same
// model.
std::map<NDIS_HANDLE, std::shared_ptr<WimaxModel::Impl>> g_models;
NDIS_HANDLE g_driver_handle = nullptr;

// Finds or creates under one lock, so two callers with the same handle cannot end up with
// different models.
std::shared_ptr<WimaxModel::Impl> ModelFor(NDIS_HANDLE adapter) {
  std::lock_guard<std::mutex> g(g_models_m);
  auto it = g_models.find(adapter);
  if (it != g_models.end()) return it->second;
  auto impl = std::make_shared<WimaxModel::Impl>();
  g_models[adapter] = impl;
  return impl;
}

// The miniport's context per adapter: allocated in Initialize, handed to NDIS, deleted in Halt.
// The model outlives it through the shared pointer.
struct Context {
  std::shared_ptr<WimaxModel::Impl> model;
};

}  // namespace

// Checks the wrapper, copies the inner request into `rec` and looks up its row. Success means only
// that the wrapper holds; without a matching or default row `*found` stays false and the caller
// refuses the request. Takes `m` itself, so it must be called without it.
NDIS_STATUS WimaxModel::Impl::Private(NDIS_OID_REQUEST* r, ReceivedRequest* rec, OidAnswer* row, bool* found) {
  auto& s = r->DATA.SET_INFORMATION;
  const auto* w = static_cast<const uint8_t*>(s.InformationBuffer);
  // The buffer length is tested before any field is read.
  if (!w || s.InformationBufferLength < kWrapperSize || U32(w + kWrapSize) != kWrapperSize) {
    s.BytesNeeded = kWrapperSize;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (U32(w + kWrapOid) != kPrivateOid || U32(w + kWrapMagic) != kWrapperMagic) return NDIS_STATUS_INVALID_DATA;
  const uint32_t length = U32(w + kWrapLength);
  // Has to come before the copy below, which reads `length` bytes through the caller's pointer.
  if (length > kMaxPrivateLength) return NDIS_STATUS_INVALID_DATA;
  const uint64_t count_ptr = U64(w + kWrapCountPtr), data_ptr = U64(w + kWrapDataPtr);
  // Wraps modulo 2^32. Length 8 with pointers 0x100000010 and 0x100000020 gives 40 + 8 + 16 + 1 +
  // 32 + 1 = 98.
  const uint32_t sum = static_cast<uint32_t>(kWrapperSize + length + static_cast<uint32_t>(count_ptr) +
                                             static_cast<uint32_t>(count_ptr >> 32) + static_cast<uint32_t>(data_ptr) +
                                             static_cast<uint32_t>(data_ptr >> 32));
  // A null pointer is refused even when the sum agrees.
  if (U32(w + kWrapSum) != sum || count_ptr == 0 || data_ptr == 0) return NDIS_STATUS_INVALID_DATA;
  auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(data_ptr));
  // Copied now because the answer is written over the same area.
  rec->private_request.assign(data, data + length);
  // Data shorter than four bytes has no full code and is looked up as 0.
  const uint32_t inner = length >= 4 ? U32(data) : 0;
  std::lock_guard<std::mutex> g(m);
  auto it = private_rows.find(inner);
  if (it != private_rows.end()) {
    *row = it->second;
    *found = true;
  } else if (private_default) {
    *row = *private_default;
    *found = true;
  }
  return NDIS_STATUS_SUCCESS;
}

// Writes the row's bytes and counts into the request and returns the status to complete it with.
// It serves both the immediate path and the DPC of a pended request, so the request's buffers must
// stay valid until completion.
NDIS_STATUS WimaxModel::Impl::Answer(NDIS_OID_REQUEST* r, const OidAnswer& a, ReceivedRequest* rec) {
  switch (r->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics: {
      auto& q = r->DATA.QUERY_INFORMATION;
      // What fits is copied even when the buffer is too short: a 6-byte row into 4 bytes writes 4
      // and reports 6 needed.
      const size_t n = std::min<size_t>(q.InformationBufferLength, a.data.size());
      if (n) std::memcpy(q.InformationBuffer, a.data.data(), n);
      q.BytesWritten = static_cast<UINT>(n);
      // A row that carries a failure keeps its own status; only a success turns into too short.
      if (a.data.size() > q.InformationBufferLength && a.status == NDIS_STATUS_SUCCESS) {
        q.BytesNeeded = static_cast<UINT>(a.data.size());
        return NDIS_STATUS_BUFFER_TOO_SHORT;
      }
      return a.status;
    }
    case NdisRequestSetInformation: {
      auto& s = r->DATA.SET_INFORMATION;
      // The wrapper passed its checks in Private, so its pointers are read again here without
      // repeating them.
      if (s.Oid == kPrivateOid && rec->wrapper_status == NDIS_STATUS_SUCCESS) {
        const auto* w = static_cast<const uint8_t*>(s.InformationBuffer);
        const uint32_t length = U32(w + kWrapLength);
        auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(U64(w + kWrapDataPtr)));
        auto* count = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(U64(w + kWrapCountPtr)));
        // A row longer than the area is cut without an error; the count tells the caller how much
        // was written.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, a.data.size()));
        if (n) std::memcpy(data, a.data.data(), n);
        std::memcpy(count, &n, 4);
        // As a set, the request has consumed just the wrapper; the answer's size travels through
        // the count pointer.
        s.BytesRead = kWrapperSize;
        return a.status;
      }
      // ~0u stands for the whole buffer. Other values are capped at its length, so a row can claim
      // 3 of 5 bytes but not 8 of 5.
      s.BytesRead = a.bytes_read == ~0u ? s.InformationBufferLength : std::min(a.bytes_read, s.InformationBufferLength);
      return a.status;
    }
    case NdisRequestMethod: {
      // This `m` hides the mutex of the same name. Input and output share one buffer, so the copy
      // below destroys the input.
      auto& m = r->DATA.METHOD_INFORMATION;
      const size_t n = std::min<size_t>(m.OutputBufferLength, a.data.size());
      if (n) std::memcpy(m.InformationBuffer, a.data.data(), n);
      m.BytesWritten = static_cast<UINT>(n);
      m.BytesRead = a.bytes_read == ~0u ? m.InputBufferLength : std::min<ULONG>(a.bytes_read, m.InputBufferLength);
      if (a.data.size() > m.OutputBufferLength && a.status == NDIS_STATUS_SUCCESS) {
        m.BytesNeeded = static_cast<UINT>(a.data.size());
        return NDIS_STATUS_BUFFER_TOO_SHORT;
      }
      return a.status;
    }
  }
  return NDIS_STATUS_NOT_SUPPORTED;
}

namespace {

// Records the request, finds its row, then answers at once or pends. The row is copied out under
// the lock, so the answer does not depend on the tables staying unchanged.
NDIS_STATUS OidRequest(NDIS_HANDLE context, NDIS_OID_REQUEST* r) {
  auto& model = *static_cast<Context*>(context)->model;
  ReceivedRequest rec{};
  rec.type = r->RequestType;
  rec.port = r->PortNumber;
  rec.request_id = r->RequestId;
  OidAnswer row;
  bool found = false;
  switch (r->RequestType) {
    case NdisRequestSetInformation: {
      auto& s = r->DATA.SET_INFORMATION;
      rec.oid = s.Oid;
      rec.buffer_length = s.InformationBufferLength;
      if (s.InformationBuffer && s.InformationBufferLength) {
        auto* b = static_cast<const uint8_t*>(s.InformationBuffer);
        rec.input.assign(b, b + s.InformationBufferLength);
      }
      if (s.Oid == kPrivateOid) {
        rec.wrapper_status = model.Private(r, &rec, &row, &found);
        // A refused wrapper is logged with its status and fails at once; no row, not even the
        // default, applies.
        if (rec.wrapper_status != NDIS_STATUS_SUCCESS) {
          std::lock_guard<std::mutex> g(model.m);
          model.received.push_back(rec);
          return rec.wrapper_status;
        }
      } else {
        std::lock_guard<std::mutex> g(model.m);
        auto it = model.set.find(s.Oid);
        if ((found = it != model.set.end())) row = it->second;
      }
      break;
    }
    case NdisRequestMethod: {
      auto& m = r->DATA.METHOD_INFORMATION;
      rec.oid = m.Oid;
      rec.method_id = m.MethodId;
      rec.buffer_length = m.InputBufferLength;
      rec.output_length = m.OutputBufferLength;
      if (m.InformationBuffer && m.InputBufferLength) {
        auto* b = static_cast<const uint8_t*>(m.InformationBuffer);
        // Taken before the answer, which goes into the same buffer.
        rec.input.assign(b, b + m.InputBufferLength);
      }
      std::lock_guard<std::mutex> g(model.m);
      auto it = model.method.find({m.Oid, m.MethodId});
      if ((found = it != model.method.end())) row = it->second;
      break;
    }
    // Statistics queries share the query rows and the same union member.
    default: {
      auto& q = r->DATA.QUERY_INFORMATION;
      rec.oid = q.Oid;
      rec.buffer_length = q.InformationBufferLength;
      std::lock_guard<std::mutex> g(model.m);
      auto it = model.query.find(q.Oid);
      if ((found = it != model.query.end())) row = it->second;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> g(model.m);
    // Logged before the row is considered, so requests without one appear too, and a pended
    // request is visible while it waits.
    model.received.push_back(rec);
  }
  if (!found) return NDIS_STATUS_NOT_SUPPORTED;
  // Answered within this call, with `m` released as Answer requires.
  if (row.delay_ms == 0) return model.Answer(r, row, &rec);
  // Pended: the answer is written when the request completes, from a DPC.
  std::shared_ptr<WimaxModel::Impl> keep = static_cast<Context*>(context)->model;
  auto p = std::make_shared<WimaxModel::Impl::PendedRequest>();
  p->request = r;
  // Held until the work id is stored. Neither a halt nor the DPC can take the entry off the list
  // before that, so a halt always has an id to cancel.
  std::lock_guard<std::mutex> g(model.m);
  model.pending++;
  model.pended.push_back(p);
  // The DPC works on copies of the row and the record, so changing the tables meanwhile does not
  // alter this answer. `keep` holds the model alive even if the adapter is gone.
  p->work = sched::QueueWorkAt(
      sched::Now() + static_cast<sched::Ticks>(row.delay_ms) * sched::kTicksPerMs, DISPATCH_LEVEL,
      [keep, p, r, row, rec]() mutable {
        NDIS_HANDLE adapter;
        {
          // Whoever takes the request off the list completes it: this answer or a halt.
          std::lock_guard<std::mutex> g2(keep->m);
          auto it = std::find(keep->pended.begin(), keep->pended.end(), p);
          // A halt has already completed the request, so `r` may no longer exist and must not be
          // touched.
          if (it == keep->pended.end()) return;
          keep->pended.erase(it);
          adapter = keep->adapter;
        }
        const NDIS_STATUS st = keep->Answer(r, row, &rec);
        {
          std::lock_guard<std::mutex> g2(keep->m);
          // Lowered before completion, so a sender woken by it already sees the request gone from
          // the count.
          keep->pending--;
        }
        // Called without a lock, since the completion may lead straight to the next request, which
        // needs `m`.
        NdisMOidRequestComplete(adapter, r, st);
      });
  return NDIS_STATUS_PENDING;
}

// Delivers every raised indication that is due, oldest first.
void Deliver(const std::shared_ptr<WimaxModel::Impl>& model) {
  // Held from taking an indication off the queue until it has been handed over. Otherwise two
  // processors could each take one and deliver them in the wrong order.
  std::lock_guard<std::mutex> order(model->delivery);
  for (;;) {
    WimaxModel::Impl::Pending p;
    NDIS_HANDLE adapter;
    platform::ndis::host::HostAdapter* host;
    {
      std::lock_guard<std::mutex> g(model->m);
      // The queue is in due order, so a front entry that is not due ends the search. After a halt
      // nothing more goes out, even if entries remain.
      if (!model->running || model->raised.empty() || model->raised.front().due > sched::Now()) return;
      p = std::move(model->raised.front());
      model->raised.pop_front();
      adapter = model->adapter;
      host = model->host;
      model->indications++;
    }
    NDIS_STATUS_INDICATION ind{};
    ind.Header = p.header;
    ind.SourceHandle = adapter;
    ind.PortNumber = p.port;
    ind.StatusCode = p.code;
    // The size below is kept even when the pointer is null, which lets a raw indication carry a
    // null buffer with a nonzero length.
    ind.StatusBuffer = p.null_buffer || p.data.empty() ? nullptr : p.data.data();
    ind.StatusBufferSize = static_cast<ULONG>(p.data.size());
    // A malformed record goes past NDIS's own check, straight to the bindings.
    if (p.raw && host)
      host->Status(ind);
    else
      NdisMIndicateStatusEx(adapter, &ind);
  }
}

// Queues one indication and a DPC for its time. It does not check that the adapter runs; Deliver
// does, and leaves the entry queued if it does not.
void Raise(const std::shared_ptr<WimaxModel::Impl>& model, NDIS_OBJECT_HEADER header, NDIS_STATUS code,
           std::vector<uint8_t> data, bool null_buffer, bool raw, NDIS_PORT_NUMBER port, uint64_t delay_ms) {
  const sched::Ticks due = sched::Now() + static_cast<sched::Ticks>(delay_ms) * sched::kTicksPerMs;
  std::lock_guard<std::mutex> g(model->m);
  // Kept in due order; equal times keep the order they were raised in.
  auto at = model->raised.end();
  while (at != model->raised.begin() && std::prev(at)->due > due) --at;
  // With one entry due at 5 ms, a new one due now goes in front of it, while another due at 5 ms
  // goes behind.
  model->raised.insert(at, {due, header, code, std::move(data), null_buffer, raw, port});
  // Each indication queues its own Deliver. One call may empty several entries, and the later
  // calls then find nothing due.
  model->scheduled.push_back(sched::QueueWorkAt(due, DISPATCH_LEVEL, [model] { Deliver(model); }));
}

// Sets the registration attributes first, as NDIS requires, then the general ones. The adapter is
// marked as running only when both were accepted.
NDIS_STATUS Initialize(NDIS_HANDLE handle, NDIS_HANDLE, NDIS_MINIPORT_INIT_PARAMETERS*) {
  auto* c = new Context{ModelFor(handle)};
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES a;
  NdisZeroMemory(&a, sizeof a);
  a.RegistrationAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                                     NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                                     sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
  a.RegistrationAttributes.MiniportAdapterContext = c;
  a.RegistrationAttributes.CheckForHangTimeInSeconds = 0;
  a.RegistrationAttributes.InterfaceType = NdisInterfaceInternal;
  NDIS_STATUS st = NdisMSetMiniportAttributes(handle, &a);
  if (st == NDIS_STATUS_SUCCESS) {
    // The attributes are a union, so the registration fields are wiped before the general ones are
    // filled in.
    NdisZeroMemory(&a, sizeof a);
    auto& g = a.GeneralAttributes;
    g.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1, sizeof g};
    g.MediaType = NdisMedium802_3;
    g.PhysicalMediumType = NdisPhysicalMediumWiMax;
    g.MtuSize = 1400;
    g.LookaheadSize = 1400;
    g.MaxXmitLinkSpeed = g.MaxRcvLinkSpeed = 40'000'000;
    g.MediaConnectState = 2;  // disconnected until the network is entered
    g.MediaDuplexState = 2;
    g.MacAddressLength = 6;
    // The address is 40:41:42:43:44:45, the same for every adapter of this driver.
    for (int i = 0; i < 6; i++) g.PermanentMacAddress[i] = g.CurrentMacAddress[i] = static_cast<UCHAR>(0x40 + i);
    g.IfType = 237;  // IEEE 802.16 WMAN
    g.IfConnectorPresent = TRUE;
    g.SupportedOidList = const_cast<NDIS_OID*>(kSupportedOids);
    g.SupportedOidListLength = sizeof kSupportedOids;
    st = NdisMSetMiniportAttributes(handle, &a);
  }
  // NDIS does not call the halt handler after a failed initialise, so the context is freed here.
  if (st != NDIS_STATUS_SUCCESS) {
    delete c;
    return st;
  }
  std::lock_guard<std::mutex> g(c->model->m);
  c->model->adapter = handle;
  // From here on Deliver lets indications through.
  c->model->running = true;
  return NDIS_STATUS_SUCCESS;
}

// Stops the indications, aborts the pended requests and frees the context, in that order.
void Halt(NDIS_HANDLE context, NDIS_HALT_ACTION) {
  auto* c = static_cast<Context*>(context);
  std::vector<uint64_t> work;
  std::vector<std::shared_ptr<WimaxModel::Impl::PendedRequest>> pended;
  NDIS_HANDLE adapter;
  {
    std::lock_guard<std::mutex> g(c->model->m);
    // The flag and both lists change in one step under the lock. A DPC that fires afterwards finds
    // its request missing or the adapter stopped, and does nothing.
    c->model->running = false;
    work.swap(c->model->scheduled);
    pended.swap(c->model->pended);
    adapter = c->model->adapter;
  }
  for (uint64_t id : work) sched::CancelWork(id);
  // Requests still pended are completed, not dropped: their senders wait for them.
  for (auto& p : pended) {
    // If the work has already started, it no longer finds the request in the list and leaves the
    // completion to this loop.
    sched::CancelWork(p->work);
    {
      std::lock_guard<std::mutex> g(c->model->m);
      c->model->pending--;
    }
    NdisMOidRequestComplete(adapter, p->request, NDIS_STATUS_REQUEST_ABORTED);
  }
  // Only the context goes. The model stays, so a test can still read its log and counters after
  // the halt.
  delete c;
}

void Unload(PDRIVER_OBJECT) { NdisMDeregisterMiniportDriver(g_driver_handle); }
// Succeeding at once is possible because Send completes its lists before it returns, so no send is
// outstanding. Indications are not held back by a pause, only by a halt.
NDIS_STATUS Pause(NDIS_HANDLE, NDIS_MINIPORT_PAUSE_PARAMETERS*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Restart(NDIS_HANDLE, NDIS_MINIPORT_RESTART_PARAMETERS*) { return NDIS_STATUS_SUCCESS; }
void Send(NDIS_HANDLE context, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER, ULONG flags) {
  // Nothing leaves an adapter with no network entered.
  for (NET_BUFFER_LIST* n = chain; n; n = n->Next) NET_BUFFER_LIST_STATUS(n) = NDIS_STATUS_MEDIA_DISCONNECT;
  // Tells NDIS that the completion runs at the same raised level the send came in at.
  const ULONG complete = (flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
  NdisMSendNetBufferListsComplete(static_cast<Context*>(context)->model->adapter, chain, complete);
}
// Nothing to take back, as this miniport does not indicate receives.
void ReturnLists(NDIS_HANDLE, NET_BUFFER_LIST*, ULONG) {}
void CancelSend(NDIS_HANDLE, PVOID) {}
BOOLEAN CheckForHang(NDIS_HANDLE) { return FALSE; }
NDIS_STATUS Reset(NDIS_HANDLE, BOOLEAN* addressing_reset) {
  *addressing_reset = FALSE;
  return NDIS_STATUS_SUCCESS;
}
void DevicePnP(NDIS_HANDLE, NET_DEVICE_PNP_EVENT*) {}
void Shutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
// A pended request is not cut short by a cancel; it ends with its delay or with a halt.
void CancelOid(NDIS_HANDLE, PVOID) {}

}  // namespace

// Registers the handlers with NDIS; the handle it gets back is what Unload later deregisters.
NTSTATUS WimaxMiniportEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS ch;
  NdisZeroMemory(&ch, sizeof ch);
  ch.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
               NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1};
  ch.MajorNdisVersion = NDIS_MINIPORT_MAJOR_VERSION;
  ch.MinorNdisVersion = NDIS_MINIPORT_MINOR_VERSION;
  ch.MajorDriverVersion = 1;
  ch.InitializeHandlerEx = Initialize;
  ch.HaltHandlerEx = Halt;
  ch.UnloadHandler = Unload;
  ch.PauseHandler = Pause;
  ch.RestartHandler = Restart;
  ch.OidRequestHandler = OidRequest;
  ch.SendNetBufferListsHandler = Send;
  ch.ReturnNetBufferListsHandler = ReturnLists;
  ch.CancelSendHandler = CancelSend;
  ch.CheckForHangHandlerEx = CheckForHang;
  ch.ResetHandlerEx = Reset;
  ch.DevicePnPEventNotifyHandler = DevicePnP;
  ch.ShutdownHandlerEx = Shutdown;
  ch.CancelOidRequestHandler = CancelOid;
  const NDIS_STATUS st = NdisMRegisterMiniportDriver(driver, registry_path, nullptr, &ch, &g_driver_handle);
  // Each NDIS failure becomes the one general NTSTATUS failure, so the cause does not reach the
  // caller.
  return st == NDIS_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- WimaxModel --------------------------------------------------------------------------

void WimaxModel::SetQuery(NDIS_OID oid, const OidAnswer& a) {
  std::lock_guard<std::mutex> g(impl->m);
  impl->query[oid] = a;
}
void WimaxModel::SetSet(NDIS_OID oid, const OidAnswer& a) {
  std::lock_guard<std::mutex> g(impl->m);
  impl->set[oid] = a;
}
void WimaxModel::SetMethod(NDIS_OID oid, ULONG method_id, const OidAnswer& a) {
  std::lock_guard<std::mutex> g(impl->m);
  impl->method[{oid, method_id}] = a;
}
// `inner_code` is compared with the first four bytes of the private data, read as a little-endian
// number.
void WimaxModel::SetPrivate(uint32_t inner_code, const OidAnswer& a) {
  std::lock_guard<std::mutex> g(impl->m);
  impl->private_rows[inner_code] = a;
}
// Used when no private row matches. Without it such a request is answered as not supported.
void WimaxModel::SetPrivateDefault(const OidAnswer& a) {
  std::lock_guard<std::mutex> g(impl->m);
  impl->private_default = a;
}
// Drops the rows only; the request log, pended requests and raised indications stay as they are.
void WimaxModel::Clear() {
  std::lock_guard<std::mutex> g(impl->m);
  impl->query.clear();
  impl->set.clear();
  impl->method.clear();
  impl->private_rows.clear();
  impl->private_default.reset();
}
std::vector<ReceivedRequest> WimaxModel::requests() const {
  std::lock_guard<std::mutex> g(impl->m);
  return impl->received;
}
size_t WimaxModel::pending_requests() const {
  std::lock_guard<std::mutex> g(impl->m);
  return impl->pending;
}
// Builds a well-formed header and goes through NDIS's own indication call.
void WimaxModel::Indicate(NDIS_STATUS code, const std::vector<uint8_t>& data, uint64_t delay_ms, NDIS_PORT_NUMBER port) {
  Raise(impl, {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1, NDIS_SIZEOF_STATUS_INDICATION_REVISION_1},
        code, data, false, false, port, delay_ms);
}
// Header and buffer pointer are the caller's choice, so malformed records can reach the bindings.
// The port is always 0.
void WimaxModel::IndicateRaw(NDIS_OBJECT_HEADER header, NDIS_STATUS code, const std::vector<uint8_t>& data,
                             bool null_buffer, uint64_t delay_ms) {
  Raise(impl, header, code, data, null_buffer, true, 0, delay_ms);
}
// Counts indications handed over, not those still waiting for their time.
uint64_t WimaxModel::indications() const {
  std::lock_guard<std::mutex> g(impl->m);
  return impl->indications;
}

// ---- WimaxHostAdapter -----------------------------------------------------------------------

namespace {
// No device sits under the adapter: its bus slot answers nothing.
struct NullDevice : platform::ndis::BusDevice {
  ULONG ConfigRead(ULONG, void*, ULONG) override { return 0; }
  ULONG ConfigWrite(ULONG, const void*, ULONG) override { return 0; }
  ULONG RegisterRead(ULONG) override { return 0; }
  void RegisterWrite(ULONG, ULONG) override {}
  uint64_t WindowBase() const override { return 0; }
  ULONG WindowLength() const override { return 0; }
  bool LineAsserted() override { return false; }
  void SetMessageSignalled(bool) override {}
};
}  // namespace

WimaxHostAdapter::WimaxHostAdapter(platform::ndis::host::Driver& driver,
                                   const platform::ndis::host::AdapterOptions& options)
    : HostAdapter(driver, WithoutHangCheck(options), [](uint64_t) { return std::make_shared<NullDevice>(); }) {
  // This creates the model before the miniport initialises, so a test can set rows first;
  // Initialize then finds the same one by the handle.
  model_.impl = ModelFor(handle());
  model_.impl->host = this;
}

WimaxHostAdapter::~WimaxHostAdapter() {
  // Halts while the model still knows its host, unless the test has done so already.
  if (state() != platform::ndis::host::AdapterState::Halted) Halt();
  std::lock_guard<std::mutex> g(g_models_m);
  // A later adapter that is given the same handle value must start with a fresh model.
  g_models.erase(handle());
  model_.impl->host = nullptr;
}

// Works on its own copy, so the caller's options keep their setting.
platform::ndis::host::AdapterOptions WimaxHostAdapter::WithoutHangCheck(platform::ndis::host::AdapterOptions o) {
  o.check_for_hang = false;
  return o;
}

}  // namespace sim::wimax
