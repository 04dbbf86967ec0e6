// Direct links: DLS bodies of any length and addresses, from the AP or another sender,
// through the receive dispatch; rates elements through the rate match; sniffer reports of
// any bytes through the SLS decision (a smart link registered for each input); the five
// voice-over-WLAN OIDs through the host with any buffer; time passing over the link timers.
// Each body and buffer is its own exact allocation, so that a read past its length is
// caught. After each step the link table is consistent: the active count is the number of
// established slots (0-4), a peer holds at most one slot, the SLS counts stay within 4.
//
// Input: per step an op byte (0 DLS body from the AP, 1 from another sender, 2 rates
// elements, 3 sniffer report, 4 OID, 5 time), a 16-bit length (at most 1,500) and that
// many bytes; an OID step takes its OID index and kind from the first two of them.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/qos_fuzz.h"
#include "platform/kernel/kernel.h"
#include "platform/sched/sched.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/qos/hqos_dls_internal.h"

namespace {

using fuzz::Input;

constexpr ULONG kOids[] = {0xFF100132, 0xFF100129, 0xFF100130, 0xFF100F00, 0xFF100F01};
const UCHAR kSmartPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

e2e::AssociatedStack& DlsStack() {
  static e2e::AssociatedStack* stack = nullptr;
  if (!stack) {
    e2e::StackOptions o;
    o.keep_records = false;
    o.registry = [](platform::ndis::ConfigStore& r) {
      r.SetInt("TGeEnableBits", 0x17);
      r.SetInt("DlsEnabled", 1);
      r.SetInt("SlsEnabled", 1);
      r.SetInt("SlsEnabledOnRecipient", 1);
    };
    stack = new e2e::AssociatedStack(o);
    if (!stack->ok() || stack->Associate() != NDIS_STATUS_SUCCESS) __builtin_trap();
    std::atexit([] {
      delete stack;
      stack = nullptr;
      if (!platform::ndis::Violations().empty()) __builtin_trap();
    });
  }
  return *stack;
}

template <typename Body>
void InFlow(FlowProcessor* fp, Body body) {
  if (fpEnterFlow(fp) != NDIS_STATUS_SUCCESS) return;
  if (FlowContext* flow = cfConstruct(fp)) {
    body(flow);
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
  }
  fpLeaveFlow(fp);
}

// A DLS action body of `length` bytes (null when none) from `sender` to this stack.
void RxDls(e2e::AssociatedStack& st, const sim::air::Mac& sender, uint8_t* body, ULONG length) {
  UCHAR header[24] = {0xD0};
  const sim::air::Mac own = st.own();
  std::memcpy(header + 4, own.data(), 6);
  std::memcpy(header + 10, sender.data(), 6);
  std::memcpy(header + 16, e2e::AssociatedStack::kBssid.data(), 6);
  HmfmRxInfo info{};
  RxActionFrameRecord record{&info, header, length ? body : nullptr, length};
  fpStartFlowWithEvent(st.upper(), HMAC_EV_RX_ACTION_DLS, 0, &record, sizeof(record));
}

void Check(QosService* q) {
  QosLock lock(q, true, false);
  if (!lock.held()) return;
  LONG established = 0;
  for (ULONG i = 0; i < kDlsLinkSlots; i++) {
    const DlsLinkSlot& a = q->dlsLinks[i];
    if (dlsIsNull(a.peer)) continue;
    if (a.state == kDlsLinkEstablished) established++;
    for (ULONG j = i + 1; j < kDlsLinkSlots; j++)
      if (dlsSame(a.peer, q->dlsLinks[j].peer)) __builtin_trap();
  }
  if (established != q->dlsActiveLinkCount || established > 4) __builtin_trap();
  if (q->slsLinkCount > kSlsLinkRecords || q->slsForcedLinkCount > q->slsLinkCount) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  e2e::AssociatedStack& st = DlsStack();
  st.host().ForgetStatusLog();
  FlowProcessor* fp = st.upper();
  QosService* q = qosOf(scGetService(fp->services, kQosServiceId));
  if (!q) __builtin_trap();
  // Each input starts with no link, DLS allowed and one smart link's SLS record.
  InFlow(fp, [&](FlowContext* flow) { prvhDlsTeardownAll(q, flow); });
  {
    QosLock lock(q, true, false);
    q->dlsState = kDlsAllowed;
  }
  InFlow(fp, [&](FlowContext* flow) { prvQosSLSRegister(q, flow, kSmartPeer, 0); });
  Input in{data, size};
  for (int step = 0; step < 16 && in.left; step++) {
    const uint8_t op = in.u8() % 6;
    size_t length = in.u16();
    if (length > 1500) length = 1500;
    const std::vector<uint8_t> bytes = in.bytes(length);
    auto exact = fuzz::ExactCopy(bytes);
    const auto n = static_cast<ULONG>(bytes.size());
    switch (op) {
      case 0:
      case 1:
        RxDls(st, op == 0 ? e2e::AssociatedStack::kBssid : fuzz::kStranger, exact.get(), n);
        break;
      case 2: {
        UCHAR common = 0;
        prvhDlsMatchRatesMask(static_cast<ULONG>(bytes.size() * 0x9E3779B1u), exact.get(), n, &common);
        if (common > 1) __builtin_trap();
        break;
      }
      case 3:
        if (exact) prvQosSLSProcessLinkStatistics(q, nullptr, exact.get(), n);
        break;
      case 4: {
        if (bytes.size() < 2) break;
        const ULONG oid = kOids[bytes[0] % 5];
        const USHORT kind = bytes[1] % 2 ? 2 : 1;
        const std::vector<uint8_t> buffer(bytes.begin() + 2, bytes.end());
        st.host().PrivateMethod(oid, kind, buffer, kind == 1 ? static_cast<ULONG>(buffer.size()) : 0, true);
        break;
      }
      default:
        e2e::AssociatedStack::Run(bytes.empty() ? 100 : bytes[0] * 50u);
        break;
    }
    Check(q);
  }
  InFlow(fp, [&](FlowContext* flow) { prvQosSLSUnregister(q, flow, kSmartPeer); });
  Check(q);
  return 0;
}
