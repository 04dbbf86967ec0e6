/*
 * Runs the station's side of the WPA2 and WPA pre-shared-key handshakes on OpenSSL primitives, and
 * decodes two security indications from raw buffers. Receive decodes a PDU, filters it by
 * descriptor, flags and replay counter, and hands it to one of three message handlers. Message 1
 * yields a pending key set in tptk_, message 3 proves it and moves it into ptk_, and group
 * messages then rely on ptk_, so the handlers depend on that order. Handlers that check a MIC do
 * so before decrypting or parsing key data, and they store the replay counter once the message has
 * been accepted. Replies leave through config_.send before the key callbacks run.
 */
#include "platform/ndis/host/supplicant.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace platform::ndis::host::supplicant {
namespace {

constexpr uint8_t kEapolPacketKey = 3;
// The 802.1X length field does not count these four bytes, so a whole frame is kEapolHeader plus
// that field.
constexpr size_t kEapolHeader = 4;
constexpr uint8_t kElementRsn = 0x30, kElementVendor = 0xDD;
constexpr uint8_t kOuiIeee[3] = {0x00, 0x0F, 0xAC};
constexpr uint8_t kKdeGtk = 1;

// Neither this reader nor Get32Le checks bounds; the caller must have established that the bytes
// at the offset exist.
uint16_t Get16Be(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
void Put16Be(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
uint32_t Get32Le(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
// Returns false in every case, so a decoder can report and leave in one statement. A null error is
// allowed, and Receive passes one.
bool Fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}
// Reads four bytes unchecked, so callers test the buffer's length first. The size is
// little-endian, unlike the EAPOL fields: for size 20 the header is 80 01 14 00.
bool HeaderIs(const Bytes& b, uint16_t size) {
  return b[0] == 0x80 && b[1] == 1 && static_cast<uint16_t>(b[2] | b[3] << 8) == size;
}

// RC4 lives in OpenSSL's legacy provider; a library context of our own holds it, so that
// nothing else in the process sees the legacy algorithms.
OSSL_LIB_CTX* LegacyContext() {
  // A function-local static is initialised once, even with concurrent first callers, and the
  // context is then kept for the life of the process.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c) {
      OSSL_PROVIDER_load(c, "legacy");
      // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so it
      // is named here as well.
      OSSL_PROVIDER_load(c, "default");
    }
    return c;
  }();
  return ctx;
}

const EVP_CIPHER* WrapCipher(size_t kek_length) {
  switch (kek_length) {
    case 16: return EVP_aes_128_wrap();
    case 24: return EVP_aes_192_wrap();
    case 32: return EVP_aes_256_wrap();
    default: return nullptr;
  }
}

// One path for both directions. Wrapping adds an 8-byte integrity block, so 16 bytes become 24 and
// unwrapping 24 gives 16 back; this is why the smallest input differs by direction. The output is
// written on success alone, so a failed unwrap leaves the caller's buffer as it was.
bool WrapOrUnwrap(bool wrap, const Bytes& kek, const Bytes& in, Bytes* out) {
  const EVP_CIPHER* cipher = WrapCipher(kek.size());
  if (!cipher || in.size() % 8 != 0 || in.size() < (wrap ? 16u : 24u)) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  // OpenSSL refuses wrap-mode ciphers through the EVP interface unless the context carries this
  // flag, and it has to be set before the init call.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // Sized for the larger direction, wrapping; the resize below trims it to what was really
  // produced.
  Bytes result(in.size() + 8);
  int n = 0, tail = 0;
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, kek.data(), nullptr, wrap ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, result.data(), &n, in.data(), static_cast<int>(in.size())) == 1 && n > 0 &&
            EVP_CipherFinal_ex(ctx, result.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return false;
  result.resize(static_cast<size_t>(n + tail));
  *out = std::move(result);
  return true;
}

// Gives the full digest, 16 bytes for MD5 and 20 for SHA-1, or an empty result on failure, which
// callers detect by size.
Bytes Hmac(const EVP_MD* md, const Bytes& key, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n)) return {};
  out.resize(n);
  return out;
}

