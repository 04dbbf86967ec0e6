// The access point's authenticator: key handshakes, group rekeys, shared-key and CCKM
// checks (see ap_authenticator.h).
// The low-level AES key wrap and RC4 need no provider (RC4 is in OpenSSL 3's legacy one).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sim/air/ap_authenticator.h"

#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rc4.h>

#include <algorithm>
#include <cstring>

#include "platform/sched/sched.h"

namespace sim::air {
namespace {

// The EAPOL-Key frame inside the 802.1X PDU.
constexpr size_t kKeyHeader = 99;  // 4 (802.1X) + 95 (descriptor up to the key data length)
// These offsets count from the start of the 802.1X PDU, so they include its 4-byte header. The
// last field, two bytes at 97, ends at 99, where the key data begins.
constexpr size_t kOffKeyInfo = 5;
constexpr size_t kOffKeyLength = 7;
constexpr size_t kOffReplay = 9;
constexpr size_t kOffNonce = 17;
constexpr size_t kOffIv = 49;
constexpr size_t kOffRsc = 65;
constexpr size_t kOffMic = 81;
constexpr size_t kOffDataLength = 97;
constexpr uint8_t kDescriptorRsn = 2;
constexpr uint8_t kDescriptorWpa = 254;

// Key information bits.
constexpr uint16_t kKiVersionMask = 0x0007;
constexpr uint16_t kKiPairwise = 1u << 3;
constexpr uint16_t kKiInstall = 1u << 6;
constexpr uint16_t kKiAck = 1u << 7;
constexpr uint16_t kKiMic = 1u << 8;
constexpr uint16_t kKiSecure = 1u << 9;
constexpr uint16_t kKiRequest = 1u << 11;
constexpr uint16_t kKiEncryptedData = 1u << 12;

bool IsRsn(const AuthenticatorConfig& c) { return c.handshake == KeyHandshake::kWpa2Ccmp; }
// The descriptor version decides both the MIC hash (see Mic) and how key data is encrypted: AES
// key wrap for 2, RC4 for 1.
uint16_t Version(const AuthenticatorConfig& c) { return IsRsn(c) ? 2 : 1; }
// Added to the 32 bytes of KCK and KEK, this gives a PTK of 48 bytes for CCMP and 64 for TKIP. The
// GTK has the same length as the TK.
size_t TkLength(const AuthenticatorConfig& c) { return IsRsn(c) ? 16 : 32; }

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint64_t Be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

void Random(uint8_t* p, size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) sched::Fatal("authenticator: no random bytes");
}

// The 16-byte MIC of an EAPOL-Key frame (its MIC field zero) under the KCK.
void Mic(uint16_t version, const uint8_t* kck, const uint8_t* frame, size_t length,
         uint8_t out[16]) {
  // The buffer takes the whole digest: MD5 fills 16 bytes, SHA-1 fills 20, of which the first 16
  // are kept. Hashing into a local also lets `out` point inside `frame`, as Encode does.
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(version == 1 ? EVP_md5() : EVP_sha1(), kck, 16, frame, length, digest, &n);
  std::memcpy(out, digest, 16);
}

// The sender computed the MIC with the MIC field zero, so the field is cleared in a copy and the
// received frame stays as it was. `length` must be the frame's own length and at least kKeyHeader;
// link padding counted in would change the MIC. The comparison takes the same time wherever the
// bytes differ.
bool MicMatches(uint16_t version, const uint8_t* kck, const uint8_t* frame, size_t length) {
  std::vector<uint8_t> copy(frame, frame + length);
  std::memset(copy.data() + kOffMic, 0, 16);
  uint8_t mic[16];
  Mic(version, kck, copy.data(), copy.size(), mic);
  return CRYPTO_memcmp(mic, frame + kOffMic, 16) == 0;
}

// `nonce` and `iv` are borrowed, so what they point to must live until Encode returns.
struct KeyFrame {
  uint16_t info = 0;
  uint16_t key_length = 0;
  uint64_t replay = 0;
  const uint8_t* nonce = nullptr;  // 32 bytes, zero when null
  const uint8_t* iv = nullptr;     // 16 bytes
  uint64_t rsc = 0;
  std::vector<uint8_t> data;
};

// The PDU of `f`, its MIC computed under `kck` when the MIC bit is set.
std::vector<uint8_t> Encode(const AuthenticatorConfig& c, const KeyFrame& f, const uint8_t* kck) {
  // Zero filling matters: fields a message leaves out go as zero, and the MIC field has to be zero
  // while the MIC is computed.
  std::vector<uint8_t> pdu(kKeyHeader + f.data.size(), 0);
  pdu[0] = IsRsn(c) ? 2 : 1;
  pdu[1] = 3;  // EAPOL-Key
  // The length leaves out the 4-byte 802.1X header: a frame without key data is 99 bytes and says
  // 95.
  PutBe16(&pdu[2], static_cast<uint16_t>(pdu.size() - 4));
  pdu[4] = IsRsn(c) ? kDescriptorRsn : kDescriptorWpa;
  PutBe16(&pdu[kOffKeyInfo], f.info);
  PutBe16(&pdu[kOffKeyLength], f.key_length);
  PutBe64(&pdu[kOffReplay], f.replay);
  if (f.nonce) std::memcpy(&pdu[kOffNonce], f.nonce, 32);
  if (f.iv) std::memcpy(&pdu[kOffIv], f.iv, 16);
  // The RSC goes low byte first, unlike the big-endian fields around it.
  for (int i = 0; i < 8; i++) pdu[kOffRsc + i] = static_cast<uint8_t>(f.rsc >> (8 * i));
  PutBe16(&pdu[kOffDataLength], static_cast<uint16_t>(f.data.size()));
  std::copy(f.data.begin(), f.data.end(), pdu.begin() + kKeyHeader);
  // This comes last because the MIC covers the whole PDU; a field changed after it would make the
  // station reject the frame. `kck` may be null only when the MIC bit is clear.
  if (f.info & kKiMic) Mic(Version(c), kck, pdu.data(), pdu.size(), &pdu[kOffMic]);
  return pdu;
}

// Key data of descriptor version 2: padded (0xDD, then zeros) to a multiple of 8 and at
// least 16 bytes, then wrapped under the KEK.
std::vector<uint8_t> WrapKeyData(const uint8_t* kek, std::vector<uint8_t> plain) {
  // A 22-byte element and a 24-byte GTK KDE make 46 bytes; 0xDD and one zero bring them to 48, and
  // the wrap to 56. The KDE alone is already a multiple of 8 and gets no padding.
  if (plain.size() % 8 != 0 || plain.size() < 16) {
    plain.push_back(0xDD);
    while (plain.size() % 8 != 0 || plain.size() < 16) plain.push_back(0);
  }
  return AesKeyWrap(kek, plain.data(), plain.size());
}

// Key data of descriptor version 1: RC4 under the frame's IV and the KEK, the first 256
// bytes of key stream discarded.
std::vector<uint8_t> Rc4KeyData(const uint8_t* iv, const uint8_t* kek, const uint8_t* data,
                                size_t length) {
  // The RC4 key is the 16-byte IV followed by the 16-byte KEK. RC4_KEY keeps its position between
  // calls, so running 256 bytes through it first makes the real data start at key stream byte 256.
  // The output is as long as the input.
  uint8_t key[32];
  std::memcpy(key, iv, 16);
  std::memcpy(key + 16, kek, 16);
  RC4_KEY rc4;
  RC4_set_key(&rc4, sizeof key, key);
  uint8_t discard[256] = {};
  RC4(&rc4, sizeof discard, discard, discard);
  std::vector<uint8_t> out(length);
  RC4(&rc4, length, data, out.data());
  return out;
}

std::vector<uint8_t> GtkKde(const GroupKeys& g) {
  // The length byte counts what follows it: 6 bytes of OUI, type, key id and reserved byte plus
  // the GTK. A 16-byte GTK gives 22 in a KDE of 24 bytes.
  const uint8_t head[8] = {0xDD, static_cast<uint8_t>(6 + g.gtk.size()), 0x00, 0x0F, 0xAC,
                          0x01, static_cast<uint8_t>(g.key_id & 3), 0x00};
  std::vector<uint8_t> kde(sizeof head + g.gtk.size());
  std::memcpy(kde.data(), head, sizeof head);
  std::copy(g.gtk.begin(), g.gtk.end(), kde.begin() + sizeof head);
  return kde;
}

}  // namespace

