// The host's data path: the lists it sends and their completion, the lists the miniport
// indicates and their return.
#include <algorithm>
#include <cstring>

#include "platform/ndis/host/host_internal.h"
#include "platform/ndis/host_meter.h"

namespace platform::ndis::host {
namespace {

// Copies out the frame bytes a net buffer describes by walking its MDLs from CurrentMdl. The
// result can be shorter than DataLength when the chain runs out first, and it is empty for a null
// net buffer.
std::vector<uint8_t> DataOf(NET_BUFFER* nb) {
  std::vector<uint8_t> out;
  if (!nb) return out;
  ULONG skip = nb->CurrentMdlOffset, left = nb->DataLength;
  for (MDL* m = nb->CurrentMdl; m && left; m = m->Next) {
    auto* va = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(m, 0));
    if (!va || skip >= m->ByteCount) {
      // An offset that covers a whole MDL is carried into the next one: 20 bytes to skip over a
      // 14-byte MDL leaves 6.
      skip -= std::min(skip, m->ByteCount);
      continue;
    }
    const ULONG n = std::min(m->ByteCount - skip, left);
    out.insert(out.end(), va + skip, va + skip + n);
    left -= n;
    skip = 0;
  }
  return out;
}

}  // namespace

// ---- Sends ----------------------------------------------------------------------------------

void HostAdapter::Send(const SendSpec& spec) {
  HostScope scope;
  NET_BUFFER_LIST* first = nullptr;
  NET_BUFFER_LIST** link = &first;
  // Read once, so every list of the chain is later judged by the same state even if the adapter's
  // state changes while the chain is built.
  const AdapterState at_send = state();
  const bool running = at_send == AdapterState::Running;
  const bool paused = at_send == AdapterState::Paused || at_send == AdapterState::Pausing;
  // The larger count wins and the frames repeat in turn: lists = 5 with two frames sends frames 0,
  // 1, 0, 1, 0.
  const unsigned lists = std::max({1u, spec.lists, static_cast<unsigned>(spec.frames.size())});
  for (unsigned i = 0; i < lists; i++) {
    auto* s = new SentList;
    const std::vector<uint8_t>& frame = spec.frames.empty() ? spec.frame : spec.frames[i % spec.frames.size()];
    // No piece is empty unless the frame is: a 2-byte frame asked for in 3 pieces gets 2. An empty
    // frame still gets one piece, so there is a first MDL to build the list on.
    const unsigned pieces = std::max(1u, std::min<unsigned>(spec.pieces, static_cast<unsigned>(frame.size())));
    const size_t each = frame.size() / pieces;
    for (unsigned p = 0; p < pieces; p++) {
      // The last piece takes the remainder: 10 bytes in 3 pieces become 3, 3 and 4.
      const size_t from = p * each, to = p + 1 == pieces ? frame.size() : from + each;
      s->pieces.emplace_back(frame.begin() + from, frame.begin() + to);
    }
    for (auto& piece : s->pieces) {
      // An empty vector may have a null data(); reserving a byte first gives the MDL a real
      // address. The MDL points into this storage, so the piece must not grow afterwards.
      piece.reserve(1);
      MDL* m = NdisAllocateMdl(host_owner_, piece.data(), static_cast<UINT>(piece.size()));
      if (!s->mdls.empty()) s->mdls.back()->Next = m;
      s->mdls.push_back(m);
    }
    s->nbl = NdisAllocateNetBufferAndNetBufferList(send_pool_, 0, 0, s->mdls.front(), 0, frame.size());
    if (!s->nbl) sched::Fatal("host: no memory for a send");
    s->resend_left = spec.resend;
    s->port = spec.port;
    s->sent_running = running;
    s->sent_paused = paused;
    s->nbl->SourceHandle = host_owner_;
    if (spec.send_context) {
      s->context.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_SEND_CONTEXT_REVISION_1, sizeof s->context};
      // The slot holds a pointer, so the context lives in the SentList, which outlasts the list's
      // time with the miniport.
      NET_BUFFER_LIST_INFO(s->nbl, MediaSpecificInformation) = &s->context;
    }
    if (spec.vlan || spec.wmm) {
      NDIS_NET_BUFFER_LIST_8021Q_INFO q{};
      if (spec.vlan) {
        q.TagHeader.VlanId = *spec.vlan;
        q.TagHeader.UserPriority = spec.priority;
      }
      q.WLanTagHeader.WMMInfo = spec.wmm & 0xF;
      NET_BUFFER_LIST_INFO(s->nbl, Ieee8021QNetBufferListInfo) = q.Value;
    }
    *link = s->nbl;
    link = &s->nbl->Next;
    std::lock_guard<std::mutex> g(m_);
    // Recorded before the chain is handed over, because the miniport may complete a list from
    // inside its send handler and SendComplete looks it up here.
    sent_[s->nbl] = s;
  }
  SendChain(first, spec.port, spec.dispatch_level);
}

