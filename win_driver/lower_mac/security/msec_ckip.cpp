// CKIP and WEP in software: MMH and the CKIP MICs, the per-packet key permutation, the
// MSDU check with its RFC 1042 rewrite, and the RC4 decryption of WEP and CKIP MPDUs.
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/tx_fragment.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/security/msec_ciphers.h"
#include "win_driver/lower_mac/security/msec_internal.h"
#include "win_driver/lower_mac/security/msec_tkip.h"

namespace {

// Two jobs share this code: proving a CKIP MSDU whole and fresh, and turning WEP or CKIP MPDU
// bodies back into plain text. Both MIC directions feed one MMH context in the order addresses,
// length, SNAP, sequence, type and payload, and both sides must hash identical bytes. The receive
// check compares the MIC, then the replay counter, and finally strips the encapsulation in place.
// RC4 decryption stands apart: it builds a per-packet seed, by permutation or by plain
// concatenation, and checks the CRC afterwards.
constexpr UCHAR kCkipSnapMic[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x02};
constexpr UCHAR kCkipSnapPlain[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
constexpr ULONG kCkipRewriteShift = 10;  // the MIC, the sequence and two SNAP bytes go

inline ULONG readBe32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 | p[3];
}
inline void writeBe32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v >> 24);
  p[1] = static_cast<UCHAR>(v >> 16);
  p[2] = static_cast<UCHAR>(v >> 8);
  p[3] = static_cast<UCHAR>(v);
}
inline USHORT rotl1(USHORT v) { return static_cast<USHORT>((v << 1) | (v >> 15)); }

// Runs once four bytes are gathered, with count already past them, hence the count - 1. Every
// fourth word encrypts the block number into four fresh coefficients: at count 20 the word is 4, q
// is 0 and block 1 is encrypted. The sum wraps modulo 2^64.
void mmhWord(MmhContext* mmh) {
  const ULONG word = (mmh->count - 1) / 4;
  const ULONG q = word % 4;
  if (q == 0) {
    UCHAR block[kAesBlockBytes] = {};
    writeBe32(block + 12, (mmh->count - 1) / 16);
    mSecurityAesEncrypt(&mmh->schedule, block, mmh->coefficients);
  }
  const ULONG64 m = readBe32(mmh->partial);
  const ULONG64 c = readBe32(mmh->coefficients + 4 * q);
  mmh->accumulator += m * c;
}

// Gives the update the callback shape that the payload reader takes, with the context first.
void mmhAppend(void* context, const UCHAR* data, ULONG length) { mSecurityMmhUpdate(data, length, static_cast<MmhContext*>(context)); }

// The MMH message's head: DA, SA, the length and the SNAP of a CKIP frame with MIC.
void mmhHead(MmhContext* mmh, const UCHAR* da, const UCHAR* sa, ULONG length) {
  mSecurityMmhUpdate(da, 6, mmh);
  mSecurityMmhUpdate(sa, 6, mmh);
  // The length is hashed as 16 bits, high byte first, so a larger value would lose its top bits.
  const UCHAR be[2] = {static_cast<UCHAR>(length >> 8), static_cast<UCHAR>(length)};
  mSecurityMmhUpdate(be, 2, mmh);
  mSecurityMmhUpdate(kCkipSnapMic, sizeof(kCkipSnapMic), mmh);
}

bool isCkipKey(const SecurityKey* key) {
  return key->Cipher == kMsecCipherCkip40 || key->Cipher == kMsecCipherCkip104;
}

}  // namespace

// ---- MMH ------------------------------------------------------------------------------------

void mSecurityMmhInit(MmhContext* mmh, const UCHAR* key) {
  RtlZeroMemory(mmh, sizeof(*mmh));
  RtlCopyMemory(mmh->key, key, sizeof(mmh->key));
  mSecurityAesExpandKey(&mmh->schedule, mmh->key);
}

