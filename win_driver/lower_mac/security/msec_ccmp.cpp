// CCMP in software: the CCM core (counter mode and CBC-MAC on AES-128), the nonce and AAD
// of an MPDU, its decryption and verification, and the PN replay check across a rekey.
#include "win_driver/framework/driver_build.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/security/msec_ciphers.h"

namespace {

// Handles a received CCMP MPDU in two separate steps, decryption and replay check, each reading
// the raw 802.11 header for itself. Decryption derives the nonce and AAD from the two headers,
// turns ciphertext and MIC into plaintext in place, then recomputes the MIC over that plaintext
// and compares. The replay check touches no payload: it weighs the PN against the TID's counters
// of the key and of its predecessor, and stores it on success. The steps share the key record and
// the count of frames without extended IV.
constexpr USHORT kFcToDs = 0x0100;
constexpr USHORT kFcFromDs = 0x0200;
constexpr USHORT kFcOrder = 0x8000;
constexpr ULONG kNonceBytes = 13;
// 22 bytes for every frame, 6 for address 4 and 2 for the QoS control; the caller's AAD buffer
// relies on this maximum.
constexpr ULONG kMaxAadBytes = 30;

inline USHORT frameControl(const UCHAR* header) { return static_cast<USHORT>(header[0] | header[1] << 8); }
inline bool isQosData(USHORT fc) { return (fc & 0x0C) == 0x08 && (fc & 0x80); }
inline bool fourAddresses(USHORT fc) { return (fc & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs); }

// PN of a CCMP header: low part PN1 << 8 | PN0, high part PN5..PN2.
inline USHORT pnLow(const UCHAR* h) { return static_cast<USHORT>(h[1] << 8 | h[0]); }
inline ULONG pnHigh(const UCHAR* h) {
  return static_cast<ULONG>(h[4]) | static_cast<ULONG>(h[5]) << 8 | static_cast<ULONG>(h[6]) << 16 |
         static_cast<ULONG>(h[7]) << 24;
}
// Strict 48-bit comparison, high part first: PN 0x10000 (high 1, low 0) is above high 0, low
// 0xFFFF. An equal PN is not above, so a repeated frame fails.
inline bool pnAbove(USHORT low, ULONG high, const SecurityCounter& c) {
  return high > c.high || (high == c.high && low > c.low);
}
inline bool counterZero(const SecurityCounter& c) { return c.low == 0 && c.high == 0; }

// The counter takes the last two bytes, so blocks differ only while i stays within 16 bits; a
// payload of 0xFFFF bytes needs i up to 4096.
void counterBlock(UCHAR* a, const UCHAR* nonce, ULONG i) {
  a[0] = 0x01;
  RtlCopyMemory(a + 1, nonce, kNonceBytes);
  a[14] = static_cast<UCHAR>(i >> 8);
  a[15] = static_cast<UCHAR>(i);
}

void addBytes(CbcMacState* state, const UCHAR* data, ULONG length) {
  for (ULONG i = 0; i < length; ++i) cbcmacAddByte(state, data[i]);
}
// Zero bytes up to the end of the block being built.
void fillBlock(CbcMacState* state) {
  while (state->count) cbcmacAddByte(state, 0);
}

}  // namespace

ULONG prvmSecurityHeaderLength(const UCHAR* header) {
  const USHORT fc = frameControl(header);
  ULONG length = fourAddresses(fc) ? 30 : 24;
  if (isQosData(fc)) length += (fc & kFcOrder) ? 6 : 2;
  return length;
}

// Offset 0 can mean "no QoS control" because a real one follows at least 24 bytes of header.
ULONG prvmSecurityQosOffset(const UCHAR* header) {
  const USHORT fc = frameControl(header);
  if (!isQosData(fc)) return 0;
  return fourAddresses(fc) ? 30 : 24;
}

