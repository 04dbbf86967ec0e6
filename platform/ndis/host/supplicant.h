// The operating system's supplicant for pre-shared-key networks: the PSK from a passphrase,
// the WPA2 4-way handshake (EAPOL-Key descriptor type 2) and the WPA one (descriptor type
// 254) with its group-key handshake, group rekeys in both, and the keys it hands to the
// OS's connect road once its last message of a handshake was sent. Written from IEEE 802.11
// on OpenSSL's primitives; it shares nothing with the driver.
//
// Also the decoders of the two security indications the OS reads from the driver: the TKIP
// MIC failure (20 bytes) and the PMKID candidate list (204 bytes).
//
// EAPOL frames are handed in and out as EAPOL PDUs (from the 802.1X version byte on; the
// caller adds or strips the LLC header and the 0x888E ethertype). Not thread-safe: one
// supplicant is driven by one thread of the OS's connect road.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::ndis::host::supplicant {

using MacAddress = std::array<uint8_t, 6>;
using Bytes = std::vector<uint8_t>;

// ---- Primitives -----------------------------------------------------------------------------
// PSK = PBKDF2-HMAC-SHA1(passphrase, SSID, 4096 rounds, 32 bytes). The passphrase is 8..63
// printable characters and the SSID 0..32 bytes; outside that, an empty result.
Bytes PskFromPassphrase(const std::string& passphrase, const Bytes& ssid);
// The SHA-1 PRF of IEEE 802.11: `bits` bits (a multiple of 8) of HMAC-SHA1(key, label || 0 ||
// data || i), i = 0, 1, ...
Bytes Prf(const Bytes& key, const std::string& label, const Bytes& data, size_t bits);
// The pairwise transient key: PRF-`bits` over "Pairwise key expansion" with Min(AA, SPA) ||
// Max(AA, SPA) || Min(ANonce, SNonce) || Max(ANonce, SNonce). 384 bits for CCMP, 512 for TKIP.
Bytes PairwiseKeyExpansion(const Bytes& pmk, const MacAddress& aa, const MacAddress& spa, const Bytes& anonce,
                           const Bytes& snonce, size_t bits);
// RFC 3394 AES key wrap under a 16-, 24- or 32-byte KEK; `plain` a multiple of 8 bytes, at
// least 16. False on a bad size, or (unwrap) when the integrity check fails.
bool AesKeyWrap(const Bytes& kek, const Bytes& plain, Bytes* wrapped);
bool AesKeyUnwrap(const Bytes& kek, const Bytes& wrapped, Bytes* plain);
// RC4 of `data` under `key`, the first `skip` bytes of the key stream discarded.
Bytes Rc4(const Bytes& key, const Bytes& data, size_t skip);
// The EAPOL-Key MIC: HMAC-MD5 (descriptor version 1) or the first 16 bytes of HMAC-SHA1
// (version 2) over `frame` (its MIC field zeroed by the caller). Empty for another version.
Bytes EapolKeyMic(unsigned version, const Bytes& kck, const Bytes& frame);

// ---- EAPOL-Key frames -----------------------------------------------------------------------
constexpr uint8_t kDescriptorRsn = 2, kDescriptorWpa = 254;
constexpr uint16_t kInfoVersionMask = 0x0007, kInfoPairwise = 0x0008, kInfoKeyIndexMask = 0x0030,
                   kInfoInstall = 0x0040, kInfoAck = 0x0080, kInfoMic = 0x0100, kInfoSecure = 0x0200,
                   kInfoError = 0x0400, kInfoRequest = 0x0800, kInfoEncryptedData = 0x1000;
constexpr size_t kEapolKeyFixed = 99;  // 4-byte 802.1X header, 95 bytes up to the key data
constexpr size_t kEapolKeyMicOffset = 81;

// An EAPOL-Key frame's fields (multi-byte fields are big-endian on the wire).
struct EapolKey {
  uint8_t protocolVersion = 1, descriptorType = kDescriptorRsn;
  uint16_t info = 0, keyLength = 0;
  uint64_t replayCounter = 0;
  std::array<uint8_t, 32> nonce{};
  std::array<uint8_t, 16> iv{};
  std::array<uint8_t, 8> rsc{};
  std::array<uint8_t, 16> mic{};
  Bytes keyData;
};
// The PDU of `key` (its MIC field as given). Packet type 3, body length from the key data.
Bytes EncodeEapolKey(const EapolKey& key);
// False, with `error`, on a PDU that is short, not an EAPOL-Key of type 2 or 254, or whose
// lengths do not fit its bytes; bytes past the 802.1X body are ignored.
bool DecodeEapolKey(const Bytes& pdu, EapolKey* out, std::string* error);

// ---- Keys handed to the OS's connect road ---------------------------------------------------
constexpr uint32_t kCipherTkip = 2, kCipherCcmp = 4;  // native 802.11 algorithm values

