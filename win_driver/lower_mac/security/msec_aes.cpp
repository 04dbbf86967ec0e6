// AES-128 block encryption (FIPS-197): four encryption T-tables for the rounds and the
// S-box spread to words for the last round and the key expansion, made at compile time.
#include "win_driver/lower_mac/security/msec_ciphers.h"
#include "win_driver/lower_mac/security/msec_internal.h"

namespace {

struct AesTables {
  ULONG te[4][256];  // te[k]: the column (2s, s, s, 3s) rotated by k bytes
  ULONG s[4][256];   // the S-box value at byte k
};

constexpr ULONG rotl8(ULONG v, int k) { return k ? (v << (8 * k)) | (v >> (32 - 8 * k)) : v; }

constexpr AesTables makeTables() {
  AesTables t{};
  for (int i = 0; i < 256; ++i) {
    const UCHAR s = aesSbox(static_cast<UCHAR>(i));
    const UCHAR s2 = gfMul2(s);
    const UCHAR s3 = static_cast<UCHAR>(s2 ^ s);
    // Least significant byte first: the column's bytes are 2s, s, s, 3s.
    const ULONG column = static_cast<ULONG>(s2) | static_cast<ULONG>(s) << 8 | static_cast<ULONG>(s) << 16 |
                         static_cast<ULONG>(s3) << 24;
    for (int k = 0; k < 4; ++k) {
      t.te[k][i] = rotl8(column, k);
      t.s[k][i] = static_cast<ULONG>(s) << (8 * k);
    }
  }
  return t;
}

constexpr AesTables kAes = makeTables();

inline ULONG load(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}
inline void store(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
  p[2] = static_cast<UCHAR>(v >> 16);
  p[3] = static_cast<UCHAR>(v >> 24);
}

}  // namespace

void mSecurityAesExpandKey(AesKeySchedule* schedule, const UCHAR* key) {
  ULONG* w = schedule->rk;
  for (int i = 0; i < 4; ++i) w[i] = load(key + 4 * i);
  UCHAR rcon = 1;
  for (int i = 4; i < 44; ++i) {
    ULONG t = w[i - 1];
    if (i % 4 == 0) {
      // SubWord(RotWord(t)) XOR Rcon, bytes least significant first.
      t = kAes.s[0][(t >> 8) & 0xFF] ^ kAes.s[1][(t >> 16) & 0xFF] ^ kAes.s[2][t >> 24] ^ kAes.s[3][t & 0xFF] ^ rcon;
      rcon = gfMul2(rcon);
    }
    w[i] = w[i - 4] ^ t;
  }
}

void mSecurityAesEncrypt(const AesKeySchedule* schedule, const UCHAR* in, UCHAR* out) {
  const ULONG* rk = schedule->rk;
  ULONG s0 = load(in) ^ rk[0], s1 = load(in + 4) ^ rk[1], s2 = load(in + 8) ^ rk[2], s3 = load(in + 12) ^ rk[3];
  const auto& te = kAes.te;
  for (int round = 1; round < 10; ++round) {
    rk += 4;
    const ULONG t0 = te[0][s0 & 0xFF] ^ te[1][(s1 >> 8) & 0xFF] ^ te[2][(s2 >> 16) & 0xFF] ^ te[3][s3 >> 24] ^ rk[0];
    const ULONG t1 = te[0][s1 & 0xFF] ^ te[1][(s2 >> 8) & 0xFF] ^ te[2][(s3 >> 16) & 0xFF] ^ te[3][s0 >> 24] ^ rk[1];
    const ULONG t2 = te[0][s2 & 0xFF] ^ te[1][(s3 >> 8) & 0xFF] ^ te[2][(s0 >> 16) & 0xFF] ^ te[3][s1 >> 24] ^ rk[2];
    const ULONG t3 = te[0][s3 & 0xFF] ^ te[1][(s0 >> 8) & 0xFF] ^ te[2][(s1 >> 16) & 0xFF] ^ te[3][s2 >> 24] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const auto& s = kAes.s;
  store(out, s[0][s0 & 0xFF] ^ s[1][(s1 >> 8) & 0xFF] ^ s[2][(s2 >> 16) & 0xFF] ^ s[3][s3 >> 24] ^ rk[0]);
  store(out + 4, s[0][s1 & 0xFF] ^ s[1][(s2 >> 8) & 0xFF] ^ s[2][(s3 >> 16) & 0xFF] ^ s[3][s0 >> 24] ^ rk[1]);
  store(out + 8, s[0][s2 & 0xFF] ^ s[1][(s3 >> 8) & 0xFF] ^ s[2][(s0 >> 16) & 0xFF] ^ s[3][s1 >> 24] ^ rk[2]);
  store(out + 12, s[0][s3 & 0xFF] ^ s[1][(s0 >> 8) & 0xFF] ^ s[2][(s1 >> 16) & 0xFF] ^ s[3][s2 >> 24] ^ rk[3]);
}