ULONG prvmSecurityTid(const UCHAR* header, ULONG headerLength) {
  const ULONG qos = prvmSecurityQosOffset(header);
  return qos && qos < headerLength ? (header[qos] & 0x0F) : 0;
}

// ---- CCM core -------------------------------------------------------------------------------

void cbcmacInit(CbcMacState* state, const UCHAR* key, ULONG keyLength) {
  RtlZeroMemory(state->block, sizeof(state->block));
  state->count = 0;
  state->hasSchedule = 0;
  if (key && keyLength == 16) {
    mSecurityAesExpandKey(&state->schedule, key);
    state->hasSchedule = 1;
  }
}

// Between calls count stays below 16. After a full block, `block` holds the chained value that the
// next bytes are XORed into, so it must not be cleared there. Needs a key schedule from
// cbcmacInit.
void cbcmacAddByte(CbcMacState* state, UCHAR value) {
  state->block[state->count++] ^= value;
  if (state->count == kAesBlockBytes) {
    mSecurityAesEncrypt(&state->schedule, state->block, state->block);
    state->count = 0;
  }
}

// Continues from whatever the state holds, so it needs a freshly initialised one: a second MAC on
// the same state would chain onto the first.
bool cbcmacUpdateIntegrity(CbcMacState* state, const UCHAR* nonce, const UCHAR* aad, ULONG aadLength,
                           const UCHAR* payload, ULONG payloadLength, UCHAR* mic) {
  // The two-byte AAD length form ends at 0xFEFF, and L = 2 leaves 16 bits for the payload length
  // in B_0.
  if (!state->hasSchedule || aadLength > 0xFEFF || payloadLength > 0xFFFF) return false;
  UCHAR b0[kAesBlockBytes];
  b0[0] = 0x59;  // Adata, M = 8, L = 2
  RtlCopyMemory(b0 + 1, nonce, kNonceBytes);
  b0[14] = static_cast<UCHAR>(payloadLength >> 8);
  b0[15] = static_cast<UCHAR>(payloadLength);
  addBytes(state, b0, sizeof(b0));
  // The length prefix shares the first block with the AAD: 22 AAD bytes make 24 and get 8 zero
  // bytes, while 30 make exactly 32 and get none.
  const UCHAR length[2] = {static_cast<UCHAR>(aadLength >> 8), static_cast<UCHAR>(aadLength)};
  addBytes(state, length, sizeof(length));
  addBytes(state, aad, aadLength);
  fillBlock(state);
  addBytes(state, payload, payloadLength);
  fillBlock(state);
  RtlCopyMemory(mic, state->block, kCcmpMicBytes);
  return true;
}

void mSecurityCcmpCtrDecrypt(const AesKeySchedule* schedule, const UCHAR* nonce, UCHAR* payload, ULONG payloadLength,
                             UCHAR* mic) {
  UCHAR a[kAesBlockBytes];
  UCHAR stream[kAesBlockBytes];
  // Counter 0 is kept for the MIC, so the payload starts at 1. A 20-byte payload uses all of A_1's
  // stream and the first 4 bytes of A_2's.
  for (ULONG i = 1, at = 0; at < payloadLength; ++i, at += kAesBlockBytes) {
    counterBlock(a, nonce, i);
    mSecurityAesEncrypt(schedule, a, stream);
    const ULONG n = payloadLength - at < kAesBlockBytes ? payloadLength - at : kAesBlockBytes;
    for (ULONG k = 0; k < n; ++k) payload[at + k] ^= stream[k];
  }
  counterBlock(a, nonce, 0);
  mSecurityAesEncrypt(schedule, a, stream);
  for (ULONG k = 0; k < kCcmpMicBytes; ++k) mic[k] ^= stream[k];
}

