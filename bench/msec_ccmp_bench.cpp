// CCMP, WEP and CKIP in software per 1,500-byte frame: decryption and verification of a
// CCMP MPDU the microcode left encrypted (with its PN check), the RC4 decryption of a WEP
// MPDU, the CKIP MMH of an MSDU. Each reports its time as a ratio to OpenSSL on the same
// buffers in the same run (CCM decrypt and encrypt, RC4), and the pool allocations per frame.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/security/msec_ciphers.h"
#include "win_driver/lower_mac/security/msec_internal.h"
#include "win_driver/lower_mac/security/msec_tkip.h"

// The key re-installation is not reached here.
NDIS_STATUS prvmSecurityResendStationKey(MmacSecurityContext*, SecurityKey*, const UCHAR*, FlowContext*,
                                         MibLockRequest*) {
  return NDIS_STATUS_SUCCESS;
}

namespace {

using Bytes = std::vector<UCHAR>;
using Clock = std::chrono::steady_clock;

constexpr ULONG kFrameBytes = 1500;
// Repetitions over which each OpenSSL reference time is averaged.
constexpr int kRounds = 4000;
const UCHAR kHeader[24] = {0x08, 0x42, 0x2c, 0x00, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x02, 0x03,
                           0x04, 0x05, 0x06, 0x07, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xd0, 0x02};
const UCHAR kCcmpHeader[8] = {0x01, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00};

// The statics load each provider once per process, however often this is called. RC4 lives in
// OpenSSL's legacy provider, and loading a provider explicitly turns off the automatic loading of
// the default one, so both are named.
void LoadProviders() {
  static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  (void)standard;
  (void)legacy;
}

// Builds a fixed 16-byte key, 0x40 to 0x4F, with all other fields zero, including the receive
// counters. The AES block benchmark uses it too.
SecurityKey CcmpKey() {
  SecurityKey key{};
  key.Cipher = kMsecCipherCcmp;
  key.KeyLength = 16;
  key.KeyFlags = KEY_FLAG_VALID;
  for (int i = 0; i < 16; ++i) key.KeyMaterial[i] = static_cast<UCHAR>(0x40 + i);
  return key;
}

// ns per OpenSSL AES-128-CCM over `payload` with the MPDU's nonce and AAD: decrypt (with
// the tag check) when `decrypt`, else encrypt (what the adapter model spends).
double OpenSslCcmNanoseconds(const SecurityKey& key, const UCHAR* nonce, const UCHAR* aad, ULONG aadLength,
                             Bytes& payload, UCHAR* tag, bool decrypt) {
  // Providers, context and output buffer are set up before the clock starts, so the average covers
  // only the cipher calls.
  LoadProviders();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Output goes to a separate buffer, so `payload` is unchanged and every round works on the same
  // input.
  Bytes out(payload.size());
  int n = 0;
  const auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    if (decrypt) {
      // The cipher is chosen first without key or nonce, because CCM must know its nonce and tag
      // lengths before those are set.
      EVP_DecryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, tag);
      EVP_DecryptInit_ex(c, nullptr, nullptr, key.KeyMaterial, nonce);
      // CCM puts the message length into its first block, so the total is announced, with null
      // buffers, before the AAD and the data.
      EVP_DecryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(payload.size()));
      EVP_DecryptUpdate(c, nullptr, &n, aad, static_cast<int>(aadLength));
      // For CCM this one update both decrypts and checks the tag set above, so no final call
      // follows.
      EVP_DecryptUpdate(c, out.data(), &n, payload.data(), static_cast<int>(payload.size()));
    } else {
      EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
      // A null tag on the encrypt side sets only the tag length, 8 bytes.
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
      EVP_EncryptInit_ex(c, nullptr, nullptr, key.KeyMaterial, nonce);
      EVP_EncryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(payload.size()));
      EVP_EncryptUpdate(c, nullptr, &n, aad, static_cast<int>(aadLength));
      EVP_EncryptUpdate(c, out.data(), &n, payload.data(), static_cast<int>(payload.size()));
      // CCM yields no further bytes here, so the start of `out` is not overwritten; the tag can be
      // read afterwards.
      EVP_EncryptFinal_ex(c, out.data(), &n);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_GET_TAG, 8, tag);
    }
    benchmark::DoNotOptimize(out.data());
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
  EVP_CIPHER_CTX_free(c);
  return ns;
}

// Each round sets the key anew, so the time includes the RC4 key schedule as well as the
// keystream. The buffer is encrypted in place and its contents change from round to round, so
// callers pass a scratch copy; RC4's work depends on the length, not on the data.
double OpenSslRc4Nanoseconds(const UCHAR* key, ULONG keyLength, UCHAR* buffer, ULONG length) {
  LoadProviders();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
    // The length has to be set before the key, since it decides how many key bytes the next call
    // reads.
    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keyLength));
    EVP_EncryptInit_ex2(ctx, nullptr, key, nullptr, nullptr);
    EVP_EncryptUpdate(ctx, buffer, &n, buffer, static_cast<int>(length));
    benchmark::DoNotOptimize(buffer);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return ns;
}