// ---- Building blocks ------------------------------------------------------------------

std::vector<uint8_t> PskFromPassphrase(const std::string& passphrase, const std::string& ssid) {
  std::vector<uint8_t> psk(32);
  PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()),
                         reinterpret_cast<const unsigned char*>(ssid.data()),
                         static_cast<int>(ssid.size()), 4096, 32, psk.data());
  return psk;
}

std::vector<uint8_t> Prf80211(const uint8_t* key, size_t key_length, const std::string& label,
                              const uint8_t* data, size_t data_length, size_t bits) {
  std::vector<uint8_t> input(label.begin(), label.end());
  input.push_back(0);
  input.insert(input.end(), data, data + data_length);
  input.push_back(0);  // the counter
  const size_t want = (bits + 7) / 8;
  std::vector<uint8_t> out;
  // Each round yields 20 bytes and differs from the others only in the trailing counter byte. A
  // 384-bit PTK takes three rounds, 60 bytes cut to 48; a 512-bit one takes four, 80 bytes cut to
  // 64.
  for (uint8_t i = 0; out.size() < want; i++) {
    input.back() = i;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key, static_cast<int>(key_length), input.data(), input.size(), digest, &n);
    out.insert(out.end(), digest, digest + n);
  }
  out.resize(want);
  return out;
}

