// The connection manager's scenario pieces shared by its test files: a stack with a
// recorder of the manager's events and diagnostics on.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "sim/air/sim_ap.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/mib.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy.h"
#include "win_driver/upper_mac/scan_connection/hcnct.h"

namespace e2e::hcnct {

using sim::air::ApAnswers;
using sim::air::ApHeard;
using sim::air::Mac;
using sim::air::StationState;

constexpr ULONG kRecorder = 23;  // a placeholder row's service id

struct Posted {
  ULONG id;
  std::vector<uint8_t> data;
};
inline std::mutex g_mu;
inline std::vector<Posted> g_posted;

inline NDIS_STATUS Record(MacService*, FlowContext*, MacEvent* e) {
  Posted p{e->id, {}};
  if (e->data && e->length) p.data.assign(static_cast<uint8_t*>(e->data), static_cast<uint8_t*>(e->data) + e->length);
  std::lock_guard<std::mutex> g(g_mu);
  g_posted.push_back(std::move(p));
  return NDIS_STATUS_SUCCESS;
}

inline std::vector<Posted> PostedOf(ULONG id) {
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<Posted> out;
  for (const auto& p : g_posted)
    if (p.id == id) out.push_back(p);
  return out;
}
inline std::vector<ULONG> PostedIds(std::initializer_list<ULONG> ids) {
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<ULONG> out;
  for (const auto& p : g_posted)
    for (ULONG id : ids)
      if (p.id == id) out.push_back(id);
  return out;
}

// A stack with the recorder subscribed, diagnostics on (the ADL_SV statuses reach the
// host's log).
struct Link {
  explicit Link(StackOptions o = {}) : stack(Diagnostics(o)) {
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_posted.clear();
    }
    if (!stack.ok()) return;
    for (ULONG id : {HMAC_EV_ASSOCIATION_SUCCESS, HMAC_EV_ASSOCIATION_FAILURE, HMAC_EV_CONNECTION_TERMINATED,
                     HMAC_EV_LINK_DOWN, HMAC_EV_CLEAR_MEDIUM, HMAC_EV_TERMINATE_CONNECTION, HMAC_EV_AUTH_START})
      emRegisterHandlerForEvent(stack.upper()->eventManager, id, kRecorder, Record);
  }
  static StackOptions Diagnostics(StackOptions o) {
    auto inner = o.registry;
    o.registry = [inner](platform::ndis::ConfigStore& c) {
      c.SetInt("DiagnosticsEnabled", 1);
      if (inner) inner(c);
    };
    return o;
  }
  ULONG Ord(ULONG ordinal) { return mibOrdTblGet(stack.upper()->mib->ordTable, ordinal); }
  bool HostLogged(ULONG code) {
    for (const auto& r : stack.host().status_log())
      if (static_cast<ULONG>(r.code) == code) return true;
    return false;
  }
  std::vector<ApHeard> Heard(uint16_t fc) {
    std::vector<ApHeard> out;
    for (auto& h : stack.ap().Heard())
      if ((h.frameControl & 0xFC) == fc) out.push_back(h);
    return out;
  }
  // Runs until a failure is posted; its reason (0 when none came).
  ULONG FailureWithin(uint64_t ms) {
    AssociatedStack::RunUntil([&] { return !PostedOf(HMAC_EV_ASSOCIATION_FAILURE).empty(); }, ms);
    const auto f = PostedOf(HMAC_EV_ASSOCIATION_FAILURE);
    if (f.empty() || f[0].data.size() < sizeof(AssociationFailureRecord)) return 0;
    AssociationFailureRecord r;
    std::memcpy(&r, f[0].data.data(), sizeof(r));
    return r.reason;
  }
  void States(LONG* a, LONG* b) { stack.States(a, b); }
  bool Idle() {
    LONG a, b;
    stack.States(&a, &b);
    return a == HCNCT_AUTH_IDLE && b == HCNCT_ASSOC_IDLE;
  }
  NDIS_STATUS Post(ULONG id, const void* data = nullptr, ULONG length = 0) {
    return fpStartFlowWithEvent(stack.upper(), id, 0, data, length);
  }
  NDIS_STATUS Terminate(ULONG reason) {
    TerminationRequest r{};
    r.reason = reason;
    r.key = AssociatedStack::Key();
    return Post(HMAC_EV_PREPARE_TERMINATE_CONNECTION, &r, sizeof(r));
  }
  AssociatedStack stack;
};

inline ApAnswers With(std::function<void(ApAnswers&)> f) {
  ApAnswers a;
  f(a);
  return a;
}

}  // namespace e2e::hcnct