// Reads the clock and the allocation count itself, so it must be called straight after the loop,
// with `start` and `allocationsBefore` taken right before it. The callers compute their ratios
// from the ns_per_frame counter set here, so they do that after this call.
void Report(benchmark::State& state, Clock::time_point start, uint64_t allocationsBefore) {
  const double n = static_cast<double>(state.iterations());
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
  state.counters["ns_per_frame"] = ns;
  state.counters["pool_allocs"] = static_cast<double>(platform::PoolAllocationCount() - allocationsBefore) / n;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}

// One CCMP MPDU of 1,500 payload bytes the microcode left encrypted: nonce and AAD, counter
// mode, CBC-MAC and the MIC compare, then the PN check.
void BM_CcmpReceiveMpdu1500(benchmark::State& state) {
  dbgLogConstruct();
  auto ctx = std::make_unique<MmacSecurityContext>();
  SecurityKey key = CcmpKey();
  UCHAR nonce[13], aad[30];
  const ULONG aadLength = mSecurityCcmpBuildNonceAad(kHeader, 24, kCcmpHeader, nonce, aad);
  Bytes plain(kFrameBytes);
  for (ULONG i = 0; i < kFrameBytes; ++i) plain[i] = static_cast<UCHAR>(i * 7);
  // Sealed by OpenSSL; its encrypt and decrypt are timed on the same bytes.
  UCHAR tag[8];
  // Still plaintext while the encrypt time is taken; the sealing below then overwrites it with the
  // ciphertext.
  Bytes sealed = plain;
  const double encryptNs = OpenSslCcmNanoseconds(key, nonce, aad, aadLength, sealed, tag, false);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key.KeyMaterial, nonce);
  EVP_EncryptUpdate(c, nullptr, &n, nullptr, kFrameBytes);
  EVP_EncryptUpdate(c, nullptr, &n, aad, static_cast<int>(aadLength));
  EVP_EncryptUpdate(c, sealed.data(), &n, plain.data(), kFrameBytes);
  EVP_EncryptFinal_ex(c, sealed.data(), &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_GET_TAG, 8, tag);
  EVP_CIPHER_CTX_free(c);
  // Has to come after the sealing: the tag check needs the ciphertext together with its matching
  // tag.
  const double decryptNs = OpenSslCcmNanoseconds(key, nonce, aad, aadLength, sealed, tag, true);

  // The body is laid out as received: 8 bytes of CCMP header, 1500 of ciphertext and 8 of MIC,
  // 1516 in all.
  Bytes body(kCcmpHeader, kCcmpHeader + 8);
  body.insert(body.end(), sealed.begin(), sealed.end());
  body.insert(body.end(), tag, tag + 8);
  Bytes work = body;
  const uint64_t allocationsBefore = platform::PoolAllocationCount();
  const auto start = Clock::now();
  for (auto _ : state) {
    // Brings back the sealed bytes, so that each iteration starts from ciphertext whatever the
    // last one left in the buffer. This copy counts in ns_per_frame.
    std::memcpy(work.data(), body.data(), body.size());
    key.RSC[0] = {};  // the same PN passes again
    // The replay check runs only if the decryption succeeded, and on the same buffer; a failure of
    // either ends the benchmark.
    if (mSecurityCcmpDecrypt(ctx.get(), work.data(), static_cast<ULONG>(work.size()), kHeader, 24, &key) !=
            STATUS_SUCCESS ||
        mSecurityCcmMPDUReplayCheck(ctx.get(), &key, kHeader, 24, work.data(), static_cast<ULONG>(work.size()),
                                    FALSE) != STATUS_SUCCESS) {
      state.SkipWithError("the MPDU did not verify");
      break;
    }
    benchmark::ClobberMemory();
  }
  Report(state, start, allocationsBefore);
  const double ns = state.counters["ns_per_frame"];
  state.counters["openssl_ccm_decrypt_ns"] = decryptNs;
  state.counters["openssl_ccm_encrypt_ns"] = encryptNs;
  // Above 1 the driver's code is slower than OpenSSL on the same bytes. ns_per_frame also holds
  // the buffer copy and the PN check, which the OpenSSL time does not.
  state.counters["ratio_to_openssl_decrypt"] = ns / decryptNs;
  state.counters["ratio_to_openssl_encrypt"] = ns / encryptNs;
  dbgLogRelease();
}
BENCHMARK(BM_CcmpReceiveMpdu1500);

