// The QoS service's block-ack road: block-ack action bodies of any length from the AP or
// another sender through the handler, the lower MAC's DELBA and HT-ADDBA status records and
// management completions of any length, on a wlanmp6 associated once with the scenario
// helper's AP. Each body and record is its own exact allocation, so that a read past its
// length is caught. The session count never goes below 0, and over the run outstanding pool
// bytes stay within 64 KiB of the first input's.
//
// Input: per step an op byte (bits 0-1: frame, DELBA status, HT-ADDBA status, management
// completion; bit 2: from another sender), a length byte and that many bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/qos_fuzz.h"
#include "platform/kernel/kernel.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace {

using fuzz::Input;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QosService* q = fuzz::QosForInput();
  FlowProcessor* fp = fuzz::AssociatedStackOnce().upper();
  const sim::air::Mac bssid = e2e::AssociatedStack::kBssid;
  Input in{data, size};
  for (int step = 0; step < 6 && in.left; step++) {
    const uint8_t op = in.u8();
    const sim::air::Mac& sender = (op & 4) ? fuzz::kStranger : bssid;
    const std::vector<uint8_t> bytes = in.bytes(in.u8());
    const std::unique_ptr<uint8_t[]> exact = fuzz::ExactCopy(bytes);
    const ULONG length = static_cast<ULONG>(bytes.size());
    switch (op & 3) {
      case 0: {
        fuzz::StartRxAction(fp, HMAC_EV_RX_ACTION_BLOCK_ACK, sender, exact.get(), length);
        break;
      }
      case 1:
      case 2: {
        StatusEventRecord record{0, length ? exact.get() : nullptr, length};
        fpStartFlowWithEvent(fp, (op & 3) == 1 ? HMAC_EV_DELBA : HMAC_EV_HT_ADDBA_SEND, 0, &record, sizeof(record));
        break;
      }
      default:
        fpStartFlowWithEvent(fp, HMAC_EV_TX_MGMT_COMPLETE, 0, length ? exact.get() : nullptr, length);
        break;
    }
    e2e::AssociatedStack::Run(in.u8() % 4);
  }
  if (static_cast<LONG>(mibOrdTblGet(q->ordTable, kQosOrdBlockAckSessions)) < 0) __builtin_trap();
  static uint64_t baseline = platform::PoolOutstandingBytesAllTags();
  if (platform::PoolOutstandingBytesAllTags() > baseline + 65536) __builtin_trap();
  return 0;
}