// The pairwise key: 16 bytes for CCMP; for TKIP 32: the temporal key, then the Michael key
// of the authenticator's sending, then the one of the supplicant's sending (the order in
// which the key-mapping key OID carries them).
struct PairwiseKey {
  MacAddress peer{};
  uint32_t cipher = 0;
  Bytes key;
};
// The group key with its id and receive sequence counter (the Key RSC field, little-endian:
// its first byte the counter's lowest).
struct GroupKey {
  uint32_t keyId = 0;
  uint32_t cipher = 0;
  uint64_t rsc = 0;
  bool transmit = false;
  Bytes key;
};

enum class Protocol { Wpa2, Wpa };

struct SupplicantConfig {
  Protocol protocol = Protocol::Wpa2;
  uint32_t pairwiseCipher = kCipherCcmp;  // CCMP: descriptor version 2; TKIP: version 1
  uint32_t groupCipher = kCipherCcmp;
  Bytes pmk;                    // 32 bytes (the PSK)
  MacAddress aa{}, spa{};       // the AP's and the station's addresses
  Bytes ownElement;             // the RSN or WPA element of the association request
  Bytes apElement;              // the AP's element from its beacon; empty: not compared
  std::function<void(uint8_t* out, size_t length)> random;  // empty: OpenSSL's RAND_bytes
  std::function<void(const Bytes& pdu)> send;               // an EAPOL PDU to the AP
  std::function<void(const PairwiseKey&)> onPairwiseKey;    // after message 4 was sent
  std::function<void(const GroupKey&)> onGroupKey;          // after message 4 or group message 2
};

// What Receive() did with a frame.
enum class RxResult {
  Message1,        // message 2 sent
  Message3,        // message 4 sent, keys handed on
  GroupMessage1,   // group message 2 sent, group key handed on
  Malformed,       // not an EAPOL-Key frame this supplicant reads, or its key data is bad
  Unexpected,      // a message of the wrong kind or state (or a mismatched ANonce or element)
  Replayed,        // a replay counter not above the last one accepted
  BadMic,          // the MIC does not verify
};
const char* RxResultName(RxResult r);

class Supplicant {
 public:
  explicit Supplicant(SupplicantConfig config);
  ~Supplicant();
  Supplicant(const Supplicant&) = delete;
  Supplicant& operator=(const Supplicant&) = delete;

  // Handles an EAPOL PDU from the AP; what it did. Frames it cannot verify are dropped
  // without changing its state.
  RxResult Receive(const Bytes& pdu);

  bool pairwiseInstalled() const { return ptkInstalled_; }
  // The PTK in use (KCK, KEK, TK), empty before message 3 was accepted.
  const Bytes& ptk() const { return ptk_; }
  const Bytes& snonce() const { return snonce_; }

 private:
  unsigned DescriptorVersion() const;
  uint8_t DescriptorType() const;
  size_t PtkBits() const;
  bool CheckMic(const Bytes& pdu, const EapolKey& key, const Bytes& kck) const;
  void SendReply(const EapolKey& request, uint16_t info, const Bytes& nonce, const Bytes& keyData, const Bytes& kck);
  RxResult OnMessage1(const EapolKey& key);
  RxResult OnMessage3(const Bytes& pdu, const EapolKey& key);
  RxResult OnGroupMessage1(const Bytes& pdu, const EapolKey& key);
  bool DecryptKeyData(const EapolKey& key, Bytes* plain) const;

  SupplicantConfig config_;
  bool counterSeen_ = false;
  uint64_t replayCounter_ = 0;  // the last one accepted
  Bytes anonce_, snonce_;
  Bytes tptk_;                  // from the last message 1, until message 3 proves it
  Bytes ptk_;
  bool ptkInstalled_ = false;
};

// ---- Indications the OS decodes -------------------------------------------------------------
// The buffers of NDIS_STATUS_DOT11_TKIPMIC_FAILURE and NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST.
// DOT11_TKIPMIC_FAILURE_PARAMETERS, 20 bytes.
struct TkipMicFailure {
  bool defaultKeyFailure = false;
  uint32_t keyIndex = 0;
  MacAddress peer{};
};
// DOT11_PMKID_CANDIDATE_LIST_PARAMETERS and its BSSID_CANDIDATE entries (12 bytes each).
struct PmkidCandidate {
  MacAddress bssid{};
  uint32_t flags = 0;  // 1: pre-authentication enabled
};
// Each false, with `error`, on a buffer that is short, whose object header is not
// {0x80, 1, size}, or (candidate list) whose entries lie outside the buffer.
bool DecodeTkipMicFailure(const Bytes& b, TkipMicFailure* out, std::string* error);
bool DecodePmkidCandidateList(const Bytes& b, std::vector<PmkidCandidate>* out, std::string* error);

}  // namespace platform::ndis::host::supplicant
