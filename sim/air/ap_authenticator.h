// The access point's authenticator: the PSK key handshakes of IEEE 802.11 over EAPOL-Key
// frames (the WPA2 4-way handshake with descriptor version 2, the WPA one with version 1
// and its group-key handshake), group rekeys, and the checks an AP makes of shared-key
// authentication and of a CCKM reassociation request. Built on OpenSSL's primitives.
//
// The authenticator speaks 802.1X PDUs (version, type, length, body): the AP puts them
// behind an LLC/SNAP header with ethertype 0x888E and hands received ones back. Its
// timeouts run as device events of the virtual clock. Every call is made from the thread
// that moves the clock or from the AP's frame handlers; the send callback is called with
// no lock held and may re-enter the authenticator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim::air {

using MacAddress = std::array<uint8_t, 6>;

enum class KeyHandshake : uint8_t {
  kWpa2Ccmp,  // RSN, CCMP pairwise and group, descriptor version 2 (HMAC-SHA1-128, AES key wrap)
  kWpaTkip,   // WPA, TKIP pairwise and group, descriptor version 1 (HMAC-MD5, RC4)
};

struct AuthenticatorConfig {
  KeyHandshake handshake = KeyHandshake::kWpa2Ccmp;
  std::string ssid;
  std::string passphrase;  // 8..63 characters
  MacAddress bssid{};
  // The AP's RSN or WPA element (id, length, body) as its beacon carries it; message 3
  // repeats it.
  std::vector<uint8_t> element;
  uint32_t timeout_ms = 1000;  // until message 1 or 3 (or a group message) goes again
  uint32_t attempts = 3;       // sends of each message before the station is given up
};

// What the AP's data ciphers use. TK is 16 bytes for CCMP; for TKIP 32: the temporal key,
// then the authenticator's transmit and receive Michael keys.
struct PairwiseKeys {
  bool installed = false;
  std::vector<uint8_t> tk;
};
struct GroupKeys {
  std::vector<uint8_t> gtk;  // 16 bytes for CCMP, 32 for TKIP (as above)
  uint8_t key_id = 1;        // 1 or 2, alternating with each rekey
  uint64_t rsc = 0;          // the transmit sequence counter the key starts at
};

struct AuthenticatorCounters {
  uint32_t mic_failures = 0;  // message 2 or 4 (or a group message 2) with a wrong MIC
  uint32_t replays = 0;       // a replay counter not of the outstanding message
  uint32_t malformed = 0;     // short, lying lengths, wrong descriptor or key information
  uint32_t retransmissions = 0;
  uint32_t given_up = 0;      // stations whose handshake ran out of attempts
};

// Faults the authenticator commits once, on command.
enum class AuthenticatorFault : uint8_t {
  kReplayNext,     // after the next EAPOL frame, send it again with the same replay counter
  kBadMicMessage3, // the next message 3 carries a corrupted MIC
};

class ApAuthenticator {
 public:
  // `send` carries one 802.1X PDU to the station `sta`; `done` (may be empty) reports a
  // station whose pairwise handshake completed (true) or was given up (false).
  using SendFn = std::function<void(const MacAddress& sta, const std::vector<uint8_t>& pdu)>;
  using DoneFn = std::function<void(const MacAddress& sta, bool completed)>;

  ApAuthenticator(AuthenticatorConfig config, SendFn send, DoneFn done = {});
  ~ApAuthenticator();
  ApAuthenticator(const ApAuthenticator&) = delete;
  ApAuthenticator& operator=(const ApAuthenticator&) = delete;

  // The station associated: a fresh ANonce and message 1. `sta_element` is the RSN or
  // WPA element of its (re)association request; when given, message 2 must carry the same.
  void StartHandshake(const MacAddress& sta, std::vector<uint8_t> sta_element = {});
  // The station left: its keys and any outstanding message go.
  void RemoveStation(const MacAddress& sta);
  // One received 802.1X PDU of `sta`, `length` bytes. Frames that fail a check are
  // dropped and counted.
  void Receive(const MacAddress& sta, const uint8_t* pdu, size_t length);
  // A new GTK under the other key id, sent to every station with pairwise keys in a
  // group-key handshake. It is installed (group()) once each of them answered or was
  // given up.
  void Rekey();
  void InjectFault(AuthenticatorFault fault);

  PairwiseKeys pairwise(const MacAddress& sta) const;
  GroupKeys group() const;
  AuthenticatorCounters counters() const;
  const std::vector<uint8_t>& pmk() const { return pmk_; }

