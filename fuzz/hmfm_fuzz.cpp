// The management-frame service's receive side: sequences of beacons and probe responses
// with any receive record through HMAC_EV_RX_MGMT_FRAME, with update-IE requests and list
// queries between them, on a wlanmp6 linked in and brought up under the host (once per
// process). After each input every element list node points into its entry's stored
// bodies, no list holds more than 25, and a delete-all leaves the table empty and, over
// the run, no pool bytes behind (outstanding bytes stay within 64 KiB of the first input's,
// the room the lookaside lists keep; a leak of any size per input passes that in a run).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/hosted_fuzz.h"
#include "platform/kernel/kernel.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"
#include "win_driver/upper_mac/scan_connection/hmfm_internal.h"

namespace {

struct Stack : fuzz::HostedStack {
  FlowProcessor* fp = upper();
};

using fuzz::Input;

void check(Mib* mib) {
  HmfmTableLock lock(mib, false);
  MibRecordIterator* it = nullptr;
  if (mibBssTblGetAllRecords(mib->bssTable, kMibAllTypes, &it) != NDIS_STATUS_SUCCESS || !it) return;
  void* record = nullptr;
  for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
       st = mibRecordIteratorMoveNext(it, &record)) {
    if (!fuzz::ElementListsSound(*prvHmfmDescription(mib->bssTable, record), true)) __builtin_trap();
  }
  mibRecordIteratorFree(it);
}

void oid(FlowProcessor* fp, ULONG event, USHORT kind, Input& in) {
  const size_t length = in.u8() * 16u + in.u8();
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[length ? length : 1]);
  for (size_t i = 0; i < length; i++) buffer[i] = in.u8();
  ULONG written = 0, read = 0, needed = 0;
  OidEventRequest r{};
  r.buffer = length ? buffer.get() : nullptr;
  r.bufferLength = static_cast<ULONG>(length);
  r.outputLength = static_cast<ULONG>(length);
  r.bytesWritten = &written;
  r.methodBytesRead = &read;
  r.bytesNeeded = &needed;
  r.kind = kind;
  fpStartFlowWithEvent(fp, event, 1, &r, sizeof(r));
  if (written > length || (kind == 6 && read > length)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();  // lives for the process
  stack->adapter->ForgetStatusLog();  // the log would grow input by input
  Input in{data, size};
  Mib* mib = stack->fp->mib;
  for (int step = 0; step < 16 && in.left; step++) {
    const uint8_t op = in.u8();
    if ((op & 7) < 5) {
      // A beacon or probe response of the given body bytes, from a few BSSIDs.
      size_t body = in.u8() * 8u + in.u8();
      if (body > in.left) body = in.left;
      std::vector<uint8_t> frame(24 + body, 0);
      frame[0] = (op & 1) ? 0x50 : 0x80;
      frame[10] = frame[16] = 0x02;
      frame[15] = frame[21] = op >> 5;
      for (size_t i = 0; i < body; i++) frame[24 + i] = in.u8();
      HmfmRxInfo info{};
      info.signal = in.u8();
      info.channel = in.u8();
      info.phyFlags = in.u8() & 1;
      RxMgmtFrameRecord record{&info, frame.data(), static_cast<ULONG>(frame.size())};
      fpStartFlowWithEvent(stack->fp, HMAC_EV_RX_MGMT_FRAME, 0, &record, sizeof(record));
      sched::AdvanceMs(1);
    } else if ((op & 7) == 5) {
      oid(stack->fp, HMAC_EV_OID_UPDATE_IE, 2, in);
    } else if ((op & 7) == 6) {
      oid(stack->fp, HMAC_EV_OID_DOT11_ENUM_BSS_LIST, 6, in);
    } else {
      oid(stack->fp, HMAC_EV_OID_802_11_BSSID_LIST, 1, in);
    }
    check(mib);
  }
  // Delete-all (the radio-off road) leaves no entry.
  fpStartFlowWithEvent(stack->fp, HMAC_EV_RADIO_OFF_NO_SETUP, 0, nullptr, 0);
  {
    HmfmTableLock lock(mib, false);
    MibRecordIterator* it = nullptr;
    if (mibBssTblGetAllRecords(mib->bssTable, kMibAllTypes, &it) == NDIS_STATUS_SUCCESS && it) __builtin_trap();
  }
  // Remove whatever the store holds so that the next input starts alike.
  HmfmService* s = hmfmOf(scGetService(stack->fp->services, kHmfmServiceId));
  KIRQL irql;
  KeAcquireSpinLock(&s->store.lock, &irql);
  UCHAR* old = s->store.buffer;
  s->store.buffer = nullptr;
  s->store.count = 0;
  for (LONG& b : s->store.bytes) b = 0;
  KeReleaseSpinLock(&s->store.lock, irql);
  if (old) OsFreeMemory(old);
  static uint64_t baseline = platform::PoolOutstandingBytesAllTags();
  if (platform::PoolOutstandingBytesAllTags() > baseline + 65536) __builtin_trap();
  return 0;
}