void HostAdapter::SendChain(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, bool dispatch) {
  HostScope scope;
  const KIRQL irql = dispatch ? DISPATCH_LEVEL : sched::CurrentIrql();
  AtIrql(irql, "MiniportSendNetBufferLists", [&] {
    DriverCallout callout;
    // The flag follows the IRQL really used, so a resend made from a completion at DISPATCH_LEVEL
    // carries it although `dispatch` is false.
    driver_.handlers_.SendNetBufferListsHandler(context_, chain, port,
                                                irql == DISPATCH_LEVEL ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0);
    return 0;
  });
}

// Frees from the outside in: the list refers to the MDLs, and they describe the bytes that the
// SentList owns.
void HostAdapter::FreeSent(SentList* s) {
  NdisFreeNetBufferList(s->nbl);
  for (MDL* m : s->mdls) NdisFreeMdl(m);
  delete s;
}

// Settles each list under the lock, moving it from sent_ to completed_ or back into sent_ for a
// resend. Freeing and resending wait until the lock is released, since a resend may complete
// inline and enter here again.
void HostAdapter::SendComplete(NET_BUFFER_LIST* chain, ULONG) {
  HostScope scope;
  std::vector<SentList*> again, release;
  {
    std::lock_guard<std::mutex> g(m_);
    const AdapterState st = state();
    for (NET_BUFFER_LIST* l = chain; l;) {
      NET_BUFFER_LIST* next = l->Next;
      // Unlinked so that a resend goes out as a single list; the successor was saved first to keep
      // the walk going.
      l->Next = nullptr;
      auto it = sent_.find(l);
      if (it == sent_.end()) {
        ReportViolation(handle(), "NdisMSendNetBufferListsComplete", "list %p %s", (void*)l,
                        completed_.count(l) ? "completed twice" : "is not a list the host sent");
        l = next;
        continue;
      }
      SentList* s = it->second;
      sent_.erase(it);
      // Pausing is not among these states: a miniport may still complete its outstanding sends
      // until the pause is complete.
      if (s->sent_running && (st == AdapterState::Paused || st == AdapterState::Halted || st == AdapterState::ShutDown))
        ReportViolation(handle(), "NdisMSendNetBufferListsComplete", "list %p completed after the pause completed (%s)",
                        (void*)l, AdapterStateName(st));
      if (s->sent_paused && l->Status != NDIS_STATUS_PAUSED)
        ReportViolation(handle(), "NdisMSendNetBufferListsComplete",
                        "list %p sent while paused completed with 0x%08X, not NDIS_STATUS_PAUSED", (void*)l,
                        static_cast<uint32_t>(l->Status));
      s->sent_paused = false;  // a resend from its completion is sent in the state of then
      if (options_.keep_records) statuses_.push_back(l->Status);
      sends_completed_++;
      // Each resend is a completion of its own: resend = 2 gives three completions and three
      // recorded statuses.
      if (s->resend_left) {
        s->resend_left--;
        sent_[l] = s;
        again.push_back(s);
      } else {
        completed_[l] = s;
        completed_order_.push_back(s);
        // Bounds the memory kept for finished sends: the oldest is dropped from both containers
        // here and freed after the lock.
        if (completed_order_.size() > kCompletedKept) {
          SentList* old = completed_order_.front();
          completed_order_.erase(completed_order_.begin());
          completed_.erase(old->nbl);
          release.push_back(old);
        }
      }
      l = next;
    }
  }
  for (SentList* s : release) FreeSent(s);
  for (SentList* s : again) {
    s->nbl->Status = NDIS_STATUS_SUCCESS;
    SendChain(s->nbl, s->port, false);  // from inside the completion, at its IRQL
  }
}

uint64_t HostAdapter::sends_outstanding() const {
  std::lock_guard<std::mutex> g(m_);
  uint64_t n = 0;
  // Adds 0 or 1 per list, so lists first sent outside Running do not count. A resent list keeps
  // the mark of its first send.
  for (auto& [l, s] : sent_) n += s->sent_running;
  return n;
}

std::vector<NDIS_STATUS> HostAdapter::completion_statuses() const {
  std::lock_guard<std::mutex> g(m_);
  return statuses_;
}

// ---- Receives -------------------------------------------------------------------------------

void HostAdapter::SetReturnPolicy(ReturnPolicy policy) {
  std::lock_guard<std::mutex> g(m_);
  policy_ = policy;
}