bool mSecurityCcmDecryptVerify(const UCHAR* key, const UCHAR* nonce, const UCHAR* aad, ULONG aadLength,
                               UCHAR* payload, ULONG payloadLength, UCHAR* mic) {
  CbcMacState state;
  cbcmacInit(&state, key, 16);
  // Decryption comes first because the MAC covers plaintext. It only reads the key schedule,
  // leaving the block and count fresh for the MAC. After a mismatch the buffer is already changed,
  // so the caller must discard it and cannot retry with another key.
  mSecurityCcmpCtrDecrypt(&state.schedule, nonce, payload, payloadLength, mic);
  UCHAR computed[kCcmpMicBytes];
  if (!cbcmacUpdateIntegrity(&state, nonce, aad, aadLength, payload, payloadLength, computed)) return false;
  // Every byte compared, whatever the first difference.
  UCHAR diff = 0;
  for (ULONG k = 0; k < kCcmpMicBytes; ++k) diff |= static_cast<UCHAR>(computed[k] ^ mic[k]);
  return diff == 0;
}

// ---- CCMP MPDUs -----------------------------------------------------------------------------

ULONG mSecurityCcmpBuildNonceAad(const UCHAR* header, ULONG headerLength, const UCHAR* ccmpHeader, UCHAR* nonce,
                                 UCHAR* aad) {
  if (headerLength < 24 || prvmSecurityHeaderLength(header) > headerLength) return 0;
  const USHORT fc = frameControl(header);
  const ULONG qos = prvmSecurityQosOffset(header);
  nonce[0] = static_cast<UCHAR>(qos ? header[qos] & 0x0F : 0);
  RtlCopyMemory(nonce + 1, header + 10, 6);
  // The PN goes in most significant byte first, skipping bytes 2 and 3 of the CCMP header: header
  // bytes 7, 6, 5, 4, 1, 0 land in nonce[7] to nonce[12].
  for (ULONG k = 0; k < 6; ++k) nonce[7 + k] = ccmpHeader[k < 4 ? 7 - k : 5 - k];
  // Subtype bits 4-6, Retry, Power Management and More Data cleared; the Order bit of a
  // QoS data frame too, as its HT control is not protected.
  USHORT maskedFc = static_cast<USHORT>(fc & 0xC78F);
  // Example: a retried QoS frame with control 0x4988 gives 0x4188, the same value as its first
  // transmission, so both authenticate alike.
  if (qos) maskedFc = static_cast<USHORT>(maskedFc & ~kFcOrder);
  aad[0] = static_cast<UCHAR>(maskedFc);
  aad[1] = static_cast<UCHAR>(maskedFc >> 8);
  RtlCopyMemory(aad + 2, header + 4, 18);
  aad[20] = static_cast<UCHAR>(header[22] & 0x0F);
  aad[21] = 0;
  ULONG length = 22;
  if (fourAddresses(fc)) {
    RtlCopyMemory(aad + length, header + 24, 6);
    length += 6;
  }
  if (qos) {
    aad[length] = static_cast<UCHAR>(header[qos] & 0x0F);
    aad[length + 1] = 0;
    length += 2;
  }
  return length;
}