std::vector<uint8_t> AesKeyWrap(const uint8_t kek[16], const uint8_t* data, size_t length) {
  if (length < 16 || length % 8 != 0) return {};
  AES_KEY key;
  AES_set_encrypt_key(kek, 128, &key);
  std::vector<uint8_t> out(length + 8);
  // The null IV selects the default initial value of RFC 3394, which the receiver checks after
  // unwrapping. The wrap adds one 8-byte block, hence the larger buffer.
  if (AES_wrap_key(&key, nullptr, out.data(), data, static_cast<unsigned int>(length)) <= 0)
    return {};
  return out;
}

// ---- The authenticator ------------------------------------------------------------------

ApAuthenticator::ApAuthenticator(AuthenticatorConfig config, SendFn send, DoneFn done)
    : config_(std::move(config)), send_(std::move(send)), done_(std::move(done)) {
  // The PMK is computed once here, since the 4096 iterations are slow, and serves every station.
  // The first GTK comes from the random GMK over BSSID and GNonce; Rekey repeats that derivation
  // with the next GNonce.
  pmk_ = PskFromPassphrase(config_.passphrase, config_.ssid);
  Random(gmk_.data(), gmk_.size());
  Random(gnonce_.data(), gnonce_.size());
  std::vector<uint8_t> seed(config_.bssid.begin(), config_.bssid.end());
  seed.insert(seed.end(), gnonce_.begin(), gnonce_.end());
  group_.gtk = Prf80211(gmk_.data(), gmk_.size(), "Group key expansion", seed.data(), seed.size(),
                        TkLength(config_) * 8);
  group_.key_id = 1;
}

ApAuthenticator::~ApAuthenticator() {
  // Pending timer events hold `this`, so they are cancelled before the members go away.
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [sta, st] : stations_) Disarm(st);
}