// Bytes that do not fill a word wait in partial for the next call, so the way a message is cut
// into calls does not change the result. The head, for one, is 22 bytes and leaves two waiting.
void mSecurityMmhUpdate(const UCHAR* data, ULONG length, MmhContext* mmh) {
  if (!mmh || (!data && length)) {
    BREADCRUMB();
    return;
  }
  for (ULONG i = 0; i < length; ++i) {
    mmh->partial[mmh->count % 4] = data[i];
    ++mmh->count;
    if (mmh->count % 4 == 0) mmhWord(mmh);
  }
}

void mSecurityMmhFinal(MmhContext* mmh, UCHAR* out) {
  if (!mmh || !out) {
    BREADCRUMB();
    return;
  }
  // Zero padding completes the last word, and count moves with it so that mmhWord picks the right
  // coefficient. The context is therefore spent after this call.
  while (mmh->count % 4) {
    mmh->partial[mmh->count % 4] = 0;
    ++mmh->count;
    if (mmh->count % 4 == 0) mmhWord(mmh);
  }
  const ULONG64 a = mmh->accumulator;
  // Reduces modulo p = 2^32 + 15, where 2^32 equals -15, so the high half is folded in as -15
  // times itself. The result may be negative, which is why it is signed.
  const LONG64 s = static_cast<LONG64>(a & 0xFFFFFFFFu) - 15 * static_cast<LONG64>(a >> 32);
  // The second fold brings the value into the non-negative range. An accumulator of 2^32 gives s =
  // -15, whose low half is 4294967281 and high half -1, so t is 2^32.
  const ULONG64 t = static_cast<ULONG64>(static_cast<LONG64>(s & 0xFFFFFFFF) - 15 * (s >> 32));
  ULONG r = static_cast<ULONG>(t);
  // The limit reads as 0x10000000F with the suffix ULL, which is p itself. Taking p off the
  // truncated value only needs 15 off: t = 2^32 + 20 leaves r = 20, then 5.
  if (t > 0x10000000FULL) r -= 15;
  writeBe32(out, r);
}

// ---- CKIP MICs and keys ---------------------------------------------------------------------

void mSecurityCkipKeyPermute(const UCHAR* ckipKey, const UCHAR* iv, UCHAR ds, UCHAR* out) {
  USHORT k[8];
  for (int i = 0; i < 8; ++i) k[i] = static_cast<USHORT>(ckipKey[2 * i] | ckipKey[2 * i + 1] << 8);
  USHORT x[8];
  USHORT s = mSecurityTkipSbox(static_cast<USHORT>((iv[0] << 8 | iv[1]) ^ k[0]));
  x[0] = static_cast<USHORT>(s ^ ((ds & 0x03) << 8 | iv[2]));
  for (int j = 1; j < 8; ++j) {
    const USHORT next = mSecurityTkipSbox(static_cast<USHORT>(x[j - 1] ^ k[j]));
    // Each x also takes the S-box output of the step before, so s must be replaced only after this
    // line.
    x[j] = static_cast<USHORT>(next ^ s);
    s = next;
  }
  USHORT v[8];
  v[7] = static_cast<USHORT>(rotl1(k[0]) + x[7]);
  for (int j = 6; j >= 1; --j) v[j] = static_cast<USHORT>(rotl1(v[j + 1]) + x[j]);
  // The IV stays readable in the first three bytes. Only the high byte of v[1] is used, and v[2]
  // to v[7] fill bytes 4 to 15, low byte first.
  out[0] = iv[0];
  out[1] = iv[1];
  out[2] = iv[2];
  out[3] = static_cast<UCHAR>(v[1] >> 8);
  for (int j = 2; j < 8; ++j) {
    out[4 + 2 * (j - 2)] = static_cast<UCHAR>(v[j]);
    out[5 + 2 * (j - 2)] = static_cast<UCHAR>(v[j] >> 8);
  }
}

