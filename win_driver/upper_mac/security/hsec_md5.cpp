// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104), for the CCKM element's MIC.
#include <cstring>

#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

constexpr ULONG kMd5BlockLength = 64;

// n must be from 1 to 31, because a shift by 32 is undefined for a 32-bit value. The shifts in
// kShift run from 4 to 23.
inline ULONG rotl(ULONG x, int n) { return (x << n) | (x >> (32 - n)); }

// Builds the word from bytes, least significant first, so neither the alignment of p nor the byte
// order of the processor matters: 01 02 03 04 gives 0x04030201.
inline ULONG load32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}

inline void store32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
  p[2] = static_cast<UCHAR>(v >> 16);
  p[3] = static_cast<UCHAR>(v >> 24);
}

// Per step: the shift, and the sine-derived constant of RFC 1321 3.4.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr ULONG kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

// Must run before the first secMd5Update. The block buffer needs no clearing, since only bytes
// that an update has stored there are ever hashed.
void secMd5Init(SecMd5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->length = 0;
}

void secMd5Transform(ULONG state[4], const UCHAR block[64]) {
  ULONG x[16];
  for (int i = 0; i < 16; ++i) x[i] = load32(block + 4 * i);
  ULONG a = state[0], b = state[1], c = state[2], d = state[3];
  // Four rounds of 16 steps, each with its own mixing function and its own order of message words.
  // In the second round i = 16, 17, 18 pick words 1, 6, 11; the third starts at word 5, and the
  // fourth at word 0 followed by 7.
  for (int i = 0; i < 64; ++i) {
    ULONG f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // The sums are meant to wrap modulo 2^32, which unsigned arithmetic guarantees.
    const ULONG next = b + rotl(a + f + kSine[i] + x[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void secMd5Update(SecMd5Context* context, const UCHAR* data, ULONG length) {
  // The fill level of the buffer is derived from the total length, so it must be taken before the
  // length is increased.
  ULONG used = static_cast<ULONG>(context->length % kMd5BlockLength);
  context->length += length;
  if (used) {
    // Tops up a partly filled block first. With 60 bytes buffered and 10 arriving, 4 complete the
    // block, which is hashed, and the last 6 are buffered at the end of the function.
    const ULONG take = length < kMd5BlockLength - used ? length : kMd5BlockLength - used;
    std::memcpy(context->block + used, data, take);
    data += take;
    length -= take;
    used += take;
    // The input is used up but the block is still incomplete, so it must wait for more data.
    if (used < kMd5BlockLength) return;
    secMd5Transform(context->state, context->block);
  }
  for (; length >= kMd5BlockLength; data += kMd5BlockLength, length -= kMd5BlockLength)
    secMd5Transform(context->state, data);
  // The buffer is empty at this point, so the remainder goes to its start.
  if (length) std::memcpy(context->block, data, length);
}

void secMd5Final(SecMd5Context* context, UCHAR digest[16]) {
  // The message's length in bits, taken before the padding changes it.
  const ULONG64 bits = context->length << 3;
  static constexpr UCHAR kPadding[kMd5BlockLength] = {0x80};
  const ULONG used = static_cast<ULONG>(context->length % kMd5BlockLength);
  // Pads to 56 bytes modulo 64, leaving room for the 8-byte length. With 3 bytes used it adds 53,
  // with 60 used it adds 60, reaching 120. The count is between 1 and 64, so the 0x80 byte is
  // always included and kPadding is long enough.
  secMd5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  UCHAR tail[8];
  store32(tail, static_cast<ULONG>(bits));
  store32(tail + 4, static_cast<ULONG>(bits >> 32));
  // These 8 bytes complete the block, so this update hashes it and the state is final.
  secMd5Update(context, tail, sizeof(tail));
  for (int i = 0; i < 4; ++i) store32(digest + 4 * i, context->state[i]);
  // The context is wiped, so it needs secMd5Init before it can be used again.
  prvhSecWipe(context, sizeof(*context));
}

void secHmacMd5(const UCHAR* key, ULONG keyLength, const UCHAR* message, ULONG length, UCHAR out[16]) {
  UCHAR pad[kMd5BlockLength] = {};
  SecMd5Context md5;
  // A key longer than a block is replaced by its 16-byte digest, and the rest of the pad stays
  // zero. A key of exactly 64 bytes is used as it is.
  if (keyLength > kMd5BlockLength) {
    secMd5Init(&md5);
    secMd5Update(&md5, key, keyLength);
    secMd5Final(&md5, pad);
  } else if (keyLength) {
    std::memcpy(pad, key, keyLength);
  }
  for (UCHAR& b : pad) b ^= 0x36;
  UCHAR inner[16];
  secMd5Init(&md5);
  secMd5Update(&md5, pad, sizeof(pad));
  if (length) secMd5Update(&md5, message, length);
  secMd5Final(&md5, inner);
  // Turns the inner pad into the outer one in place by cancelling 0x36 and applying 0x5C. A key
  // byte 0x0B was 0x3D and becomes 0x57, which equals 0x0B ^ 0x5C.
  for (UCHAR& b : pad) b ^= 0x36 ^ 0x5C;
  secMd5Init(&md5);
  secMd5Update(&md5, pad, sizeof(pad));
  secMd5Update(&md5, inner, sizeof(inner));
  secMd5Final(&md5, out);
  // The pad still holds the key XORed with a constant, so it must not be left on the stack.
  prvhSecWipe(pad, sizeof(pad));
  prvhSecWipe(inner, sizeof(inner));
  prvhSecWipe(&md5, sizeof(md5));
}
