// The connection manager's scenario pieces shared by its test files: a stack with a
// recorder of the manager's events and diagnostics on.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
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

// The manager's (authentication, association) pair read after each event it takes (the
// recorder's row comes after the manager's), one entry per change.
using Pair = std::pair<LONG, LONG>;
inline std::vector<Pair> g_pairs;

inline void TracePair(FlowContext* flow) {
  FlowProcessor* fp = cfGetFlowProcessor(flow);
  MacService* manager = fp ? scGetService(fp->services, kHcnctServiceId) : nullptr;
  if (!manager) return;
  LONG auth = -1, assoc = -1;
  hcnctGetState(manager, &auth, &assoc);
  std::lock_guard<std::mutex> g(g_mu);
  if (g_pairs.empty() || g_pairs.back() != Pair{auth, assoc}) g_pairs.emplace_back(auth, assoc);
}
inline NDIS_STATUS Trace(MacService*, FlowContext* flow, MacEvent*) {
  TracePair(flow);
  return NDIS_STATUS_SUCCESS;
}
// The events that can move the pair.
constexpr ULONG kTracedEvents[] = {
    HMAC_EV_ATTEMPT_TO_CONNECT, HMAC_EV_SCAN_COMPLETE, HMAC_EV_TX_FLUSH_COMPLETE, HMAC_EV_PAN_MEDIUM_CLEAR,
    HMAC_EV_PHY_CONFIG_RESP, HMAC_EV_ADD_LINK_RESP, HMAC_EV_RX_AUTH, HMAC_EV_RX_ASSOC_RESP, HMAC_EV_RX_REASSOC_RESP,
    HMAC_EV_ACTION_ON_ASSOC_COMPLETE, HMAC_EV_RX_DISASSOC, HMAC_EV_RX_DEAUTH, HMAC_EV_TX_MGMT_COMPLETE,
    HMAC_EV_AUTH_TIMEOUT, HMAC_EV_ASSOC_TIMEOUT, HMAC_EV_TERMINATION_TIMEOUT, HMAC_EV_PREPARE_TERMINATE_CONNECTION,
    HMAC_EV_DISCONNECT_MISSED_BEACONS, HMAC_EV_SUSPEND, HMAC_EV_SUSPEND_LINK, HMAC_EV_RESUME, HMAC_EV_HALT,
    HMAC_EV_RADIO_OFF_NO_SETUP, HMAC_EV_PHY_STATE_CHANGED, HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED,
    HMAC_EV_RESET_INIT, HMAC_EV_RESET_COMPLETE, HMAC_EV_DEAUTH_FRAME_WATCHDOG};

inline NDIS_STATUS Record(MacService*, FlowContext* flow, MacEvent* e) {
  TracePair(flow);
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
// The reasons of the terminations the manager was asked for, in order.
inline std::vector<ULONG> TerminationReasons() {
  std::vector<ULONG> out;
  for (const auto& p : PostedOf(HMAC_EV_TERMINATE_CONNECTION)) {
    TerminationRequest r{};
    if (p.data.size() >= sizeof(r)) std::memcpy(&r, p.data.data(), sizeof(r));
    out.push_back(r.reason);
  }
  return out;
}

// A 4-byte value set through the private road (set, in the envelope).
inline NDIS_STATUS PrivateSet(AssociatedStack& stack, NDIS_OID oid, ULONG value) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &value, 4);
  return stack.host().PrivateMethod(oid, 2, b, 0, true).status;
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
      g_pairs.clear();
    }
    if (!stack.ok()) return;
    for (ULONG id : kTracedEvents) emRegisterHandlerForEvent(stack.upper()->eventManager, id, kRecorder, Trace);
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
  // The pairs traced so far; ClearPairs() starts again from the pair in force.
  std::vector<Pair> Pairs() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_pairs;
  }
  void ClearPairs() {
    LONG a, b;
    stack.States(&a, &b);
    std::lock_guard<std::mutex> g(g_mu);
    g_pairs.assign(1, Pair{a, b});
  }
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