NDIS_STATUS mSecurityCkipCalculateTxMMH(const MmacFragDesc* desc, const SecurityKey* key, ULONG sequence,
                                        UCHAR* mic) {
  if (!desc || !key || !mic || !isCkipKey(key)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG headerAt = desc->txCommandLength;
  const ULONG end = desc->commandLength;
  // A llcStart of zero means there is no LLC header. Otherwise its eight bytes must lie behind the
  // MAC header and inside the command bytes, as the type is read from them below.
  if (desc->macHeaderLength < 24 || end > kFragCommandBytes || headerAt + desc->macHeaderLength > end ||
      (desc->llcStart && (desc->llcStart < headerAt + desc->macHeaderLength || desc->llcStart + 8u > end))) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR* header = desc->command + headerAt;
  MmhContext mmh;
  mSecurityMmhInit(&mmh, key->KeyMaterial);
  // Address 3 is hashed as the destination and address 2 as the source, while the receive side
  // takes addresses 1 and 3. The length counts the encapsulation, which is not yet in the
  // descriptor.
  mmhHead(&mmh, header + 16, header + 10, desc->payloadLength + kCkipEncapBytes);
  UCHAR tail[6];
  writeBe32(tail, sequence);
  tail[4] = desc->llcStart ? desc->command[desc->llcStart + 6] : 0;
  tail[5] = desc->llcStart ? desc->command[desc->llcStart + 7] : 0;
  mSecurityMmhUpdate(tail, sizeof(tail), &mmh);
  if (!prvmSecurityReadPayload(desc, mmhAppend, &mmh)) return STATUS_UNSUCCESSFUL;
  mSecurityMmhFinal(&mmh, mic);
  return STATUS_SUCCESS;
}

NDIS_STATUS mSecurityCkipCalculateRxMMH(const UCHAR* body, ULONG length, const UCHAR* header, const SecurityKey* key,
                                        ULONG* sequence, UCHAR* receivedMic, UCHAR* computedMic) {
  // The body must hold the whole encapsulation, or length - 12 below could wrap. The upper bound
  // keeps the length within its two hashed bytes.
  if (!body || !header || !key || !sequence || !receivedMic || !computedMic || length < kCkipEncapBytes ||
      length > 0xFFFF) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MmhContext mmh;
  mSecurityMmhInit(&mmh, key->KeyMaterial);
  mmhHead(&mmh, header + 4, header + 16, length);
  // Skips the SNAP, already hashed by the head, and the MIC at bytes 8 to 11, which cannot cover
  // itself. Sequence, type and payload follow as they lie in the body.
  mSecurityMmhUpdate(body + 12, length - 12, &mmh);
  mSecurityMmhFinal(&mmh, computedMic);
  RtlCopyMemory(receivedMic, body + 8, kCkipMicBytes);
  *sequence = readBe32(body + 12);
  return STATUS_SUCCESS;
}

// A failure status lets the caller retry with the replaced key, so the frame is left unchanged
// until every check has passed. A foreign SNAP instead returns success with drop set, as another
// key would not help. The caller holds the security lock, because the counter is read and then
// written.
NDIS_STATUS mSecurityCkipVerifyFrameIntegrity(MmacSecurityContext* ctx, SecurityKey* key, ULONG headerLength,
                                              MsduDesc* msdu, UCHAR* drop) {
  if (!ctx || !key || !msdu || !msdu->data || !drop || headerLength < 24 || msdu->length < headerLength) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!(key->KeyFlags & KEY_FLAG_CKIP_MIC)) return STATUS_SUCCESS;
  UCHAR* header = msdu->data;
  UCHAR* body = header + headerLength;
  const ULONG bodyLength = msdu->length - headerLength;
  if (bodyLength < sizeof(kCkipSnapMic) || RtlCompareMemory(body, kCkipSnapMic, sizeof(kCkipSnapMic)) != 8) {
    if (bodyLength >= sizeof(kCkipSnapPlain) && RtlCompareMemory(body, kCkipSnapPlain, sizeof(kCkipSnapPlain)) == 8)
      return STATUS_SUCCESS;
    *drop = 1;
    ++ctx->rxCkipForeignSnap;
    return STATUS_SUCCESS;
  }
  ULONG sequence = 0;
  UCHAR received[kCkipMicBytes];
  UCHAR computed[kCkipMicBytes];
  if (mSecurityCkipCalculateRxMMH(body, bodyLength, header, key, &sequence, received, computed) != STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  if (RtlCompareMemory(received, computed, kCkipMicBytes) != kCkipMicBytes) return STATUS_UNSUCCESSFUL;
  // Only odd sequences are accepted. The transmit side steps by two, so its parity never changes.
  if (!(sequence & 1)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG tid = prvmSecurityTid(header, headerLength);
  // The counters as u32 pairs per TID: unicast, then group-addressed (by address 1).
  const ULONG index = 2 * tid + (header[4] & 0x01);
  static_assert(sizeof(key->RSC) >= 2 * kMsecReplayTids * sizeof(ULONG));
  UCHAR* counterAt = reinterpret_cast<UCHAR*>(key->RSC) + index * sizeof(ULONG);
  ULONG counter;
  RtlCopyMemory(&counter, counterAt, sizeof(counter));
  // An equal sequence counts as a replay, while gaps are accepted. This runs after the MIC
  // comparison, so a frame with a wrong MIC cannot move the counter.
  if (sequence <= counter) {
    BREADCRUMB();
    BREADCRUMB();
    ++ctx->replayCount[tid];
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(counterAt, &sequence, sizeof(sequence));
  // AA AA 03 00 | 00 00 | protocol type: the header and the first four SNAP bytes move on.
  RtlMoveMemory(header + kCkipRewriteShift, header, headerLength + 4);
  // The moved SNAP bytes now sit at body 10 to 13. These zeros overwrite the rest of the old
  // sequence, and the type at 16 and 17 already stands in its place.
  body[14] = 0;
  body[15] = 0;
  // The frame now starts 10 bytes later and is 10 shorter, for example 90 instead of 100. Pointers
  // taken from the old start no longer show the header.
  msdu->data = header + kCkipRewriteShift;
  msdu->length = static_cast<USHORT>(msdu->length - kCkipRewriteShift);
  return STATUS_SUCCESS;
}

// ---- RC4 decryption of WEP and CKIP -----------------------------------------------------------

NDIS_STATUS secManagerRc4Decrypt(UCHAR* body, ULONG length, const SecurityKey* key, const UCHAR* header) {
  if (!body || !key || !header || length < kWepIvBytes + kWepIcvBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR seed[kCkipPacketKeyBytes];
  ULONG seedLength;
  // The flag decides, not the cipher: a CKIP key without it takes the WEP seed below, the three IV
  // bytes followed by a 5 or 13 byte key.
  if (key->KeyFlags & KEY_FLAG_CKIP_KP) {
    mSecurityCkipKeyPermute(key->KeyMaterial, body, static_cast<UCHAR>(header[1] & 0x03), seed);
    seedLength = kCkipPacketKeyBytes;
  } else if (key->KeyLength == 5 || key->KeyLength == 13) {
    RtlCopyMemory(seed, body, 3);
    RtlCopyMemory(seed + 3, key->KeyMaterial, key->KeyLength);
    seedLength = 3 + key->KeyLength;
  } else {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  Rc4Context rc4;
  secManagerRc4Init(&rc4, seed, seedLength);
  UCHAR* payload = body + kWepIvBytes;
  const ULONG payloadLength = length - kWepIvBytes - kWepIcvBytes;
  // The ICV was encrypted with the same key stream, so it is decrypted in one run with the
  // payload.
  secManagerRc4Crypt(&rc4, payload, payloadLength + kWepIcvBytes);
  UCHAR icv[kWepIcvBytes];
  mSecurityComputeCrc32(payload, payloadLength, icv);
  if (RtlCompareMemory(icv, payload + payloadLength, kWepIcvBytes) != kWepIcvBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}