void ApAuthenticator::StartHandshake(const MacAddress& sta, std::vector<uint8_t> sta_element) {
  // Frames and results are collected here under the lock and handed out by Flush after the inner
  // block has released it. Calling send_ inside the block would deadlock as soon as the callback
  // re-entered, because the mutex is not recursive. OnTimeout, Receive and Rekey follow the same
  // pattern.
  Outgoing out;
  std::vector<std::pair<MacAddress, bool>> done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Station& st = stations_[sta];
    // The timer has to be cancelled before the record is reset, because the reset wipes the event
    // id. The reset also drops the old PTK, so pairwise() reports no keys until the new message 4
    // arrives.
    Disarm(st);
    const uint64_t replay = st.replay;  // counters never go back for the same station
    st = Station{};
    st.replay = replay;
    st.element = std::move(sta_element);
    Random(st.anonce.data(), st.anonce.size());
    st.stage = Stage::kMsg1Sent;
    SendOutstanding(sta, st, BuildMessage1(st), out);
  }
  Flush(out, done);
}

void ApAuthenticator::RemoveStation(const MacAddress& sta) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = stations_.find(sta);
  if (it == stations_.end()) return;
  Disarm(it->second);
  stations_.erase(it);
  // The station that left may have been the last one a pending rekey was waiting for.
  MaybeInstallGroup();
}

std::vector<uint8_t> ApAuthenticator::BuildMessage1(Station& st) {
  KeyFrame f;
  // For WPA2 the key information comes to 0x008A: version 2, pairwise, ack. There is no MIC
  // because no PTK exists yet, which is why Encode may get a null key.
  f.info = Version(config_) | kKiPairwise | kKiAck;
  f.key_length = static_cast<uint16_t>(IsRsn(config_) ? 16 : 32);
  // Every build uses up a new counter value, and Receive accepts only the latest. A message that
  // is built must therefore be sent, or the answer to the one before it is refused.
  f.replay = ++st.replay;
  f.nonce = st.anonce.data();
  return Encode(config_, f, nullptr);
}

// Needs st.ptk, so Receive stores the PTK first. With WPA2 the AP's element and the GTK travel
// together, wrapped under the KEK at PTK bytes 16 to 31, and the key information is 0x13CA. With
// WPA only the element goes, unencrypted, and the GTK follows in a group message.
std::vector<uint8_t> ApAuthenticator::BuildMessage3(Station& st) {
  KeyFrame f;
  f.info = Version(config_) | kKiPairwise | kKiInstall | kKiAck | kKiMic;
  f.key_length = static_cast<uint16_t>(IsRsn(config_) ? 16 : 32);
  f.replay = ++st.replay;
  f.nonce = st.anonce.data();
  if (IsRsn(config_)) {
    f.info |= kKiSecure | kKiEncryptedData;
    f.rsc = group_.rsc;
    std::vector<uint8_t> plain = config_.element;
    const std::vector<uint8_t> kde = GtkKde(group_);
    plain.insert(plain.end(), kde.begin(), kde.end());
    f.data = WrapKeyData(&st.ptk[16], std::move(plain));
  } else {
    f.data = config_.element;
  }
  std::vector<uint8_t> pdu = Encode(config_, f, st.ptk.data());
  // The bit is flipped after the MIC was computed, so just the MIC is wrong. The flag is cleared
  // at once: the retransmission after the timeout is built anew and carries a correct MIC.
  if (fault_bad_mic3_) {
    fault_bad_mic3_ = false;
    pdu[kOffMic] ^= 0x01;
  }
  return pdu;
}

std::vector<uint8_t> ApAuthenticator::BuildGroupMessage1(Station& st) {
  // During a rekey the station is given the new key while group_ still holds the one in use.
  // Without a rekey this sends the current key, as the WPA handshake does after message 4.
  const GroupKeys& g = pending_group_ ? *pending_group_ : group_;
  KeyFrame f;
  f.info = Version(config_) | kKiAck | kKiMic | kKiSecure;
  f.replay = ++st.replay;
  f.rsc = g.rsc;
  // Declared outside the branch because f.iv points at it until Encode has copied it.
  uint8_t iv[16] = {};
  if (IsRsn(config_)) {
    f.info |= kKiEncryptedData;
    f.data = WrapKeyData(&st.ptk[16], GtkKde(g));
  } else {
    // WPA has no KDE to carry the key id, so it goes in bits 4 and 5 of the key information: id 2
    // adds 0x20. The data is the bare GTK, encrypted under a fresh IV for each frame.
    f.info |= static_cast<uint16_t>((g.key_id & 3) << 4);
    f.key_length = static_cast<uint16_t>(g.gtk.size());
    f.nonce = gnonce_.data();
    Random(iv, sizeof iv);
    f.iv = iv;
    f.data = Rc4KeyData(iv, &st.ptk[16], g.gtk.data(), g.gtk.size());
  }
  return Encode(config_, f, st.ptk.data());
}

