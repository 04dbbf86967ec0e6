// The QoS service's readers of the AP's elements: (re)association responses with any QoS
// Capability, EDCA Parameter Set and WMM elements through the connection manager's road
// (its state put to the wait for the response, the protocols enabled as the input says),
// and beacons of the active BSS with any such elements, in each dialect and BSS type; on
// a wlanmp6 associated once with the scenario helper's AP. Over the run outstanding pool
// bytes stay within 64 KiB of the first input's.
//
// Input: per step an op byte (bit 0: response, else beacon; bit 1: reassociation), the
// fixed fields the op reads, a length byte and that many element bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/hosted_fuzz.h"
#include "platform/kernel/kernel.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"

namespace {

using fuzz::Input;

void header(std::vector<uint8_t>& f, uint8_t subtype, const sim::air::Mac& to, const sim::air::Mac& bssid) {
  f.assign(24, 0);
  f[0] = subtype;
  std::memcpy(f.data() + 4, to.data(), 6);
  std::memcpy(f.data() + 10, bssid.data(), 6);
  std::memcpy(f.data() + 16, bssid.data(), 6);
}

void put16(std::vector<uint8_t>& f, uint16_t v) { f.insert(f.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  e2e::AssociatedStack& st = fuzz::AssociatedStackOnce();
  st.host().ForgetStatusLog();
  FlowProcessor* fp = st.upper();
  QosService* q = qosOf(scGetService(fp->services, kQosServiceId));
  HcnctService* c = hcnctOf(scGetService(fp->services, kHcnctServiceId));
  if (!q || !c) __builtin_trap();
  const sim::air::Mac bssid = e2e::AssociatedStack::kBssid;
  const sim::air::Mac broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Input in{data, size};
  std::vector<uint8_t> frame;
  for (int step = 0; step < 6 && in.left; step++) {
    const uint8_t op = in.u8();
    if (op & 1) {
      header(frame, (op & 2) ? 0x30 : 0x10, st.own(), bssid);
      put16(frame, in.u16());                       // capability
      put16(frame, (op & 4) ? in.u16() : 0);        // status
      put16(frame, 0xC001);
      q->enabledQosProtocolFlags = static_cast<UCHAR>(in.u8() & 3);
      hcnctPrvSetBoth(c, HCNCT_AUTH_DONE, HCNCT_ASSOC_RESP_WAIT);
      c->currentKey = e2e::AssociatedStack::Key();
    } else {
      header(frame, 0x80, broadcast, bssid);
      for (int i = 0; i < 8; i++) frame.push_back(0);
      put16(frame, 100);
      put16(frame, in.u16());  // capability
      frame.insert(frame.end(), {0, 5, 's', 'i', 'm', 'a', 'p', 1, 4, 0x82, 0x84, 0x8B, 0x96, 3, 1, 6});
      {
        QosLock lock(q, true, false);
        q->qosState = kQosStateActive;
        q->qosStyle = in.u8() % 4;
        q->bssType = (op & 2) ? 0 : 1;
      }
    }
    const std::vector<uint8_t> elements = in.bytes(in.u8());
    frame.insert(frame.end(), elements.begin(), elements.end());
    fuzz::ReceiveOnAssociatedChannel(fp, frame);
    e2e::AssociatedStack::Run(in.u8() % 4);
  }
  // The next input starts from a suspended connection manager: what this one left running
  // drains while it ignores it.
  hcnctPrvSetBoth(c, HCNCT_AUTH_SUSPENDED, HCNCT_ASSOC_SUSPENDED);
  e2e::AssociatedStack::Run(3);
  static uint64_t baseline = platform::PoolOutstandingBytesAllTags();
  if (platform::PoolOutstandingBytesAllTags() > baseline + 65536) __builtin_trap();
  return 0;
}