// The comparison time does not depend on where the first difference lies, so a wrong MIC does not
// reveal how many of its leading bytes were right.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

// The elements of decrypted key data; false when one runs past the end. A 0xDD byte
// followed by zeros to the end is the key-wrap padding.
struct KeyDataParts {
  Bytes rsnElement, wpaElement;
  bool haveGtk = false;
  uint8_t gtkId = 0;
  bool gtkTransmit = false;
  Bytes gtk;
};
// Walks id, length, body elements and skips kinds it does not know. If an element occurs twice,
// the later one replaces the earlier. On false, the output may already hold elements read before
// the bad one.
bool ParseKeyData(const Bytes& d, KeyDataParts* out) {
  size_t i = 0;
  while (i < d.size()) {
    // This test comes before the length checks because padding need not form an element: a single
    // 0xDD as the last byte has no length byte and would otherwise count as truncated.
    if (d[i] == kElementVendor &&
        std::all_of(d.begin() + static_cast<std::ptrdiff_t>(i) + 1, d.end(), [](uint8_t v) { return v == 0; }))
      return true;
    if (i + 2 > d.size()) return false;
    const size_t len = d[i + 1];
    if (i + 2 + len > d.size()) return false;
    const uint8_t* body = d.data() + i + 2;
    if (d[i] == kElementRsn) {
      // The stored element keeps its id and length bytes, so OnMessage3 can compare it whole with
      // the configured one.
      out->rsnElement.assign(d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
    } else if (d[i] == kElementVendor && len >= 4 && std::memcmp(body, kOuiIeee, 3) == 0 && body[3] == kKdeGtk) {
      // Four bytes of OUI and type, one of flags and one skipped come before the key, so a 16-byte
      // group key has length 22. Without this check a length of 4 or 5 would put the start of the
      // key past its end.
      if (len < 6) return false;
      out->haveGtk = true;
      // The low two bits are the key id and the next is the transmit flag: a flags byte of 0x05
      // gives id 1 with transmit set.
      out->gtkId = body[4] & 0x03;
      out->gtkTransmit = (body[4] & 0x04) != 0;
      out->gtk.assign(body + 6, body + len);
    } else if (d[i] == kElementVendor && len >= 4 && body[0] == 0x00 && body[1] == 0x50 && body[2] == 0xF2 &&
               body[3] == 1) {
      out->wpaElement.assign(d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
    }
    i += 2 + len;
  }
  return true;
}

// Folds from the last byte down, making the first byte the lowest: 05 01 followed by zeros gives
// 0x0105, or 261.
uint64_t RscValue(const std::array<uint8_t, 8>& rsc) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | rsc[static_cast<size_t>(i)];
  return v;
}

// Serves pairwise and group keys alike; any cipher value other than TKIP gets 16 bytes.
size_t KeyLength(uint32_t cipher) { return cipher == kCipherTkip ? 32 : 16; }

}  // namespace

// ---- Primitives -----------------------------------------------------------------------------
Bytes PskFromPassphrase(const std::string& passphrase, const Bytes& ssid) {
  if (passphrase.size() < 8 || passphrase.size() > 63 || ssid.size() > 32) return {};
  // Bytes above 126 are refused whether char is signed or not: as signed values they are negative
  // and fail the lower bound.
  for (char c : passphrase)
    if (c < 32 || c > 126) return {};
  Bytes psk(32);
  if (PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()), ssid.data(),
                             static_cast<int>(ssid.size()), 4096, 32, psk.data()) != 1)
    return {};
  return psk;
}

