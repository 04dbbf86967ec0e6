// The lower security service's outside inputs on a lower MAC built once over a simulated
// Tolvar adapter with two peers in its station table: KeySetRequest, KeyDeleteRequest and
// MH_OID_KEY_MATERIAL buffers of any bytes and length (any kind, with or without the
// count pointers), replies of any bytes into the two key-command completions, and the
// diagnostic set records. Each input is a sequence of such steps; the clock moves after
// each, so that replies, acknowledgements and the old-key timer run too. After each step
// every microcode slot is free or held by exactly one valid key.
#include "fuzz/msec_lower.h"

namespace {

// Each microcode slot is free and held by no valid key, or taken and held by exactly one:
// the two peers' keys, the global keys and the replaced global keys.
void CheckSlotOwners(MmacSecurityContext* s) {
  MsecLock lock(s);
  if (!lock.Acquire()) Fail("no station-table lock");
  const SecurityKey* holders[2 * 4 + 2 * kMsecGlobalKeys] = {};
  ULONG n = 0;
  for (const auto& peer : kPeers) {
    StationSecurity* sec = nullptr;
    if (prvmSecurityFindStation(s, peer, 1, &sec, nullptr, nullptr) != NDIS_STATUS_SUCCESS) continue;
    for (const SecurityKey* k : {&sec->UnicastKey, &sec->OldUnicastKey, &sec->MulticastKey, &sec->OldMulticastKey})
      holders[n++] = k;
  }
  for (ULONG id = 0; id < kMsecGlobalKeys; id++) {
    holders[n++] = &s->globalKeys[id];
    holders[n++] = &s->previousGlobalKeys[id];
  }
  for (ULONG slot = 0; slot < kMsecUCodeKeySlots; slot++) {
    if (s->slots[slot].state > kMsecSlotAcknowledged) Fail("a slot state out of range");
    ULONG owners = 0;
    for (ULONG i = 0; i < n; i++)
      if ((holders[i]->KeyFlags & KEY_FLAG_VALID) && holders[i]->UCodeKeyIndex == slot) owners++;
    if (owners != (s->slots[slot].state == kMsecSlotFree ? 0u : 1u)) Fail("a slot free under a key or held by none or two");
  }
}

}  // namespace

// Steps: a selector byte, a length byte, then that many bytes (cut at the input's end).
// Key requests whose address byte is small go to one of the two peers or the broadcast
// address, so that they reach the key store.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Lower* lower = new Lower();
  FlowProcessor* fp = lower->context.lowerFp;
  auto* s = reinterpret_cast<MmacSecurityContext*>(fp->services->slots[kMsecServiceId - 1]);
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t selector = data[at];
    size_t n = data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    std::unique_ptr<UCHAR[]> bytes(new UCHAR[n ? n : 1]);
    if (n) std::memcpy(bytes.get(), data + at, n);
    at += n;
    switch (selector % 6) {
      case 0:
      case 1:
      case 2: {  // a key set, a key delete or key material, as the OID routing builds it
        static constexpr ULONG kEvents[] = {MMAC_EV_KEY_SET, MMAC_EV_KEY_DELETE, MMAC_EV_OID_KEY_MATERIAL};
        const ULONG addressAt = selector % 6 == 0 ? 44 : 4;
        if (selector % 6 < 2 && n >= addressAt + 6 && bytes[addressAt] < 3) {
          static constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
          std::memcpy(&bytes[addressAt], bytes[addressAt] < 2 ? kPeers[bytes[addressAt]] : kBroadcast, 6);
        }
        OidEventRequest request{};
        ULONG written = 0, needed = 0, read = 0;
        request.oid = selector % 6 == 2 ? MH_OID_KEY_MATERIAL : selector % 6 == 1 ? MMAC_CMD_KEY_DELETE : MMAC_CMD_KEY_SET;
        request.buffer = n ? bytes.get() : nullptr;
        request.bufferLength = static_cast<ULONG>(n);
        request.outputLength = request.bufferLength;
        request.kind = (selector & 0x20) ? static_cast<USHORT>((selector >> 3) % 9) : kOidKindPrivateSet;
        request.bytesWritten = selector & 0x40 ? nullptr : &written;
        request.bytesNeeded = selector & 0x80 ? nullptr : &needed;
        request.methodBytesRead = &read;
        fpStartFlowWithEvent(fp, kEvents[selector % 6], 1, &request, kOidEventRequestLength);
        if (written > request.bufferLength && request.buffer) Fail("more bytes reported than the buffer holds");
        break;
      }
      case 3: {  // a reply of any bytes into one of the two completions
        if (n < 1) break;
        KeyCommandRecord record{};
        record.token = s->keyCounter - 2;
        record.slot = static_cast<UCHAR>(bytes[0] % 10);
        PVOID pair[2] = {msecPackRecord(record), nullptr};
        const TxReply reply{n > 1 ? bytes.get() + 1 : nullptr, static_cast<ULONG>(n - 1), (selector & 0x40) != 0};
        if (selector & 0x80)
          prvmSecAddWepCmdCB(s, &reply, pair);
        else
          prvmSecModCmdCB(s, &reply, pair);
        break;
      }
      case 4:  // a diagnostic set record of any length
        fpStartFlowWithEvent(fp, MMAC_EV_SV_SECURITY_SET, 1, bytes.get(), static_cast<ULONG>(n));
        break;
      case 5:  // the station re-created, a reset, a wake-on-WLAN configuration
        if (selector & 0x40) {
          fpStartFlowWithEvent(fp, MMAC_EV_WOW_CONFIG, 0, nullptr, 0);
        } else if (selector & 0x80) {
          fpStartFlowWithEvent(fp, MMAC_EV_RESET_COMPLETE, 0, nullptr, 0);
        } else {
          UCHAR added[12] = {};
          std::memcpy(added, kPeers[selector & 1], 6);
          fpStartFlowWithEvent(fp, MMAC_EV_NEW_STATION_ADDED, 0, added, sizeof(added));
        }
        break;
    }
    CheckSlotOwners(s);
    sched::AdvanceUs(static_cast<uint64_t>(selector) * 1000);
    sched::RunPending();
  }
  return 0;
}
