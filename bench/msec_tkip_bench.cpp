// TKIP in software, per 1,500-byte frame: the receive of an MPDU the microcode left
// encrypted (replay check, phase 2, RC4, CRC-32) and the Michael MIC of an MSDU. Each
// reports its time as a ratio to OpenSSL's RC4 (key schedule and keystream) over the same
// buffer, measured in the same run, and the pool allocations per frame.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/security/msec_internal.h"
#include "win_driver/lower_mac/security/msec_tkip.h"

// The key re-installation is not reached here (A never moves).
NDIS_STATUS prvmSecurityResendStationKey(MmacSecurityContext*, SecurityKey*, const UCHAR*, FlowContext*,
                                         MibLockRequest*) {
  return NDIS_STATUS_SUCCESS;
}

namespace {

using Bytes = std::vector<UCHAR>;
using Clock = std::chrono::steady_clock;

constexpr ULONG kFrameBytes = 1500;
const UCHAR kHeader[24] = {0x08, 0x42, 0x2c, 0x00, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x02, 0x03,
                           0x04, 0x05, 0x06, 0x07, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xd0, 0x02};

// ns per RC4 of OpenSSL (16-byte key schedule, then `length` bytes) over `buffer`.
double OpenSslRc4Nanoseconds(UCHAR* buffer, ULONG length) {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)standard;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  UCHAR key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  constexpr int kRounds = 4000;
  int n = 0;
  const auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    key[0] = static_cast<UCHAR>(r);
    EVP_EncryptInit_ex2(ctx, cipher, key, nullptr, nullptr);
    EVP_EncryptUpdate(ctx, buffer, &n, buffer, static_cast<int>(length));
    benchmark::DoNotOptimize(buffer);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return ns;
}

SecurityKey BenchKey() {
  SecurityKey key{};
  key.Cipher = kMsecCipherTkip;
  key.KeyLength = 16;
  key.KeyFlags = KEY_FLAG_VALID;
  for (int i = 0; i < 16; ++i) key.tkip.temporalKey[i] = static_cast<UCHAR>(0x40 + i);
  for (int i = 0; i < 8; ++i) key.tkip.rxMicKey[i] = static_cast<UCHAR>(0x70 + i);
  mSecurityTkipKeyMixingPhase1(&key.tkip.rxPhase1A, &key, kHeader + 10, 0);
  return key;
}

// The body (IV on) of a 1,500-byte MPDU with IV16 1, IV32 0, sealed with the driver's
// own key mixing, RC4 and CRC-32.
Bytes SealedBody(const SecurityKey& key) {
  Bytes body(8 + kFrameBytes + 4);
  const UCHAR iv[8] = {0x00, 0x20, 0x01, 0x20, 0, 0, 0, 0};
  std::memcpy(body.data(), iv, 8);
  for (ULONG i = 0; i < kFrameBytes; ++i) body[8 + i] = static_cast<UCHAR>(i * 7);
  mSecurityComputeCrc32(body.data() + 8, kFrameBytes, body.data() + 8 + kFrameBytes);
  UCHAR rc4Key[16];
  mSecurityTkipKeyMixingPhase2(&key, &key.tkip.rxPhase1A, 1, rc4Key);
  Rc4Context rc4;
  secManagerRc4Init(&rc4, rc4Key, 16);
  secManagerRc4Crypt(&rc4, body.data() + 8, kFrameBytes + 4);
  return body;
}

void Report(benchmark::State& state, Clock::time_point start, uint64_t allocationsBefore, double openSslNs) {
  const double n = static_cast<double>(state.iterations());
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
  state.counters["ns_per_frame"] = ns;
  state.counters["openssl_rc4_ns"] = openSslNs;
  state.counters["ratio_to_openssl_rc4"] = ns / openSslNs;
  state.counters["pool_allocs"] = static_cast<double>(platform::PoolAllocationCount() - allocationsBefore) / n;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}