// Makes `pdu` the one message the station has to answer and starts its timer. The caller holds
// lock_, and the frame is only queued in `out`.
void ApAuthenticator::SendOutstanding(const MacAddress& sta, Station& st, std::vector<uint8_t> pdu,
                                      Outgoing& out) {
  st.replay_answered = false;
  st.sends = 1;
  // The copy is taken before the move below empties `pdu`; the injected replay then queues the
  // same bytes again, with the same counter and MIC.
  st.last_sent = pdu;
  out.emplace_back(sta, std::move(pdu));
  if (fault_replay_) {
    fault_replay_ = false;
    out.emplace_back(sta, st.last_sent);
  }
  Arm(sta, st);
}

void ApAuthenticator::Arm(const MacAddress& sta, Station& st) {
  // Cancelling first keeps at most one timer per station. The event captures the address rather
  // than the record, since the station may be erased before it fires; OnTimeout looks it up again.
  Disarm(st);
  st.timer = sched::ScheduleDeviceEvent(
      sched::Now() + static_cast<sched::Ticks>(config_.timeout_ms) * sched::kTicksPerMs,
      [this, sta] { OnTimeout(sta); });
}

void ApAuthenticator::Disarm(Station& st) {
  if (st.timer != 0) sched::CancelDeviceEvent(st.timer);
  st.timer = 0;
}

void ApAuthenticator::OnTimeout(const MacAddress& sta) {
  Outgoing out;
  std::vector<std::pair<MacAddress, bool>> done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = stations_.find(sta);
    if (it == stations_.end()) return;
    Station& st = it->second;
    // This event has fired, so its id is cleared before Arm or Disarm could try to cancel it.
    st.timer = 0;
    if (st.replay_answered) return;
    // With the defaults a message goes out at 0, 1000 and 2000 ms, and the station is given up at
    // 3000 ms.
    if (st.sends >= config_.attempts) {
      counters_.given_up++;
      // A lost group handshake leaves the pairwise keys in place, so the station returns to kDone
      // and `done` is not called. A lost pairwise one ends in kIdle and is reported as false.
      // Either way the station has left kGroupSent and no longer holds up a rekey.
      const bool was_pairwise = st.stage != Stage::kGroupSent;
      st.stage = was_pairwise ? Stage::kIdle : Stage::kDone;
      // From here on a late answer is counted as a replay.
      st.replay_answered = true;
      if (was_pairwise) done.emplace_back(sta, false);
      MaybeInstallGroup();
    } else {
      // The same message again under a new replay counter (and a new MIC).
      std::vector<uint8_t> pdu;
      if (st.stage == Stage::kMsg1Sent) pdu = BuildMessage1(st);
      else if (st.stage == Stage::kMsg3Sent) pdu = BuildMessage3(st);
      else pdu = BuildGroupMessage1(st);
      // SendOutstanding starts the count at 1 again, so the old value is kept and put back one
      // higher. Without this the attempts would never run out.
      const uint32_t sends = st.sends;
      SendOutstanding(sta, st, std::move(pdu), out);
      st.sends = sends + 1;
      counters_.retransmissions++;
    }
  }
  Flush(out, done);
}