// Records and checks each indicated list, then returns the lists as the policy says. A violation
// is reported but does not stop the processing.
void HostAdapter::IndicateReceive(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, ULONG, ULONG flags) {
  HostScope scope;
  const AdapterState st = state();
  if (st != AdapterState::Running)
    ReportViolation(handle(), "NdisMIndicateReceiveNetBufferLists", "indication while %s", AdapterStateName(st));
  const bool resources = flags & NDIS_RECEIVE_FLAGS_RESOURCES;
  std::vector<NET_BUFFER_LIST*> lists;
  ReturnPolicy policy;
  {
    std::lock_guard<std::mutex> g(m_);
    policy = policy_;
    for (NET_BUFFER_LIST* l = chain; l; l = l->Next) {
      ReceiveRecord r{};
      r.nbl = l;
      r.port = port;
      r.flags = flags;
      r.irql = sched::CurrentIrql();
      // Copied now, because the miniport may reuse the buffers once it has the list back.
      if (options_.keep_records) r.data = DataOf(l->FirstNetBuffer);
      NDIS_NET_BUFFER_LIST_8021Q_INFO q{};
      q.Value = NET_BUFFER_LIST_INFO(l, Ieee8021QNetBufferListInfo);
      r.vlan = static_cast<uint16_t>(q.TagHeader.VlanId);
      r.priority = static_cast<uint8_t>(q.TagHeader.UserPriority);
      if (auto* c = static_cast<DOT11_EXTSTA_RECV_CONTEXT*>(NET_BUFFER_LIST_INFO(l, MediaSpecificInformation))) {
        r.has_receive_context = true;
        r.receive_context = *c;
      }
      if (l->SourceHandle != handle())
        ReportViolation(handle(), "NdisMIndicateReceiveNetBufferLists", "list %p has another source handle", (void*)l);
      if (held_.count(l))
        ReportViolation(handle(), "NdisMIndicateReceiveNetBufferLists",
                        "list %p indicated %s while the host still holds it: its return would hand back a list "
                        "indicated with NDIS_RECEIVE_FLAGS_RESOURCES",
                        (void*)l, resources ? "with the resources flag" : "again");
      if (options_.keep_records) receives_.push_back(std::move(r));
      // The insert fails for a list already held, so a list indicated twice is queued for return
      // only once.
      if (!resources && held_.insert(l).second) lists.push_back(l);
    }
  }
  if (resources) return;  // the lists are the miniport's again when this returns
  if (policy == ReturnPolicy::Inside) {
    // Walks the saved vector, not the chain, because ReturnOne clears each list's Next. The lock
    // is released by now, as ReturnOne takes it.
    for (NET_BUFFER_LIST* l : lists) ReturnOne(l, sched::CurrentIrql() == DISPATCH_LEVEL ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0);
  } else if (policy == ReturnPolicy::AtOnce) {
    // The DPC runs after this call's locals are gone, so it owns copies of the list pointers and
    // of the alive flag, which it tests before touching the adapter.
    sched::QueueWork(DISPATCH_LEVEL, [this, lists, alive = alive_] {
      if (!alive->load()) return;
      for (NET_BUFFER_LIST* l : lists) ReturnOne(l, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
    });
  }
}

void HostAdapter::ReturnOne(NET_BUFFER_LIST* nbl, ULONG flags) {
  HostScope scope;
  {
    std::lock_guard<std::mutex> g(m_);
    // Erasing claims the list: when a queued DPC and ReturnHeld both reach it, only the first
    // hands it back.
    if (!held_.erase(nbl)) return;
  }
  nbl->Next = nullptr;
  // The IRQL and spin lock count from before the handler are the baseline for the check after it.
  const KIRQL irql = sched::CurrentIrql();
  const uint32_t held = sched::HeldSpinLockCount();
  {
    DriverCallout callout;
    driver_.handlers_.ReturnNetBufferListsHandler(context_, nbl, flags);
  }
  sched::CheckReturnState("MiniportReturnNetBufferLists", irql, held);
}

void HostAdapter::ReturnHeld() {
  std::vector<NET_BUFFER_LIST*> lists;
  {
    std::lock_guard<std::mutex> g(m_);
    // Works on a copy, since ReturnOne erases from held_ and the miniport may indicate more lists
    // meanwhile; those stay held. The policy is not consulted, so lists kept under Never go back
    // too.
    lists.assign(held_.begin(), held_.end());
  }
  const ULONG flags = sched::CurrentIrql() == DISPATCH_LEVEL ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0;
  for (NET_BUFFER_LIST* l : lists) ReturnOne(l, flags);
}

// Returns a copy taken under the lock; it stays empty when keep_records is off.
std::vector<ReceiveRecord> HostAdapter::receives() const {
  std::lock_guard<std::mutex> g(m_);
  return receives_;
}

size_t HostAdapter::receives_held() const {
  std::lock_guard<std::mutex> g(m_);
  // Includes lists whose return DPC is queued but has not run yet.
  return held_.size();
}

}  // namespace platform::ndis::host