// One WEP-104 MPDU of 1,500 payload bytes: RC4 key schedule, keystream and the ICV check.
void BM_WepReceiveMpdu1500(benchmark::State& state) {
  dbgLogConstruct();
  SecurityKey key{};
  key.Cipher = kMsecCipherWep104;
  key.KeyLength = 13;
  key.KeyFlags = KEY_FLAG_VALID;
  for (int i = 0; i < 13; ++i) key.KeyMaterial[i] = static_cast<UCHAR>(0x50 + i);
  // Four bytes of IV header, 1500 of payload and four of ICV make 1508.
  Bytes body(4 + kFrameBytes + 4);
  body[0] = 1;
  body[1] = 2;
  body[2] = 3;
  for (ULONG i = 0; i < kFrameBytes; ++i) body[4 + i] = static_cast<UCHAR>(i * 11);
  // The ICV is computed over the plaintext, before the encryption, because WEP encrypts it along
  // with the payload.
  mSecurityComputeCrc32(body.data() + 4, kFrameBytes, body.data() + 4 + kFrameBytes);
  UCHAR seed[16] = {1, 2, 3};
  // The RC4 seed is the three IV bytes followed by the 13 key bytes, 16 in all. Its first three
  // must equal body[0] to body[2], from which a receiver rebuilds the seed.
  std::memcpy(seed + 3, key.KeyMaterial, 13);
  Rc4Context rc4;
  secManagerRc4Init(&rc4, seed, 16);
  // Encrypts payload and ICV, 1504 bytes, and leaves the IV header in clear.
  secManagerRc4Crypt(&rc4, body.data() + 4, kFrameBytes + 4);
  Bytes work = body;
  // Runs on `work`, which it changes in place; the loop refills that buffer from `body` before
  // every decryption.
  const double openSslNs = OpenSslRc4Nanoseconds(seed, 16, work.data() + 4, kFrameBytes + 4);
  const uint64_t allocationsBefore = platform::PoolAllocationCount();
  const auto start = Clock::now();
  for (auto _ : state) {
    std::memcpy(work.data(), body.data(), body.size());
    if (secManagerRc4Decrypt(work.data(), static_cast<ULONG>(work.size()), &key, kHeader) != STATUS_SUCCESS) {
      state.SkipWithError("the MPDU did not decrypt");
      break;
    }
    benchmark::ClobberMemory();
  }
  Report(state, start, allocationsBefore);
  state.counters["openssl_rc4_ns"] = openSslNs;
  state.counters["ratio_to_openssl_rc4"] = state.counters["ns_per_frame"] / openSslNs;
  dbgLogRelease();
}
BENCHMARK(BM_WepReceiveMpdu1500);

// The CKIP MIC (MMH, AES-generated coefficients) of one 1,500-byte MSDU.
void BM_CkipMicMsdu1500(benchmark::State& state) {
  dbgLogConstruct();
  UCHAR ckipKey[16];
  for (int i = 0; i < 16; ++i) ckipKey[i] = static_cast<UCHAR>(0x30 + i);
  Bytes msdu(kFrameBytes);
  for (ULONG i = 0; i < kFrameBytes; ++i) msdu[i] = static_cast<UCHAR>(i * 13);
  Bytes copy = msdu;
  UCHAR seed[16] = {};
  // RC4 over the same length serves as a yardstick for speed; it is a different algorithm, so the
  // ratio does not compare equal work.
  const double openSslNs = OpenSslRc4Nanoseconds(seed, 16, copy.data(), kFrameBytes);
  UCHAR mic[4];
  const uint64_t allocationsBefore = platform::PoolAllocationCount();
  const auto start = Clock::now();
  for (auto _ : state) {
    // A new context for every MSDU puts the initialization from the key into the time per frame,
    // along with update and final.
    MmhContext mmh;
    mSecurityMmhInit(&mmh, ckipKey);
    mSecurityMmhUpdate(msdu.data(), kFrameBytes, &mmh);
    mSecurityMmhFinal(&mmh, mic);
    benchmark::DoNotOptimize(mic);
  }
  Report(state, start, allocationsBefore);
  state.counters["openssl_rc4_ns"] = openSslNs;
  state.counters["ratio_to_openssl_rc4"] = state.counters["ns_per_frame"] / openSslNs;
  dbgLogRelease();
}
BENCHMARK(BM_CkipMicMsdu1500);

// AES-128 of one block, the step every CCMP and MMH cost is made of.
void BM_Aes128Block(benchmark::State& state) {
  AesKeySchedule schedule;
  const SecurityKey key = CcmpKey();
  // The key is expanded once outside the loop, so only the block encryption is timed.
  mSecurityAesExpandKey(&schedule, key.KeyMaterial);
  UCHAR block[16] = {};
  for (auto _ : state) {
    // Encrypts in place, so each output is the next input and every encryption has to wait for the
    // one before.
    mSecurityAesEncrypt(&schedule, block, block);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_Aes128Block);

}  // namespace

BENCHMARK_MAIN();