void ApAuthenticator::Receive(const MacAddress& sta, const uint8_t* pdu, size_t length) {
  Outgoing out;
  std::vector<std::pair<MacAddress, bool>> done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The frame's own lengths bound what is read; bytes after the body are padding.
    if (pdu == nullptr || length < kKeyHeader || pdu[1] != 3) { counters_.malformed++; return; }
    // The 802.1X length field leaves out its own 4 bytes. The result bounds the key data and is
    // the length the MIC is checked over.
    const size_t frame_length = 4 + size_t{Be16(pdu + 2)};
    if (frame_length < kKeyHeader || frame_length > length ||
        pdu[4] != (IsRsn(config_) ? kDescriptorRsn : kDescriptorWpa) ||
        kKeyHeader + Be16(pdu + kOffDataLength) > frame_length) {
      counters_.malformed++;
      return;
    }
    const uint16_t info = Be16(pdu + kOffKeyInfo);
    auto it = stations_.find(sta);
    // A station's answer carries a MIC and the right version. The ack bit marks frames that expect
    // an answer, which here are the authenticator's own, and key requests from stations are not
    // served.
    if ((info & kKiVersionMask) != Version(config_) || !(info & kKiMic) || (info & kKiAck) ||
        (info & kKiRequest) || it == stations_.end()) {
      counters_.malformed++;
      return;
    }
    Station& st = it->second;
    // Only the latest counter value counts. If message 1 went out as 1 and again as 2, a late
    // answer to 1 is dropped here and the answer to 2 is still awaited.
    if (st.replay_answered || Be64(pdu + kOffReplay) != st.replay) {
      counters_.replays++;
      return;
    }
    const bool pairwise = (info & kKiPairwise) != 0;
    const uint8_t* data = pdu + kKeyHeader;
    const size_t data_length = Be16(pdu + kOffDataLength);
    // The stage, not the frame, decides which message this has to be. Each failed check returns
    // without touching the stage, the counter or the timer, so a bad frame cannot end a handshake
    // and the right answer can still arrive.
    switch (st.stage) {
      case Stage::kMsg1Sent: {
        if (!pairwise) { counters_.malformed++; return; }
        const uint8_t* snonce = pdu + kOffNonce;
        std::vector<uint8_t> seed;
        const auto& aa = config_.bssid;
        // The station derives the PTK from the same input, so both sides need one order that does
        // not depend on their roles: smaller address, larger address, smaller nonce, larger nonce,
        // compared byte by byte from the front.
        const bool aa_first =
            std::lexicographical_compare(aa.begin(), aa.end(), sta.begin(), sta.end());
        const MacAddress& lo = aa_first ? aa : sta;
        const MacAddress& hi = aa_first ? sta : aa;
        seed.insert(seed.end(), lo.begin(), lo.end());
        seed.insert(seed.end(), hi.begin(), hi.end());
        const bool an_first = std::memcmp(st.anonce.data(), snonce, 32) < 0;
        const uint8_t* nlo = an_first ? st.anonce.data() : snonce;
        const uint8_t* nhi = an_first ? snonce : st.anonce.data();
        seed.insert(seed.end(), nlo, nlo + 32);
        seed.insert(seed.end(), nhi, nhi + 32);
        std::vector<uint8_t> ptk = Prf80211(pmk_.data(), pmk_.size(), "Pairwise key expansion",
                                            seed.data(), seed.size(), (32 + TkLength(config_)) * 8);
        // The KCK is the first 16 bytes of the PTK just derived. A wrong passphrase gives the
        // station another PTK and shows up here as a MIC failure.
        if (!MicMatches(Version(config_), ptk.data(), pdu, frame_length)) {
          counters_.mic_failures++;
          return;
        }
        // The element in message 2 is covered by the MIC, while the one in the association request
        // was not. Requiring them to be equal byte for byte reveals an element changed on the way;
        // an empty st.element skips the comparison.
        if (!st.element.empty() &&
            (data_length != st.element.size() ||
             !std::equal(st.element.begin(), st.element.end(), data))) {
          counters_.malformed++;
          return;
        }
        // The PTK is kept only once the MIC and the element have passed. BuildMessage3 below reads
        // it from the record.
        st.ptk = std::move(ptk);
        st.replay_answered = true;
        st.stage = Stage::kMsg3Sent;
        SendOutstanding(sta, st, BuildMessage3(st), out);
        break;
      }
      case Stage::kMsg3Sent:
      case Stage::kGroupSent: {
        const bool want_pairwise = st.stage == Stage::kMsg3Sent;
        // Message 4 has the pairwise bit set, the answer to a group message has it clear.
        if (pairwise != want_pairwise) { counters_.malformed++; return; }
        if (!MicMatches(Version(config_), st.ptk.data(), pdu, frame_length)) {
          counters_.mic_failures++;
          return;
        }
        st.replay_answered = true;
        Disarm(st);
        if (want_pairwise) {
          st.pairwise_installed = true;
          // Flush runs this callback before it sends, so with WPA the owner hears of the pairwise
          // keys before the group message below goes out.
          done.emplace_back(sta, true);
          if (IsRsn(config_)) {
            st.stage = Stage::kDone;
          } else {
            st.stage = Stage::kGroupSent;  // WPA: the GTK comes in the group-key handshake
            SendOutstanding(sta, st, BuildGroupMessage1(st), out);
          }
        } else {
          st.stage = Stage::kDone;
          // The last station to answer a rekey triggers the switch to the new GTK.
          MaybeInstallGroup();
        }
        break;
      }
      case Stage::kIdle:
      case Stage::kDone:
        counters_.replays++;
        return;
    }
  }
  Flush(out, done);
}