Bytes Prf(const Bytes& key, const std::string& label, const Bytes& data, size_t bits) {
  Bytes input(label.begin(), label.end());
  input.push_back(0);
  input.insert(input.end(), data.begin(), data.end());
  input.push_back(0);  // the counter i
  Bytes out;
  // Each SHA-1 block adds 20 bytes, so 384 bits take three blocks (60 bytes cut to 48) and 512
  // bits take four (80 cut to 64).
  for (uint8_t i = 0; out.size() * 8 < bits; i++) {
    input.back() = i;
    const Bytes block = Hmac(EVP_sha1(), key, input);
    if (block.empty()) return {};
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(bits / 8);
  return out;
}

// Addresses and nonces are sorted bytewise, not placed by role, so both ends build the same input
// and reach the same key whichever side computes it.
Bytes PairwiseKeyExpansion(const Bytes& pmk, const MacAddress& aa, const MacAddress& spa, const Bytes& anonce,
                           const Bytes& snonce, size_t bits) {
  Bytes data;
  const auto& lowAddr = std::min(aa, spa);
  const auto& highAddr = std::max(aa, spa);
  data.insert(data.end(), lowAddr.begin(), lowAddr.end());
  data.insert(data.end(), highAddr.begin(), highAddr.end());
  const bool anonceFirst = std::lexicographical_compare(anonce.begin(), anonce.end(), snonce.begin(), snonce.end());
  const Bytes& lowNonce = anonceFirst ? anonce : snonce;
  const Bytes& highNonce = anonceFirst ? snonce : anonce;
  data.insert(data.end(), lowNonce.begin(), lowNonce.end());
  data.insert(data.end(), highNonce.begin(), highNonce.end());
  return Prf(pmk, "Pairwise key expansion", data, bits);
}

bool AesKeyWrap(const Bytes& kek, const Bytes& plain, Bytes* wrapped) { return WrapOrUnwrap(true, kek, plain, wrapped); }
bool AesKeyUnwrap(const Bytes& kek, const Bytes& wrapped, Bytes* plain) {
  return WrapOrUnwrap(false, kek, wrapped, plain);
}

// Encrypts zeros to obtain the raw key stream, drops the first skip bytes and XORs the rest with
// the data, so the same call encrypts and decrypts. A failure returns an empty result, which
// DecryptKeyData notices by comparing sizes.
Bytes Rc4(const Bytes& key, const Bytes& data, size_t skip) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(LegacyContext(), "RC4", nullptr);
  EVP_CIPHER_CTX* ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
  Bytes out;
  if (ctx) {
    unsigned key_length = static_cast<unsigned>(key.size());
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_KEYLEN, &key_length),
                                 OSSL_PARAM_construct_end()};
    Bytes stream(skip + data.size(), 0);
    Bytes result(stream.size());
    int n = 0;
    // Initialised in two steps: the key length must be in force before the key is read, because
    // RC4 defaults to 16 bytes and DecryptKeyData passes 32.
    if (EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, params) == 1 &&
        EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr) == 1 &&
        EVP_EncryptUpdate(ctx, result.data(), &n, stream.data(), static_cast<int>(stream.size())) == 1 &&
        static_cast<size_t>(n) == stream.size()) {
      out.resize(data.size());
      for (size_t i = 0; i < data.size(); i++) out[i] = data[i] ^ result[skip + i];
    }
  }
  // Both free functions accept null, so this also covers a failed fetch or allocation.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

Bytes EapolKeyMic(unsigned version, const Bytes& kck, const Bytes& frame) {
  if (version == 1) return Hmac(EVP_md5(), kck, frame);
  if (version == 2) {
    Bytes mic = Hmac(EVP_sha1(), kck, frame);
    // The guard keeps a failed, empty digest empty; resizing it would turn the failure into a MIC
    // of 16 zero bytes.
    if (mic.size() >= 16) mic.resize(16);
    return mic;
  }
  return {};
}