NDIS_STATUS mSecurityCcmpDecrypt(MmacSecurityContext* ctx, UCHAR* body, ULONG length, const UCHAR* header,
                                 ULONG headerLength, const SecurityKey* key) {
  if (!ctx || !body || !header || !key || length < 4) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Tested before the full length, so a body of 4 to 15 bytes without the bit is still counted.
  // The 4-byte minimum above makes this read valid.
  if (!(body[3] & kCcmpExtIvBit)) {
    BREADCRUMB();
    ++ctx->rxMpduNoExtIv;
    return STATUS_UNSUCCESSFUL;
  }
  if (length < kCcmpHeaderBytes + kCcmpMicBytes || key->KeyLength != 16) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR nonce[kNonceBytes];
  UCHAR aad[kMaxAadBytes];
  const ULONG aadLength = mSecurityCcmpBuildNonceAad(header, headerLength, body, nonce, aad);
  if (!aadLength) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Cannot wrap, as at least 16 bytes were required; a body of exactly 16 has an empty payload and
  // is still verified.
  const ULONG payloadLength = length - kCcmpHeaderBytes - kCcmpMicBytes;
  UCHAR* payload = body + kCcmpHeaderBytes;
  if (!mSecurityCcmDecryptVerify(key->KeyMaterial, nonce, aad, aadLength, payload, payloadLength,
                                 payload + payloadLength)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// A pass stores the PN at once, so call this only after the MIC was accepted; otherwise an
// unverified PN could advance the counter and make genuine frames fail. `multicast` affects only
// the statistics, not the verdict.
NDIS_STATUS mSecurityCcmMPDUReplayCheck(MmacSecurityContext* ctx, SecurityKey* key, const UCHAR* header,
                                        ULONG headerLength, const UCHAR* ccmpHeader, ULONG ccmpLength,
                                        BOOLEAN multicast) {
  if (!ctx || !key || !header || !ccmpHeader || headerLength < 24 || ccmpLength < kCcmpHeaderBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!(ccmpHeader[3] & kCcmpExtIvBit)) {
    BREADCRUMB();
    ++ctx->rxMpduNoExtIv;
    return STATUS_UNSUCCESSFUL;
  }
  const USHORT low = pnLow(ccmpHeader);
  const ULONG high = pnHigh(ccmpHeader);
  const ULONG tid = prvmSecurityTid(header, headerLength);
  const ULONG fragment = header[22] & 0x0F;
  SecurityCounter* counter = &key->RSC[tid];
  // After a rekey the sender may continue its PN from the previous key: mode 1 checks the
  // new key's frames against that counter (and keeps both), mode 2 refuses them.
  SecurityCounter* previous = nullptr;
  SecurityKey* old = key->previousKey;
  // A zero previous counter means no PN to continue from, so the new key's own counter decides.
  if (ctx->ccmpRekeyPnCheckMode != 0 && old && old != key && (old->KeyFlags & KEY_FLAG_VALID) &&
      !counterZero(old->RSC[tid])) {
    if (pnAbove(low, high, old->RSC[tid])) {
      // This refusal leaves the counters unchanged and is not counted as a replay.
      if (ctx->ccmpRekeyPnCheckMode == 2) return STATUS_UNSUCCESSFUL;
      previous = &old->RSC[tid];
    } else {
      // A PN at or below the old counter shows that the sender restarted its numbering. With the
      // old counter at 500, a frame with PN 3 clears it, and from then on this TID is judged by
      // the new key's counter alone. The clearing stands even if this frame then fails.
      old->RSC[tid] = SecurityCounter{};
    }
  }
  const SecurityCounter& compare = previous ? *previous : *counter;
  bool pass;
  // Later fragments must follow without a gap, carrying from low to high: after low 0xFFFF, high 2
  // only low 0, high 3 passes.
  if (fragment == 0)
    pass = pnAbove(low, high, compare);
  else
    pass = compare.low == 0xFFFF ? (low == 0 && high == compare.high + 1) : (low == compare.low + 1 && high == compare.high);
  if (pass) {
    const SecurityCounter value{low, 0, high};
    // The key's own counter too: once the previous key's is cleared, a replay of this frame
    // meets it.
    *counter = value;
    // Keeps the old counter in step, so the next frame of a continued PN sequence is again
    // compared with the latest value.
    if (previous) *previous = value;
    return STATUS_SUCCESS;
  }
  BREADCRUMB();
  ++ctx->replayCount[tid];
#if defined(WLAN_NDIS6)
  // A frame with a group address 1 but no `multicast` flag enters neither statistic, only
  // replayCount.
  if (multicast)
    ++ctx->statistics[kMsecStatMulticast + kMsecStatCcmpReplays];
  else if (!(header[4] & 0x01))
    ++ctx->statistics[kMsecStatCcmpReplays];
#else
  (void)multicast;
#endif
  return STATUS_UNSUCCESSFUL;
}