void ApAuthenticator::Rekey() {
  Outgoing out;
  std::vector<std::pair<MacAddress, bool>> done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // GNonce counts up from its random start.
    for (int i = 31; i >= 0 && ++gnonce_[i] == 0; i--) {}
    // The GMK stays the same for the life of the object; the GNonce, counted up above, is what
    // makes this GTK differ from the last.
    std::vector<uint8_t> seed(config_.bssid.begin(), config_.bssid.end());
    seed.insert(seed.end(), gnonce_.begin(), gnonce_.end());
    GroupKeys next;
    next.gtk = Prf80211(gmk_.data(), gmk_.size(), "Group key expansion", seed.data(), seed.size(),
                        TkLength(config_) * 8);
    // The new key takes the id that the key in use does not have, so a station can hold both until
    // the switch.
    next.key_id = static_cast<uint8_t>(group_.key_id == 1 ? 2 : 1);
    pending_group_ = std::move(next);
    for (auto& [sta, st] : stations_) {
      // Stations without pairwise keys are passed over, because the group message is encrypted and
      // authenticated with the PTK.
      if (!st.pairwise_installed || st.stage != Stage::kDone) continue;
      st.stage = Stage::kGroupSent;
      SendOutstanding(sta, st, BuildGroupMessage1(st), out);
    }
    // When no station had to be told, the new key is installed right away.
    MaybeInstallGroup();
  }
  Flush(out, done);
}

// Called with lock_ held wherever a station may have stopped waiting. One station in kGroupSent is
// enough to keep the old key in use.
void ApAuthenticator::MaybeInstallGroup() {
  if (!pending_group_) return;
  for (const auto& [sta, st] : stations_)
    if (st.stage == Stage::kGroupSent) return;
  group_ = std::move(*pending_group_);
  // Moving out of an optional leaves it engaged, so without the reset BuildGroupMessage1 would
  // still take it for a pending rekey.
  pending_group_.reset();
}

void ApAuthenticator::InjectFault(AuthenticatorFault fault) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fault == AuthenticatorFault::kReplayNext) fault_replay_ = true;
  else fault_bad_mic3_ = true;
}

// Must be called without lock_, since either callback may call back in. Results go first, then the
// frames in the order they were queued.
void ApAuthenticator::Flush(Outgoing& out, std::vector<std::pair<MacAddress, bool>>& done) {
  for (auto& [sta, completed] : done)
    if (done_) done_(sta, completed);
  for (auto& [sta, pdu] : out) send_(sta, pdu);
}