// ---- EAPOL-Key frames -----------------------------------------------------------------------
Bytes EncodeEapolKey(const EapolKey& key) {
  Bytes b(kEapolKeyFixed + key.keyData.size(), 0);
  b[0] = key.protocolVersion;
  b[1] = kEapolPacketKey;
  Put16Be(b, 2, static_cast<uint16_t>(b.size() - kEapolHeader));
  b[4] = key.descriptorType;
  Put16Be(b, 5, key.info);
  Put16Be(b, 7, key.keyLength);
  // Most significant byte first: the shift runs from 56 at i = 0 down to 0 at i = 7.
  for (int i = 0; i < 8; i++) b[9 + static_cast<size_t>(i)] = static_cast<uint8_t>(key.replayCounter >> (56 - 8 * i));
  std::copy(key.nonce.begin(), key.nonce.end(), b.begin() + 17);
  std::copy(key.iv.begin(), key.iv.end(), b.begin() + 49);
  std::copy(key.rsc.begin(), key.rsc.end(), b.begin() + 65);
  // 73..80: the key id field, reserved
  std::copy(key.mic.begin(), key.mic.end(), b.begin() + kEapolKeyMicOffset);
  Put16Be(b, 97, static_cast<uint16_t>(key.keyData.size()));
  std::copy(key.keyData.begin(), key.keyData.end(), b.begin() + kEapolKeyFixed);
  return b;
}

// The order of the checks matters: each one makes the next read valid. Once the body is known to
// fit the PDU and to reach kEapolKeyFixed, the fixed offsets below need no further tests. The
// output is assigned at the end, so a rejected PDU leaves it untouched.
bool DecodeEapolKey(const Bytes& pdu, EapolKey* out, std::string* error) {
  if (pdu.size() < kEapolHeader) return Fail(error, "short 802.1X header");
  if (pdu[1] != kEapolPacketKey) return Fail(error, "not an EAPOL-Key packet");
  const size_t body = Get16Be(pdu, 2);
  if (kEapolHeader + body > pdu.size()) return Fail(error, "body length past the frame");
  if (body + kEapolHeader < kEapolKeyFixed) return Fail(error, "short EAPOL-Key body");
  if (pdu[4] != kDescriptorRsn && pdu[4] != kDescriptorWpa) return Fail(error, "unknown descriptor type");
  const size_t dataLength = Get16Be(pdu, 97);
  // Measured against the declared body and not the PDU, so key data cannot reach into trailing
  // bytes that the MIC does not cover.
  if (kEapolKeyFixed + dataLength > kEapolHeader + body) return Fail(error, "key data length past the body");
  EapolKey k;
  k.protocolVersion = pdu[0];
  k.descriptorType = pdu[4];
  k.info = Get16Be(pdu, 5);
  k.keyLength = Get16Be(pdu, 7);
  for (size_t i = 0; i < 8; i++) k.replayCounter = k.replayCounter << 8 | pdu[9 + i];
  std::copy_n(pdu.begin() + 17, 32, k.nonce.begin());
  std::copy_n(pdu.begin() + 49, 16, k.iv.begin());
  std::copy_n(pdu.begin() + 65, 8, k.rsc.begin());
  std::copy_n(pdu.begin() + kEapolKeyMicOffset, 16, k.mic.begin());
  k.keyData.assign(pdu.begin() + kEapolKeyFixed, pdu.begin() + static_cast<std::ptrdiff_t>(kEapolKeyFixed + dataLength));
  *out = std::move(k);
  return true;
}

// ---- The supplicant -------------------------------------------------------------------------
const char* RxResultName(RxResult r) {
  switch (r) {
    case RxResult::Message1: return "message 1";
    case RxResult::Message3: return "message 3";
    case RxResult::GroupMessage1: return "group message 1";
    case RxResult::Malformed: return "malformed";
    case RxResult::Unexpected: return "unexpected";
    case RxResult::Replayed: return "replayed";
    case RxResult::BadMic: return "bad MIC";
  }
  return "?";
}

Supplicant::Supplicant(SupplicantConfig config) : config_(std::move(config)) {}

