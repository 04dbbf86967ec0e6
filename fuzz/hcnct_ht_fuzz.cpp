// The connection manager's HT actions and OIDs: action frames of any bytes (most of
// category 7) from senders and BSSIDs the input picks, through the management-frame
// service's dispatch, with the active entry's negotiated HT flags the input sets, and the
// manager's OIDs with any kind, length and bytes between them; on a wlanmp6 associated once
// with the scenario helper's AP (once per process). Each OID buffer is an exact
// allocation; after every step the negotiated SM power-save mode is 0, 1 or 3 and the
// counts stay within the buffer; over the run outstanding pool bytes stay within 64 KiB.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/hosted_fuzz.h"
#include "platform/kernel/kernel.h"
#include "platform/sched/sched.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"

namespace {

using fuzz::Input;

// The active entry's negotiated group, changed or read under the BSS locker.
template <typename F>
void negotiated(FlowProcessor* fp, F f) {
  Mib* mib = fp->mib;
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  imibAquireTblLock(mib, &lock);
  if (auto* d = static_cast<BssDescription*>(mibBssTblGetActiveFld(mib->bssTable, kBssFieldDescription)))
    f(d->negotiatedHt);
  imibReleaseTblLock(mib, &lock);
}

const ULONG kOidEvents[] = {HMAC_EV_OID_GEN_MEDIA_CONNECT_STATUS, HMAC_EV_OID_802_11_ASSOCIATION_INFORMATION,
                            HMAC_EV_OID_PREAMBLE_MODE,           HMAC_EV_OID_11N_MODE,
                            HMAC_EV_OID_11N_CHANNEL_MODE_52,     HMAC_EV_OID_11N_CHANNEL_MODE_24,
                            HMAC_EV_OID_11N_FAT_CHANNEL_INTOLERANT};
const USHORT kKinds[] = {1, 2, 4, 5, 6, 7, 3};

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
  const sim::air::Mac* addresses[] = {&bssid, &bssid, &own, &other};
  // Associated, with the input's negotiated flags.
  hcnctPrvSetBoth(s, HCNCT_AUTH_DONE, HCNCT_ASSOC_ASSOCIATED);
  s->currentKey = e2e::AssociatedStack::Key();
  const uint8_t flags = in.u8();
  negotiated(fp, [&](BssNegotiatedHt& n) {
    n.negotiated = flags & 1;
    n.fortyMhz = (flags >> 1) & 1;
    n.apSmPowerSave = (flags >> 2) & 1 ? 3 : 0;
  });
  for (int step = 0; step < 12 && in.left; step++) {
    const uint8_t op = in.u8();
    if (op & 1) {
      size_t body = in.u8() % 24;
      if (body > in.left) body = in.left;
      std::vector<uint8_t> frame(24 + body, 0);
      frame[0] = 0xD0;
      std::memcpy(frame.data() + 4, own.data(), 6);
      std::memcpy(frame.data() + 10, addresses[(op >> 1) & 3]->data(), 6);
      std::memcpy(frame.data() + 16, addresses[(op >> 3) & 3]->data(), 6);
      for (size_t i = 0; i < body; i++) frame[24 + i] = in.u8();
      if (body && !(op & 0x20)) frame[24] = 7;
      fuzz::ReceiveOnAssociatedChannel(fp, frame);
    } else {
      const ULONG id = kOidEvents[(op >> 1) % (sizeof(kOidEvents) / sizeof(kOidEvents[0]))];
      const USHORT kind = kKinds[in.u8() % (sizeof(kKinds) / sizeof(kKinds[0]))];
      const size_t length = in.u8() % 48;
      std::unique_ptr<uint8_t[]> buffer(length ? new uint8_t[length] : nullptr);
      for (size_t i = 0; i < length; i++) buffer[i] = in.u8();
      ULONG written = 0, read = 0, needed = 0;
      OidEventRequest r{};
      r.buffer = buffer.get();
      r.bufferLength = r.outputLength = static_cast<ULONG>(length);
      r.bytesWritten = &written;
      r.methodBytesRead = &read;
      r.bytesNeeded = &needed;
      r.kind = kind;
      // A preamble or 802.11n change ends the link; the next input starts associated again.
      fpStartFlowWithEvent(fp, id, 1, &r, sizeof(r));
      if (written > length) __builtin_trap();
    }
    negotiated(fp, [](BssNegotiatedHt& n) {
      if (n.apSmPowerSave != 0 && n.apSmPowerSave != 1 && n.apSmPowerSave != 3) __builtin_trap();
    });
    e2e::AssociatedStack::Run(in.u8() % 4);
  }
  // What this input left running drains while the service ignores it.
  hcnctPrvSetBoth(s, HCNCT_AUTH_SUSPENDED, HCNCT_ASSOC_SUSPENDED);
  e2e::AssociatedStack::Run(3);
  static uint64_t baseline = platform::PoolOutstandingBytesAllTags();
  if (platform::PoolOutstandingBytesAllTags() > baseline + 65536) __builtin_trap();
  return 0;
}
