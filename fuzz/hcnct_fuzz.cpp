// The connection manager's receive side: authentication, (re)association responses,
// deauthentications and disassociations of any bytes from senders the input picks, through
// the management-frame service's dispatch, in a state pair the input picks, with transmit
// completions of any status and subtype between them; on a wlanmp6 associated once with the
// scenario helper's AP (once per process). After every step both states are valid; over
// the run outstanding pool bytes stay within 64 KiB of the first input's, and the halt at
// exit leaves no violation.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/hosted_fuzz.h"
#include "platform/kernel/kernel.h"
#include "platform/sched/sched.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"

namespace {

using fuzz::Input;

void checkStates(HcnctService* s) {
  const LONG pair = hcnctPrvState(s);
  if (hcnctAuthOf(pair) < 0 || hcnctAuthOf(pair) > HCNCT_AUTH_SUSPENDED) __builtin_trap();
  if (hcnctAssocOf(pair) < 0 || hcnctAssocOf(pair) > HCNCT_ASSOC_SUSPEND_DEAUTH) __builtin_trap();
}

const uint8_t kFrameKinds[] = {0xB0, 0x10, 0x30, 0xC0, 0xA0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  e2e::AssociatedStack& st = fuzz::AssociatedStackOnce();
  st.host().ForgetStatusLog();  // the log would grow input by input
  FlowProcessor* fp = st.upper();
  auto* s = hcnctOf(scGetService(fp->services, kHcnctServiceId));
  Input in{data, size};
  const sim::air::Mac own = st.own();
  const sim::air::Mac bssid = e2e::AssociatedStack::kBssid;
  const sim::air::Mac other = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
  const sim::air::Mac* addresses[] = {&bssid, &own, &other};
  hcnctPrvSetBoth(s, in.u8() % 12, in.u8() % 12);
  s->currentKey = e2e::AssociatedStack::Key();
  for (int step = 0; step < 12 && in.left; step++) {
    const uint8_t op = in.u8();
    if ((op & 3) < 2) {
      size_t body = in.u8() % 64;
      if (body > in.left) body = in.left;
      std::vector<uint8_t> frame(24 + body, 0);
      frame[0] = kFrameKinds[(op >> 2) % 5];
      for (int a = 0; a < 3; a++) std::memcpy(frame.data() + 4 + 6 * a, addresses[in.u8() % 3]->data(), 6);
      for (size_t i = 0; i < body; i++) frame[24 + i] = in.u8();
      fuzz::ReceiveOnAssociatedChannel(fp, frame);
    } else if ((op & 3) == 2) {
      std::vector<uint8_t> bytes(sizeof(TxMgmtCompleteRecord) + (in.u8() % 8), 0);
      TxMgmtCompleteRecord head{};
      head.subtype = in.u8() & 0xF0;
      head.transmitResult = in.u8();
      if (head.transmitResult & 0x40) head.transmitResult = 0x83;
      head.apPort = in.u8() < 16 ? 1 : 0;
      std::memcpy(bytes.data(), &head, sizeof(head));
      for (size_t i = sizeof(head); i < bytes.size(); i++) bytes[i] = in.u8();
      fpStartFlowWithEvent(fp, HMAC_EV_TX_MGMT_COMPLETE, 0, bytes.data(), static_cast<ULONG>(bytes.size()));
    } else {
      e2e::AssociatedStack::Run(in.u8() % 8);
    }
    checkStates(s);
  }
  // The next input begins from its own pair: what this one left running drains while the
  // service ignores it.
  hcnctPrvSetBoth(s, HCNCT_AUTH_SUSPENDED, HCNCT_ASSOC_SUSPENDED);
  e2e::AssociatedStack::Run(3);
  checkStates(s);
  static uint64_t baseline = platform::PoolOutstandingBytesAllTags();
  if (platform::PoolOutstandingBytesAllTags() > baseline + 65536) __builtin_trap();
  return 0;
}