Supplicant::~Supplicant() {
  // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is about
  // to be freed.
  OPENSSL_cleanse(tptk_.data(), tptk_.size());
  OPENSSL_cleanse(ptk_.data(), ptk_.size());
}

// Follows the pairwise cipher, while the descriptor type follows the protocol; the two are
// independent, so WPA with CCMP uses type 254 with version 2. The version selects both the MIC and
// the key-data cipher: HMAC-SHA1 with AES unwrap for 2, HMAC-MD5 with RC4 for 1.
unsigned Supplicant::DescriptorVersion() const { return config_.pairwiseCipher == kCipherCcmp ? 2 : 1; }
uint8_t Supplicant::DescriptorType() const {
  return config_.protocol == Protocol::Wpa2 ? kDescriptorRsn : kDescriptorWpa;
}
// The set is laid out as KCK in bytes 0..15, KEK in 16..31 and the temporal key from 32 on: 48
// bytes with a 16-byte temporal key, 64 with the 32 bytes of TKIP.
size_t Supplicant::PtkBits() const { return config_.pairwiseCipher == kCipherTkip ? 512 : 384; }

// Takes the length from the PDU unchecked, so it must run on a PDU that DecodeEapolKey has
// accepted. Bytes past the declared body are left out of the MIC.
bool Supplicant::CheckMic(const Bytes& pdu, const EapolKey& key, const Bytes& kck) const {
  // The MIC covers the 802.1X header and body, with the MIC field zeroed.
  Bytes covered(pdu.begin(), pdu.begin() + static_cast<std::ptrdiff_t>(kEapolHeader + Get16Be(pdu, 2)));
  std::fill_n(covered.begin() + kEapolKeyMicOffset, 16, 0);
  const Bytes mic = EapolKeyMic(DescriptorVersion(), kck, covered);
  // The size test rejects a failed MIC computation, whose result is empty, before 16 bytes are
  // compared.
  return mic.size() == 16 && ConstantTimeEqual(mic.data(), key.mic.data(), 16);
}

// Builds, signs and sends one reply. Callers pass the KCK explicitly because message 2 is signed
// with the pending key set, before ptk_ holds it.
void Supplicant::SendReply(const EapolKey& request, uint16_t info, const Bytes& nonce, const Bytes& keyData,
                           const Bytes& kck) {
  EapolKey reply;
  reply.protocolVersion = request.protocolVersion;
  reply.descriptorType = DescriptorType();
  // Callers give just the flags of their message. Message 2 under CCMP becomes 0x0008 | 0x0002 |
  // 0x0100 = 0x010A.
  reply.info = static_cast<uint16_t>(info | DescriptorVersion() | kInfoMic);
  reply.keyLength = config_.protocol == Protocol::Wpa ? request.keyLength : 0;
  // Echoing the request's counter lets the AP match the reply to what it sent.
  reply.replayCounter = request.replayCounter;
  // An empty nonce, as in message 4 and group message 2, leaves the field zero.
  std::copy_n(nonce.begin(), std::min<size_t>(nonce.size(), 32), reply.nonce.begin());
  reply.keyData = keyData;
  Bytes pdu = EncodeEapolKey(reply);
  // The MIC is computed while its own field is still zero and is copied in afterwards; no other
  // byte may change between this and the send.
  const Bytes mic = EapolKeyMic(DescriptorVersion(), kck, pdu);
  std::copy(mic.begin(), mic.end(), pdu.begin() + kEapolKeyMicOffset);
  if (config_.send) config_.send(pdu);
}

