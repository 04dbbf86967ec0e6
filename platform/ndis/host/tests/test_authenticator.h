// A small authenticator of the tests' own for the OS's supplicant, and the byte helpers
// its tests share.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/ndis/host/supplicant.h"

namespace supplicant_test {

using namespace platform::ndis::host::supplicant;

// Reads two hex digits per byte, so "3014" gives 0x30, 0x14. The bound i + 1 < s.size() drops an
// odd last digit, and std::stoi throws on a pair that does not start with a hex digit.
inline Bytes Hex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}
inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Copies n bytes from at. The range is not checked, so at + n must not exceed b.size().
inline Bytes Slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// It keeps its own keys, builds its frames at the standard's offsets and checks the
// supplicant's MICs with OpenSSL's HMAC directly.
struct Authenticator {
  // wpa2 picks the descriptor type and the way the group key travels; pairwise picks the MIC
  // algorithm and the PTK length. The two are set independently.
  bool wpa2 = true;
  uint32_t pairwise = kCipherCcmp;
  // ptk stays empty until TakeMessage2 derives it, so a frame with a MIC cannot be built before
  // then.
  Bytes pmk, anonce = Bytes(32, 0x11), snonce, ptk, gtk;
  MacAddress aa{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, spa{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  // Goes into frames as the replay counter. Nothing in this struct advances it; a test that needs
  // a fresh value changes it between frames.
  uint64_t counter = 1;
  uint8_t gtkId = 1;
  Bytes element;  // its RSN or WPA element

  unsigned Version() const { return pairwise == kCipherCcmp ? 2 : 1; }
  // HMAC-MD5 yields 16 bytes and HMAC-SHA1 yields 20. The MIC field holds 16, so the SHA1 result
  // loses its last four.
  Bytes Mic(const Bytes& kck, const Bytes& frame) const {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(Version() == 1 ? EVP_md5() : EVP_sha1(), kck.data(), static_cast<int>(kck.size()), frame.data(), frame.size(),
         out, &n);
    return Bytes(out, out + 16);
  }
  // Lays out a 99-byte header followed by data. Multi-byte fields are big-endian except the
  // receive counter at 65, which is little-endian: rsc 0x0102 is stored as 02 01.
  Bytes Frame(uint16_t info, const Bytes& nonce, const Bytes& data, const Bytes& iv = {}, uint64_t rsc = 0,
              uint16_t keyLength = 16) const {
    Bytes f(99 + data.size(), 0);
    f[0] = 2;
    f[1] = 3;
    // The length leaves out the first four bytes: a frame without data is 99 bytes long and
    // carries 95, or 00 5f.
    f[2] = static_cast<uint8_t>((f.size() - 4) >> 8);
    f[3] = static_cast<uint8_t>(f.size() - 4);
    f[4] = wpa2 ? 2 : 254;
    // Callers pass info without the version, which is merged here: 0x0088 becomes 0x008a with
    // CCMP.
    info = static_cast<uint16_t>(info | Version());
    f[5] = static_cast<uint8_t>(info >> 8);
    f[6] = static_cast<uint8_t>(info);
    f[7] = static_cast<uint8_t>(keyLength >> 8);
    f[8] = static_cast<uint8_t>(keyLength);
    for (int i = 0; i < 8; i++) f[9 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    std::copy(nonce.begin(), nonce.end(), f.begin() + 17);
    std::copy(iv.begin(), iv.end(), f.begin() + 49);
    for (int i = 0; i < 8; i++) f[65 + i] = static_cast<uint8_t>(rsc >> (8 * i));
    f[97] = static_cast<uint8_t>(data.size() >> 8);
    f[98] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.begin() + 99);
    // Bit 0x0100 says the frame carries a MIC. It has to be computed last, over the finished frame
    // with bytes 81 to 96 still zero, because the receiver zeroes that field before checking.
    if (info & 0x0100) {
      const Bytes mic = Mic(Slice(ptk, 0, 16), f);
      std::copy(mic.begin(), mic.end(), f.begin() + 81);
    }
    return f;
  }
  // Works on a copy with the MIC field zeroed, the same state in which Frame computes its own.
  // Needs a derived ptk and a frame of at least 97 bytes.
  bool MicVerifies(const Bytes& f) const {
    Bytes z = f;
    std::fill_n(z.begin() + 81, 16, 0);
    return Mic(Slice(ptk, 0, 16), z) == Slice(f, 81, 16);
  }
  uint16_t Info(const Bytes& f) const { return static_cast<uint16_t>(f[5] << 8 | f[6]); }

  // Info 0x0088 lacks the MIC bit, so this message can be built before any PTK exists.
  Bytes Message1() { return Frame(0x0088, anonce, {}); }
  // Reads message 2: its SNonce gives the PTK; false when its MIC does not verify.
  bool TakeMessage2(const Bytes& f) {
    // snonce and ptk are replaced before the MIC is checked, so a false return still leaves the
    // new values in place.
    snonce = Slice(f, 17, 32);
    Bytes data;
    // Both sides must hash the same bytes whichever role they have, so the smaller address goes
    // first, then the larger, and likewise the nonces. std::min returns a reference to the member,
    // so begin and end from two calls belong to one array.
    data.insert(data.end(), std::min(aa, spa).begin(), std::min(aa, spa).end());
    data.insert(data.end(), std::max(aa, spa).begin(), std::max(aa, spa).end());
    const Bytes& lo = std::min(anonce, snonce);
    const Bytes& hi = std::max(anonce, snonce);
    data.insert(data.end(), lo.begin(), lo.end());
    data.insert(data.end(), hi.begin(), hi.end());
    Bytes input = Str("Pairwise key expansion");
    input.push_back(0);
    input.insert(input.end(), data.begin(), data.end());
    // Reserves the last byte for the round number that the loop writes through input.back().
    input.push_back(0);
    ptk.clear();
    const size_t bytes = pairwise == kCipherTkip ? 64 : 48;
    // Rounds of 20 bytes are appended until there are enough: CCMP takes three for 60 bytes, cut
    // to 48, and TKIP takes four for 80, cut to 64.
    for (uint8_t i = 0; ptk.size() < bytes; i++) {
      input.back() = i;
      uint8_t out[20];
      unsigned n = 0;
      HMAC(EVP_sha1(), pmk.data(), 32, input.data(), input.size(), out, &n);
      ptk.insert(ptk.end(), out, out + 20);
    }
    ptk.resize(bytes);
    return MicVerifies(f);
  }
  Bytes Kek() const { return Slice(ptk, 16, 16); }
  // Key wrap takes whole 8-byte blocks, at least two. Shorter or uneven input gets 0xdd and then
  // zeros: a 22-byte element plus a 24-byte KDE is 46 bytes, padded to 48 and wrapped to 56.
  Bytes Wrap(const Bytes& plain) const {
    Bytes p = plain;
    if (p.size() % 8 || p.size() < 16) {
      p.push_back(0xdd);
      while (p.size() % 8 || p.size() < 16) p.push_back(0);
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // EVP refuses wrap-mode ciphers unless this flag is set before the init call.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    Bytes out(p.size() + 8);
    int n = 0, t = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, Kek().data(), nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &n, p.data(), static_cast<int>(p.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &t);
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }
  Bytes GtkKde() const {
    // The length byte counts what follows it, six fixed bytes and the key: a 16-byte GTK gives 22
    // in a 24-byte KDE.
    Bytes k{0xdd, static_cast<uint8_t>(6 + gtk.size()), 0x00, 0x0f, 0xac, 0x01, gtkId, 0};
    k.insert(k.end(), gtk.begin(), gtk.end());
    return k;
  }
  Bytes Message3(uint64_t rsc = 0) {
    // WPA sends its element in the clear and leaves the GTK to GroupMessage1; WPA2 delivers both
    // here, wrapped under the KEK.
    if (!wpa2) return Frame(0x01c8, anonce, element, {}, rsc, 32);
    Bytes plain = element;
    const Bytes kde = GtkKde();
    plain.insert(plain.end(), kde.begin(), kde.end());
    return Frame(0x13c8, anonce, Wrap(plain), {}, rsc);
  }
  // Group message 1: WPA2 wraps the GTK KDE; WPA sends the GTK under RC4 (IV || KEK, 256 skipped).
  Bytes GroupMessage1(uint64_t rsc) {
    if (wpa2) return Frame(0x1380, Bytes(32, 0), Wrap(GtkKde()), {}, rsc);
    const Bytes iv(16, 0x5c);
    Bytes key = iv;
    const Bytes kek = Kek();
    key.insert(key.end(), kek.begin(), kek.end());
    // RC4 over zeros yields the bare key stream. The loop below starts at ks[256] to pass over the
    // first 256 bytes.
    Bytes stream(256 + gtk.size(), 0);
    const Bytes ks = Rc4(key, stream, 0);
    Bytes enc(gtk.size());
    for (size_t i = 0; i < gtk.size(); i++) enc[i] = gtk[i] ^ ks[256 + i];
    // The key index sits in bits 4 and 5 of info, so gtkId 1 gives 0x0390 before the version is
    // added. The IV travels in the frame because the receiver needs it to rebuild the RC4 key.
    return Frame(static_cast<uint16_t>(0x0380 | gtkId << 4), Bytes(32, 0x22), enc, iv, rsc, 32);
  }
};

inline const Bytes kRsnElement = Hex("30140100000fac040100000fac040100000fac023c00");
inline const Bytes kWpaElement = Hex("dd160050f20101000050f20201000050f20201000050f202");

}  // namespace supplicant_test
