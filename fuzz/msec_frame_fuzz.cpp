// The security frame path's received frames: MPDUs and MSDUs of any bytes and any
// receive status through the two receive hooks, from a peer whose pairwise and group keys
// are of the cipher the input's first byte picks (WEP-40, WEP-104, TKIP, CCMP, CKIP with
// key permutation and MIC). Each frame lies in a buffer of its own size, so that a read
// past it is caught.
#include "fuzz/msec_lower.h"

namespace {

struct CipherKey {
  ULONG cipher;
  ULONG length;
  ULONG flags;
};
constexpr CipherKey kCiphers[] = {
    {kMsecRequestCipherWep, 5, 0},
    {kMsecRequestCipherWep, 13, 0},
    {kMsecCipherTkip, 32, 0},
    {kMsecCipherCcmp, 16, 0},
    {kMsecRequestCipherCkip, 16, KEY_FLAG_CKIP_KP | KEY_FLAG_CKIP_MIC},
};

void SetKey(FlowProcessor* fp, const CipherKey& c, bool group) {
  KeySetRequest r{};
  for (ULONG i = 0; i < sizeof(r.key); i++) r.key[i] = static_cast<UCHAR>(0x21 + i);
  r.keyIndex = group ? 1 : 0;
  r.cipher = c.cipher;
  r.keyLength = c.length;
  std::memcpy(r.address, kPeers[0], 6);
  r.flags = c.flags | (group ? KEY_FLAG_GROUP : KEY_FLAG_TX);
  OidEventRequest request{};
  ULONG written = 0, needed = 0, read = 0;
  request.oid = MMAC_CMD_KEY_SET;
  request.buffer = &r;
  request.bufferLength = sizeof(r);
  request.outputLength = sizeof(r);
  request.kind = kOidKindPrivateSet;
  request.bytesWritten = &written;
  request.bytesNeeded = &needed;
  request.methodBytesRead = &read;
  fpStartFlowWithEvent(fp, MMAC_EV_KEY_SET, 1, &request, kOidEventRequestLength);
}

}  // namespace

// The first byte picks the cipher; then steps of a selector byte, four status bytes, a
// length byte and that many frame bytes. A frame of 16 bytes or more comes from the peer
// (address 2), to us or to a group (address 1 by the selector).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Lower* lower = new Lower();
  static int installed = -1;
  FlowProcessor* fp = lower->context.lowerFp;
  if (size < 1) return 0;
  const int cipher = data[0] % 5;
  if (cipher != installed) {
    SetKey(fp, kCiphers[cipher], false);
    SetKey(fp, kCiphers[cipher], true);
    sched::AdvanceUs(5000);
    sched::RunPending();
    installed = cipher;
  }
  size_t at = 1;
  while (at + 6 <= size) {
    const uint8_t selector = data[at];
    ULONG status;
    std::memcpy(&status, data + at + 1, sizeof(status));
    size_t n = data[at + 5];
    at += 6;
    if (n > size - at) n = size - at;
    std::unique_ptr<UCHAR[]> frame(new UCHAR[n ? n : 1]);
    if (n) std::memcpy(frame.get(), data + at, n);
    at += n;
    if (n >= 16) {
      std::memcpy(frame.get() + 10, kPeers[0], 6);
      frame[4] = static_cast<UCHAR>((frame[4] & 0xFE) | (selector & 0x01));
    }
    if (selector & 0x02) {
      MpduDesc mpdu{};
      mpdu.frame = frame.get();
      mpdu.frameLength = static_cast<USHORT>(n);
      mpdu.status = status;
      mpdu.rxTime = static_cast<LONGLONG>(selector >> 4);
      mpdu.multicastMatch = (selector & 0x04) ? 1 : 0;
      mpdu.panFrame = (selector & 0x08) ? 1 : 0;
      MrxMpduEventRecord record{&mpdu, 0};
      fpStartFlowWithEvent(fp, MMAC_EV_RX_MPDU_SECURITY, 0, &record, sizeof(record));
      if (mpdu.ivGap + mpdu.trailer > n) Fail("security lengths past the MPDU");
    } else {
      MsduDesc msdu{};
      msdu.data = frame.get();
      msdu.length = static_cast<USHORT>(n);
      msdu.securityWord = static_cast<USHORT>(status & 0x3);
      msdu.port = (selector & 0x08) ? 1 : 0;
      MrxMsduEventRecord record{&msdu, 0};
      fpStartFlowWithEvent(fp, MMAC_EV_RX_MSDU_SECURITY, 0, &record, sizeof(record));
      if (msdu.data < frame.get() || msdu.data + msdu.length > frame.get() + n) Fail("the MSDU left its buffer");
    }
    sched::AdvanceUs(static_cast<uint64_t>(selector) * 100);
    sched::RunPending();
  }
  return 0;
}