// Takes the KEK from ptk_, which must hold at least 32 bytes; OnMessage3 therefore swaps the
// pending set in around its call.
bool Supplicant::DecryptKeyData(const EapolKey& key, Bytes* plain) const {
  const Bytes kek(ptk_.begin() + 16, ptk_.begin() + 32);
  if (DescriptorVersion() == 2) return AesKeyUnwrap(kek, key.keyData, plain);
  // The RC4 key is the frame's 16-byte IV followed by the KEK, 32 bytes in all, with the first 256
  // bytes of key stream discarded.
  Bytes rc4Key(key.iv.begin(), key.iv.end());
  rc4Key.insert(rc4Key.end(), kek.begin(), kek.end());
  *plain = Rc4(rc4Key, key.keyData, 256);
  OPENSSL_cleanse(rc4Key.data(), rc4Key.size());
  return plain->size() == key.keyData.size();
}

// Filters from cheap to costly before any key is used. Under WPA2 with CCMP, info 0x008A is routed
// to message 1 and 0x13CA to message 3.
RxResult Supplicant::Receive(const Bytes& pdu) {
  EapolKey key;
  if (!DecodeEapolKey(pdu, &key, nullptr)) return RxResult::Malformed;
  if (key.descriptorType != DescriptorType() || (key.info & kInfoVersionMask) != DescriptorVersion())
    return RxResult::Malformed;
  // The AP's requests carry Ack with neither Request nor Error, so the three bits are tested
  // together: masked with 0x0C80, the info must equal 0x0080.
  if ((key.info & (kInfoAck | kInfoRequest | kInfoError)) != kInfoAck) return RxResult::Unexpected;
  // A message from the AP: its replay counter must be above every one accepted so far.
  if (counterSeen_ && key.replayCounter <= replayCounter_) return RxResult::Replayed;
  if (key.info & kInfoPairwise) {
    // Without a MIC a pairwise frame can be message 1 alone, and with one it must also carry
    // Install to be message 3; the other combinations are refused.
    if (!(key.info & kInfoMic)) return (key.info & kInfoInstall) ? RxResult::Unexpected : OnMessage1(key);
    return (key.info & kInfoInstall) ? OnMessage3(pdu, key) : RxResult::Unexpected;
  }
  if ((key.info & (kInfoMic | kInfoSecure)) == (kInfoMic | kInfoSecure)) return OnGroupMessage1(pdu, key);
  return RxResult::Unexpected;
}

// This message is unauthenticated, so it touches the nonces and the pending key set but leaves
// ptk_ and the replay counter alone. A group rekey under the installed keys still works while a
// new handshake is pending.
RxResult Supplicant::OnMessage1(const EapolKey& key) {
  if (config_.pmk.size() != 32) return RxResult::Unexpected;
  const Bytes anonce(key.nonce.begin(), key.nonce.end());
  // A retransmitted message 1 (same ANonce) gets the same SNonce; a new ANonce a new one.
  if (snonce_.empty() || anonce != anonce_) {
    snonce_.assign(32, 0);
    if (config_.random)
      config_.random(snonce_.data(), snonce_.size());
    else if (RAND_bytes(snonce_.data(), static_cast<int>(snonce_.size())) != 1)
      return RxResult::Unexpected;
  }
  // Kept so that OnMessage3 can check that its ANonce is the one the pending keys were derived
  // from.
  anonce_ = anonce;
  // The replay counter is not taken from a message without a MIC.
  OPENSSL_cleanse(tptk_.data(), tptk_.size());
  tptk_ = PairwiseKeyExpansion(config_.pmk, config_.aa, config_.spa, anonce_, snonce_, PtkBits());
  const Bytes kck(tptk_.begin(), tptk_.begin() + 16);
  SendReply(key, kInfoPairwise, snonce_, config_.ownElement, kck);
  return RxResult::Message1;
}