PairwiseKeys ApAuthenticator::pairwise(const MacAddress& sta) const {
  std::lock_guard<std::mutex> guard(lock_);
  PairwiseKeys keys;
  auto it = stations_.find(sta);
  if (it == stations_.end() || !it->second.pairwise_installed) return keys;
  keys.installed = true;
  // The TK starts after the 16-byte KCK and the 16-byte KEK, and is the rest of the PTK.
  keys.tk.assign(it->second.ptk.begin() + 32, it->second.ptk.end());
  return keys;
}

GroupKeys ApAuthenticator::group() const {
  std::lock_guard<std::mutex> guard(lock_);
  return group_;
}

AuthenticatorCounters ApAuthenticator::counters() const {
  std::lock_guard<std::mutex> guard(lock_);
  return counters_;
}

// ---- Shared-key authentication -----------------------------------------------------------

std::vector<uint8_t> SharedKeyChallenge::BuildSequence2() {
  Random(challenge_.data(), challenge_.size());
  issued_ = true;
  // The three 16-bit fields go low byte first; then come element id 16 and length 128, giving a
  // body of 136 bytes.
  static constexpr uint8_t kHead[8] = {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 16, 128};
  std::vector<uint8_t> body(sizeof kHead + challenge_.size());
  std::memcpy(body.data(), kHead, sizeof kHead);
  std::copy(challenge_.begin(), challenge_.end(), body.begin() + sizeof kHead);
  return body;
}

// A body shorter than 136 bytes fails, and bytes after the challenge are ignored. issued_ refuses
// any answer before BuildSequence2 has drawn a challenge.
uint16_t SharedKeyChallenge::CheckSequence3(const uint8_t* body, size_t length) const {
  // Algorithm (2), sequence (2), status (2), then the challenge element.
  if (!issued_ || body == nullptr || length < 8 || body[0] != 1 || body[1] != 0 || body[2] != 3 ||
      body[3] != 0 || body[6] != 16 || body[7] != challenge_.size() ||
      8 + size_t{body[7]} > length)
    return kStatusChallengeFailure;
  return CRYPTO_memcmp(body + 8, challenge_.data(), challenge_.size()) == 0
             ? 0
             : kStatusChallengeFailure;
}

// ---- CCKM ------------------------------------------------------------------------------

std::optional<CckmCheck> CheckCckmElement(const uint8_t krk[16], const MacAddress& sta,
                                          const MacAddress& bssid,
                                          const uint8_t* sta_element, size_t sta_element_length,
                                          const uint8_t* element, size_t element_length) {
  // id 156, length 24: 00-40-96-00, timestamp (8), request number (u32 LE), MIC (8).
  static constexpr uint8_t kHead[] = {156, 24, 0x00, 0x40, 0x96, 0x00};
  // 26 bytes are the id, the length byte and the 24 they announce: timestamp at 6, request number
  // at 14, MIC at 18.
  if (element == nullptr || element_length < 26 || std::memcmp(element, kHead, 6) != 0)
    return std::nullopt;
  if (sta_element == nullptr || sta_element_length < 2 ||
      2 + size_t{sta_element[1]} > sta_element_length)
    return std::nullopt;
  CckmCheck check;
  // Both numbers are little-endian, so the loops start at the highest byte.
  for (int i = 7; i >= 0; i--) check.timestamp = check.timestamp << 8 | element[6 + i];
  for (int i = 3; i >= 0; i--) check.request_number = check.request_number << 8 | element[14 + i];
  std::vector<uint8_t> input(sta.begin(), sta.end());
  input.insert(input.end(), bssid.begin(), bssid.end());
  input.insert(input.end(), sta_element, sta_element + 2 + sta_element[1]);
  // The MIC covers these 12 bytes as they arrived, not the decoded numbers.
  input.insert(input.end(), element + 6, element + 18);  // timestamp and request number
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_md5(), krk, 16, input.data(), input.size(), digest, &n);
  // A wrong MIC still returns a result with the timestamp and request number filled in, so callers
  // have to look at mic_ok before using them.
  check.mic_ok = CRYPTO_memcmp(digest, element + 18, 8) == 0;
  return check;
}

}  // namespace sim::air