// Receive of one MPDU the microcode did not decrypt: replay check, then decryption (phase
// 2, RC4 key schedule and keystream, CRC-32 of the payload).
void BM_TkipReceiveMpdu1500(benchmark::State& state) {
  dbgLogConstruct();
  auto ctx = std::make_unique<MmacSecurityContext>();
  SecurityKey key = BenchKey();
  const Bytes sealed = SealedBody(key);
  Bytes work = sealed;
  const double openSslNs = OpenSslRc4Nanoseconds(work.data() + 8, kFrameBytes);
  const uint64_t allocationsBefore = platform::PoolAllocationCount();
  const auto start = Clock::now();
  for (auto _ : state) {
    std::memcpy(work.data(), sealed.data(), sealed.size());
    key.RSC[0] = {};  // the same counter passes again
    if (mSecurityTkipMPDUReplayCheck(ctx.get(), &key, kHeader, 24, work.data(), static_cast<ULONG>(work.size()), FALSE) != STATUS_SUCCESS ||
        mSecurityTkipDecrypt(work.data(), static_cast<ULONG>(work.size()), kHeader, 24, &key) != STATUS_SUCCESS) {
      state.SkipWithError("the frame did not decrypt");
      break;
    }
    benchmark::ClobberMemory();
  }
  Report(state, start, allocationsBefore, openSslNs);
  dbgLogRelease();
}
BENCHMARK(BM_TkipReceiveMpdu1500);

// Michael of one received 1,500-byte MSDU (1,492 bytes of data, then the MIC).
void BM_TkipMichaelMsdu1500(benchmark::State& state) {
  dbgLogConstruct();
  const SecurityKey key = BenchKey();
  Bytes msdu(kFrameBytes);
  for (ULONG i = 0; i < kFrameBytes; ++i) msdu[i] = static_cast<UCHAR>(i * 13);
  const double openSslNs = OpenSslRc4Nanoseconds(msdu.data(), kFrameBytes);
  UCHAR received[8];
  UCHAR computed[8];
  const uint64_t allocationsBefore = platform::PoolAllocationCount();
  const auto start = Clock::now();
  for (auto _ : state) {
    mSecurityTkipCalculateMichael(msdu.data(), kFrameBytes, kHeader, 24, key.tkip.rxMicKey, received, computed);
    benchmark::DoNotOptimize(computed);
  }
  Report(state, start, allocationsBefore, openSslNs);
  dbgLogRelease();
}
BENCHMARK(BM_TkipMichaelMsdu1500);

// The parts: phase 1 (only when IV32 moves), phase 2, RC4 alone, CRC-32 alone.
void BM_TkipPhase1(benchmark::State& state) {
  const SecurityKey key = BenchKey();
  TkipPhase1Key p1;
  ULONG iv32 = 0;
  for (auto _ : state) {
    mSecurityTkipKeyMixingPhase1(&p1, &key, kHeader + 10, ++iv32);
    benchmark::DoNotOptimize(p1);
  }
}
BENCHMARK(BM_TkipPhase1);

void BM_TkipPhase2(benchmark::State& state) {
  const SecurityKey key = BenchKey();
  UCHAR rc4Key[16];
  USHORT iv16 = 0;
  for (auto _ : state) {
    mSecurityTkipKeyMixingPhase2(&key, &key.tkip.rxPhase1A, ++iv16, rc4Key);
    benchmark::DoNotOptimize(rc4Key);
  }
}
BENCHMARK(BM_TkipPhase2);

void BM_Rc4Frame1500(benchmark::State& state) {
  Bytes buffer(kFrameBytes, 0x5A);
  UCHAR key[16] = {};
  for (auto _ : state) {
    ++key[0];
    Rc4Context rc4;
    secManagerRc4Init(&rc4, key, 16);
    secManagerRc4Crypt(&rc4, buffer.data(), kFrameBytes);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_Rc4Frame1500);

void BM_Crc32Frame1500(benchmark::State& state) {
  Bytes buffer(kFrameBytes, 0x5A);
  UCHAR icv[4];
  for (auto _ : state) {
    mSecurityComputeCrc32(buffer.data(), kFrameBytes, icv);
    benchmark::DoNotOptimize(icv);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_Crc32Frame1500);

}  // namespace

BENCHMARK_MAIN();
