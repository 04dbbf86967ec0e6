// Beacons and probe responses of arbitrary elements, from a few BSSIDs and at any signal,
// through HMAC_EV_RX_MGMT_FRAME on a wlanmp6 brought up under the host (once per
// process), with a usable policy for the SSID most of them carry: the management-frame
// service keeps their entries, link quality rates them and the security placeholder and
// the policy match them as they change; then the whole table is matched and ranked and
// the best candidate taken, first and against the active entry. After each input every
// entry's priority is -1 or what its criteria give, and the best candidate is the highest.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;

namespace {

constexpr char kSsid[] = "fz";

struct Models {
  explicit Models(sim::device::SimAdapter& d) : loader(d), dma(d, &loader), microcode(d, dma) {}
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
};

struct Stack {
  Stack() {
    sched::Reset(sched::Mode::Virtual);
    std::string error;
    driver = Driver::FromEntry(DriverEntry, &error);
    if (!driver) __builtin_trap();
    SimAdapterOptions o;
    o.check_for_hang = false;
    o.keep_records = false;
    o.registry = [](ConfigStore& c) {
      c.SetInt("DesiredAuthenticationMode", 0);
      c.SetInt("DesiredCipher", 1);
    };
    o.device_models = [](sim::device::SimAdapter& d) {
      return std::static_pointer_cast<void>(std::make_shared<Models>(d));
    };
    adapter = std::make_unique<SimHostAdapter>(*driver, o);
    if (adapter->Initialize() != NDIS_STATUS_SUCCESS) __builtin_trap();
    for (int i = 0; i < 2000; i++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    fp = static_cast<MiniportAdapterContext*>(adapter->context())->upperFp;
    p = policyOf(scGetService(fp->services, kPolicyServiceId));
    if (!p) __builtin_trap();
    ActivePolicy a;
    prvhPolicyInitUndefActivePolicy(&a);
    a.flags = 0;
    a.ssidLength = sizeof(kSsid) - 1;
    std::memcpy(a.ssid, kSsid, a.ssidLength);
    mibOrdVarLenTblSetLocked(fp->mib, MIB_VL_CONNECTION_POLICY, sizeof(a), &a);
    p->desired = a;
  }
  std::unique_ptr<Driver> driver;
  std::unique_ptr<SimHostAdapter> adapter;
  FlowProcessor* fp = nullptr;
  HmacPolicyService* p = nullptr;
};

struct Input {
  const uint8_t* p;
  size_t left;
  uint8_t u8() {
    if (!left) return 0;
    left--;
    return *p++;
  }
};

// Every entry: priority -1, or the sum of its selected criteria times their weights
// (clamped); the highest priority above 0.
LONG CheckPriorities(Stack& s) {
  HmacPolicyService* p = s.p;
  LONG highest = 0;
  MibRecordIterator* it = nullptr;
  if (mibBssTblGetAllRecords(p->bssTable, ULONG{0}, kMibAllTypes, &it) != NDIS_STATUS_SUCCESS || !it) return 0;
  void* record = nullptr;
  const ULONG mask = p->settings.apSelectionMask;
  for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
       st = mibRecordIteratorMoveNext(it, &record)) {
    const auto* e = static_cast<const BssDescription*>(record);
    if (e->noMatch & mask) {
      if (e->priority != -1) __builtin_trap();
      continue;
    }
    __int128 sum = 0;
    for (ULONG c = 0; c < kMatchingCriteria; c++)
      if (mask & (1u << c)) sum += static_cast<LONG64>(e->criterion[c]) * p->settings.weights[c];
    const LONG want = sum < 0 ? 0 : sum > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(sum);
    if (e->priority != want) __builtin_trap();
    if (e->priority > highest) highest = e->priority;
  }
  mibRecordIteratorFree(it);
  return highest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();  // lives for the process
  stack->adapter->ForgetStatusLog();  // the log would grow input by input
  Input in{data, size};
  for (int step = 0; step < 12 && in.left; step++) {
    const uint8_t op = in.u8();
    // The 12 fixed bytes (capability from the input), the SSID unless the input says
    // otherwise, then arbitrary elements.
    std::vector<uint8_t> frame(24, 0);
    frame[0] = (op & 1) ? 0x50 : 0x80;
    frame[10] = frame[16] = 0x02;
    frame[15] = frame[21] = (op >> 1) & 3;
    for (int i = 0; i < 10; i++) frame.push_back(0);
    frame.push_back(in.u8());
    frame.push_back(in.u8());
    if (!(op & 8)) {
      frame.push_back(0);
      frame.push_back(sizeof(kSsid) - 1);
      frame.insert(frame.end(), kSsid, kSsid + sizeof(kSsid) - 1);
    }
    size_t body = in.u8() * 2u;
    if (body > in.left) body = in.left;
    for (size_t i = 0; i < body; i++) frame.push_back(in.u8());
    HmfmRxInfo info{};
    info.signal = in.u8();
    info.channel = in.u8();
    info.phyFlags = in.u8() & 1;
    RxMgmtFrameRecord record{&info, frame.data(), static_cast<ULONG>(frame.size())};
    fpStartFlowWithEvent(stack->fp, HMAC_EV_RX_MGMT_FRAME, 0, &record, sizeof(record));
    sched::AdvanceMs(1 + (op >> 4));
    sched::RunPending();
  }
  HmacPolicyService* p = stack->p;
  MibBssKey best{};
  LONG bestPriority = -1;
  prvhPolicyMatchAndRankAll(p, nullptr, &best, &bestPriority);
  {
    PolicyLocks locks(p, true, true, false);
    const LONG highest = CheckPriorities(*stack);
    MibBssKey first{};
    LONG firstPriority = -1;
    const bool found = hPolicyGetBestCandidateFromBssTable(p, nullptr, &first, &firstPriority);
    if (found != (highest > 0) || (found && firstPriority != highest)) __builtin_trap();
    // Against the active entry (the best one, as after a connection).
    if (found && mibBssTblSetActive(p->bssTable, &first) == NDIS_STATUS_SUCCESS) {
      const auto* current = static_cast<const BssDescription*>(mibBssTblGetActive(p->bssTable));
      MibBssKey roam{};
      LONG roamPriority = -1;
      hPolicyGetBestCandidateFromBssTable(p, current, &roam, &roamPriority);
      mibBssTblUnSetActive(p->bssTable);
    }
  }
  // The radio-off road empties the table for the next input.
  fpStartFlowWithEvent(stack->fp, HMAC_EV_RADIO_OFF_NO_SETUP, 0, nullptr, 0);
  sched::RunPending();
  if (!Violations().empty()) __builtin_trap();
  return 0;
}