// Checks everything first and commits afterwards: until the counter is stored, each return leaves
// the installed keys and the counter as they were.
RxResult Supplicant::OnMessage3(const Bytes& pdu, const EapolKey& key) {
  if (tptk_.empty()) return RxResult::Unexpected;
  // A different ANonce means the AP is working from another message 1, so its keys would not match
  // the pending ones.
  if (!std::equal(key.nonce.begin(), key.nonce.end(), anonce_.begin(), anonce_.end())) return RxResult::Unexpected;
  const Bytes kck(tptk_.begin(), tptk_.begin() + 16);
  if (!CheckMic(pdu, key, kck)) return RxResult::BadMic;
  const bool rsn = config_.protocol == Protocol::Wpa2;
  if (rsn && !(key.info & kInfoSecure)) return RxResult::Unexpected;

  // The key data: WPA2's encrypted under the KEK of the PTK being proved, WPA's in the clear.
  KeyDataParts parts;
  Bytes plain = key.keyData;
  if (rsn) {
    if (!(key.info & kInfoEncryptedData)) return RxResult::Malformed;
    // DecryptKeyData reads ptk_, so the pending set stands in for it during this one call. The old
    // set is restored on success and failure alike, because the message may still be refused
    // below.
    const Bytes saved = ptk_;
    ptk_ = tptk_;
    const bool ok = DecryptKeyData(key, &plain);
    ptk_ = saved;
    if (!ok) return RxResult::Malformed;
  }
  if (!ParseKeyData(plain, &parts)) return RxResult::Malformed;
  const Bytes& element = rsn ? parts.rsnElement : parts.wpaElement;
  // The beacon that supplied apElement is unauthenticated, while this copy is covered by the MIC;
  // a difference means the advertised security settings were not the AP's own. The comparison is
  // bytewise, so apElement must include the id and length bytes.
  if (element.empty() || (!config_.apElement.empty() && element != config_.apElement)) return RxResult::Unexpected;
  if (rsn && (!parts.haveGtk || parts.gtk.size() != KeyLength(config_.groupCipher))) return RxResult::Malformed;

  // The message is accepted from here on, and state changes begin.
  counterSeen_ = true;
  replayCounter_ = key.replayCounter;
  OPENSSL_cleanse(ptk_.data(), ptk_.size());
  ptk_ = tptk_;
  // Message 4 goes out before the pairwise key is handed over, so that it is not encrypted under a
  // key the AP may not be using yet.
  SendReply(key, static_cast<uint16_t>(kInfoPairwise | (rsn ? kInfoSecure : 0)), {}, {}, kck);
  ptkInstalled_ = true;

  // The temporal key follows KCK and KEK: bytes 32..47 of the PTK for CCMP, 32..63 for TKIP.
  PairwiseKey pairwise{config_.aa, config_.pairwiseCipher,
                       Bytes(ptk_.begin() + 32, ptk_.begin() + 32 + static_cast<std::ptrdiff_t>(KeyLength(config_.pairwiseCipher)))};
  if (config_.onPairwiseKey) config_.onPairwiseKey(pairwise);
  // The callback gets a reference to a local that is wiped here, so a receiver that needs the key
  // later must take its own copy.
  OPENSSL_cleanse(pairwise.key.data(), pairwise.key.size());
  if (rsn) {
    GroupKey group{parts.gtkId, config_.groupCipher, RscValue(key.rsc), parts.gtkTransmit, parts.gtk};
    if (config_.onGroupKey) config_.onGroupKey(group);
    OPENSSL_cleanse(group.key.data(), group.key.size());
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(parts.gtk.data(), parts.gtk.size());
  return RxResult::Message3;
}

// Uses ptk_ and not the pending set, so it is refused until a message 3 has been accepted. As
// there, the counter moves only after the MIC and the key data have passed.
RxResult Supplicant::OnGroupMessage1(const Bytes& pdu, const EapolKey& key) {
  if (!ptkInstalled_) return RxResult::Unexpected;
  const Bytes kck(ptk_.begin(), ptk_.begin() + 16);
  if (!CheckMic(pdu, key, kck)) return RxResult::BadMic;
  const bool rsn = config_.protocol == Protocol::Wpa2;
  if (rsn && !(key.info & kInfoEncryptedData)) return RxResult::Malformed;
  Bytes plain;
  if (!DecryptKeyData(key, &plain)) return RxResult::Malformed;
  GroupKey group{0, config_.groupCipher, RscValue(key.rsc), false, {}};
  if (rsn) {
    KeyDataParts parts;
    if (!ParseKeyData(plain, &parts) || !parts.haveGtk) return RxResult::Malformed;
    group.keyId = parts.gtkId;
    group.transmit = parts.gtkTransmit;
    group.key = std::move(parts.gtk);
  } else {
    // WPA: the key data is the group key itself (AES-wrapped keys carry 8 bytes of padding
    // at most), its id in the key information.
    group.keyId = (key.info & kInfoKeyIndexMask) >> 4;
    // The id set above comes from info bits 4 and 5: 0x0392 & 0x0030 is 0x0010, giving id 1. The
    // decrypted data may be longer than the key, so it is cut to the cipher's length, and shorter
    // data is refused.
    group.key = plain;
    const size_t length = KeyLength(config_.groupCipher);
    if (group.key.size() < length) return RxResult::Malformed;
    group.key.resize(length);
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  // This matters for the WPA2 branch, where the key's length came from the element; the WPA branch
  // has already resized its key.
  if (group.key.size() != KeyLength(config_.groupCipher)) return RxResult::Malformed;

  counterSeen_ = true;
  replayCounter_ = key.replayCounter;
  // WPA carries the key id in the info field, so the reply repeats those bits; WPA2 carries it in
  // the key data and leaves them clear.
  SendReply(key, static_cast<uint16_t>(kInfoSecure | (rsn ? 0 : (key.info & kInfoKeyIndexMask))), {}, {}, kck);
  if (config_.onGroupKey) config_.onGroupKey(group);
  OPENSSL_cleanse(group.key.data(), group.key.size());
  return RxResult::GroupMessage1;
}

// ---- Indications ----------------------------------------------------------------------------
bool DecodeTkipMicFailure(const Bytes& b, TkipMicFailure* out, std::string* error) {
  constexpr size_t kSize = 20;
  if (b.size() < kSize) return Fail(error, "short TKIP MIC failure record");
  if (!HeaderIs(b, kSize)) return Fail(error, "bad object header");
  TkipMicFailure f;
  f.defaultKeyFailure = b[4] != 0;
  f.keyIndex = Get32Le(b, 8);
  std::copy_n(b.begin() + 12, 6, f.peer.begin());
  *out = f;
  return true;
}

// The header's size field covers the 12-byte head and not the entries, which are located by the
// offset and count that follow it.
bool DecodePmkidCandidateList(const Bytes& b, std::vector<PmkidCandidate>* out, std::string* error) {
  constexpr size_t kHead = 12, kEntry = 12;
  if (b.size() < kHead) return Fail(error, "short candidate list");
  if (!HeaderIs(b, kHead)) return Fail(error, "bad object header");
  // Widened to 64 bits so that the arithmetic below cannot wrap for any 32-bit value in the
  // buffer.
  const uint64_t count = Get32Le(b, 4), offset = Get32Le(b, 8);
  // The offset is bounded first, so the subtraction cannot go below zero, and dividing avoids
  // multiplying an unchecked count. A 204-byte buffer with offset 12 leaves 192 bytes, room for 16
  // entries. This also bounds the allocation below by the size of the buffer.
  if (offset < kHead || offset > b.size() || count > (b.size() - offset) / kEntry)
    return Fail(error, "candidates outside the buffer");
  std::vector<PmkidCandidate> list(count);
  for (size_t i = 0; i < count; i++) {
    const size_t at = offset + i * kEntry;
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 6, list[i].bssid.begin());
    // The flags sit at byte 8 of an entry; bytes 6 and 7, after the address, are not read.
    list[i].flags = Get32Le(b, at + 8);
  }
  *out = std::move(list);
  return true;
}

}  // namespace platform::ndis::host::supplicant