 private:
  enum class Stage : uint8_t { kIdle, kMsg1Sent, kMsg3Sent, kGroupSent, kDone };
  struct Station {
    Stage stage = Stage::kIdle;
    uint64_t replay = 0;          // the counter of the last frame sent
    bool replay_answered = true;  // a valid answer to that frame arrived
    std::array<uint8_t, 32> anonce{};
    std::vector<uint8_t> ptk;     // KCK, KEK, TK
    std::vector<uint8_t> element;
    std::vector<uint8_t> last_sent;
    uint32_t sends = 0;           // of the outstanding message
    uint64_t timer = 0;           // device event id, 0 when none
    bool pairwise_installed = false;
  };
  using Outgoing = std::vector<std::pair<MacAddress, std::vector<uint8_t>>>;

  std::vector<uint8_t> BuildMessage1(Station& st);
  std::vector<uint8_t> BuildMessage3(Station& st);
  std::vector<uint8_t> BuildGroupMessage1(Station& st);
  void SendOutstanding(const MacAddress& sta, Station& st, std::vector<uint8_t> pdu,
                       Outgoing& out);
  void Arm(const MacAddress& sta, Station& st);
  void Disarm(Station& st);
  void OnTimeout(const MacAddress& sta);
  void MaybeInstallGroup();
  void Flush(Outgoing& out, std::vector<std::pair<MacAddress, bool>>& done);

  AuthenticatorConfig config_;
  SendFn send_;
  DoneFn done_;
  std::vector<uint8_t> pmk_;
  mutable std::mutex lock_;
  std::map<MacAddress, Station> stations_;
  GroupKeys group_;
  std::optional<GroupKeys> pending_group_;  // a rekey not yet acknowledged by all
  std::array<uint8_t, 32> gmk_{};
  std::array<uint8_t, 32> gnonce_{};
  AuthenticatorCounters counters_;
  bool fault_replay_ = false;
  bool fault_bad_mic3_ = false;
};

// ---- The building blocks, exposed for checks against published vectors ----------------

// PSK = PBKDF2-HMAC-SHA1(passphrase, SSID, 4096 iterations, 32 bytes).
std::vector<uint8_t> PskFromPassphrase(const std::string& passphrase, const std::string& ssid);
// The PRF of IEEE 802.11: HMAC-SHA1(K, A || 0 || B || i) for i = 0, 1, ..., cut to `bits`.
std::vector<uint8_t> Prf80211(const uint8_t* key, size_t key_length, const std::string& label,
                              const uint8_t* data, size_t data_length, size_t bits);
// AES key wrap (RFC 3394) of `length` bytes (a multiple of 8, at least 16) under a 16-byte
// KEK; the result is 8 bytes longer. Empty on a bad length.
std::vector<uint8_t> AesKeyWrap(const uint8_t kek[16], const uint8_t* data, size_t length);

// ---- Shared-key authentication -----------------------------------------------------------

constexpr uint16_t kStatusChallengeFailure = 15;

class SharedKeyChallenge {
 public:
  // The body of authentication frame 2: algorithm 1, sequence 2, status 0 and a fresh
  // 128-byte challenge text element.
  std::vector<uint8_t> BuildSequence2();
  // The decrypted body of frame 3 (`length` bytes): 0 when it is algorithm 1, sequence 3
  // and carries the challenge of frame 2 within the body, else status 15.
  uint16_t CheckSequence3(const uint8_t* body, size_t length) const;
  const std::array<uint8_t, 128>& challenge() const { return challenge_; }

 private:
  std::array<uint8_t, 128> challenge_{};
  bool issued_ = false;
};

// ---- CCKM ------------------------------------------------------------------------------

struct CckmCheck {
  bool mic_ok = false;
  uint32_t request_number = 0;
  uint64_t timestamp = 0;
};

// Checks the CCKM element (`element`, id 156 with its length byte) of a reassociation
// request from `sta` to `bssid`: the first 8 bytes of HMAC-MD5 under the 16-byte KRK over
// the station's address, the BSSID, the station's RSN or WPA element (id, length, body),
// the element's timestamp and request number. None when the element is not a well-formed
// CCKM element.
std::optional<CckmCheck> CheckCckmElement(const uint8_t krk[16], const MacAddress& sta,
                                          const MacAddress& bssid,
                                          const uint8_t* sta_element, size_t sta_element_length,
                                          const uint8_t* element, size_t element_length);

}  // namespace sim::air
