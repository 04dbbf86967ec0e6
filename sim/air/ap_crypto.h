// The ciphers of the simulated peers, written from 802.11 (WEP, TKIP, CCMP) and from the
// CKIP algorithm (MMH MIC and key permutation), apart from the driver's code. RC4, AES-128
// and AES-128-CCM are OpenSSL's (RC4 from its legacy provider), CRC-32 is zlib's; TKIP key
// mixing, Michael, MMH and the key permutation are written out here.
//
// The MPDU functions take and give whole frames (header, body): a protected frame carries
// its IV (4 bytes: WEP, CKIP) or extended IV / CCMP header (8 bytes) right after the header
// and its ICV (4) or CCMP MIC (8) at the end; the Protected bit is set. Every function that
// reads a frame checks its length first and fails (false, nullopt) on a short one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim::air::crypto {

using Bytes = std::vector<uint8_t>;
using Key16 = std::array<uint8_t, 16>;
using Phase1Key = std::array<uint16_t, 5>;

// ---- Primitives ----
// IEEE 802.3 CRC-32 (zlib).
uint32_t Crc32(const uint8_t* data, size_t n);
// RC4 of `data` in place under a key of `keyLength` bytes (OpenSSL's legacy provider).
void Rc4(const uint8_t* key, size_t keyLength, uint8_t* data, size_t n);
// One AES-128 block (OpenSSL's ECB).
std::array<uint8_t, 16> Aes128(const uint8_t* key, const uint8_t* block);
// AES-128-CCM with an 8-byte tag and a 13-byte nonce: the ciphertext followed by the tag.
Bytes CcmSeal(const uint8_t* key, const uint8_t* nonce, const Bytes& aad, const uint8_t* plain, size_t n);
// The plaintext of `sealed` (ciphertext then tag), or none when it is shorter than the tag
// or the tag does not verify.
std::optional<Bytes> CcmOpen(const uint8_t* key, const uint8_t* nonce, const Bytes& aad, const uint8_t* sealed,
                             size_t n);

// ---- 802.11 header ----
// The MAC header length of a data or management frame: 24, 30 with four addresses, +2
// for QoS data, +4 more for QoS data with the Order bit (+HTC). 0 when `n` is shorter.
size_t HeaderLength(const uint8_t* frame, size_t n);
// The TID of a QoS data frame (its QoS control, where the header has it), else 0.
uint8_t Tid(const uint8_t* frame, size_t n);

// ---- TKIP (802.11i) ----
// The TKIP S-box: S(x) = T[low byte] XOR byte-swapped T[high byte].
uint16_t TkipSbox(uint16_t x);
Phase1Key TkipPhase1(const uint8_t* tk, const uint8_t* ta, uint32_t iv32);
// The 16-byte RC4 key of an MPDU, the WEP seed first.
Key16 TkipPhase2(const uint8_t* tk, const Phase1Key& p1k, uint16_t iv16);
// Michael over `data` with the 8-byte key (no pseudo-header).
std::array<uint8_t, 8> Michael(const uint8_t* key, const uint8_t* data, size_t n);
// Michael of an MSDU: DA, SA, priority, three zero bytes, then `data`.
std::array<uint8_t, 8> MichaelMsdu(const uint8_t* key, const uint8_t* da, const uint8_t* sa, uint8_t priority,
                                   const uint8_t* data, size_t n);

// ---- CKIP ----
// MMH over `message` with the 16-byte CKIP key: the 4-byte MIC, big-endian.
std::array<uint8_t, 4> CkipMmh(const uint8_t* key, const uint8_t* message, size_t n);
// The 16-byte per-packet key of the IV and the frame's ToDS/FromDS bits.
Key16 CkipKeyPermute(const uint8_t* key, const uint8_t* iv, uint8_t ds);
// The 18-byte CKIP encapsulation: SNAP AA AA 03 00 40 96 00 02, MIC, sequence (big-endian),
// protocol type. The MIC covers DA, SA, the body length (18 + payload, big-endian), the
// SNAP, the sequence, the protocol type and the payload.
Bytes CkipEncapsulate(const uint8_t* key, const uint8_t* da, const uint8_t* sa, uint32_t sequence, uint16_t type,
                      const uint8_t* payload, size_t n);
// Checks an encapsulated body (from the SNAP on); the sequence number when the MIC verifies.
std::optional<uint32_t> CkipCheck(const uint8_t* key, const uint8_t* da, const uint8_t* sa, const uint8_t* body,
                                  size_t n);

// ---- MPDUs ----
// WEP or CKIP: the 4-byte IV (iv[0..2], key id << 6) and RC4 under `seed` over the body
// and its ICV. `seed` is the RC4 key: the IV then the WEP key, or CKIP's per-packet key.
Bytes Rc4Protect(const Bytes& plain, const uint8_t* iv, uint8_t keyId, const uint8_t* seed, size_t seedLength);
// Decrypts body and ICV in place behind an IV of `ivLength` bytes (4: WEP, CKIP; 8: TKIP);
// IV and ICV stay. False when short or the ICV differs.
bool Rc4Unprotect(Bytes& frame, size_t ivLength, const uint8_t* seed, size_t seedLength);
// The WEP seed of a received frame: its 3 IV bytes, then `key`.
Bytes WepSeed(const uint8_t* iv, const Bytes& key);

// TKIP: the extended IV of (iv32, iv16) and key id, RC4 under phase 2 over the body (which
// already ends with the Michael MIC where this MPDU carries it) and the ICV.
Bytes TkipProtect(const Bytes& plain, const uint8_t* tk, const uint8_t* ta, uint32_t iv32, uint16_t iv16, uint8_t keyId);
// Reads IV16 and IV32 of a TKIP frame; false when short or without the extended-IV bit.
bool TkipTsc(const Bytes& frame, uint32_t* iv32, uint16_t* iv16);

// CCMP (802.11-2012): the nonce and AAD of a frame's header with the 48-bit PN. The AAD
// masks the frame control (subtype bits 4-6 of data frames, Retry, Power Management, More
// Data, and Order for QoS data), keeps the fragment number only, adds address 4 where the
// header has it and the QoS control's TID.
// False when `n` is shorter than the frame's header.
bool CcmpNonceAad(const uint8_t* frame, size_t n, uint64_t pn, uint8_t* nonce, Bytes* aad);
Bytes CcmpProtect(const Bytes& plain, const uint8_t* tk, uint64_t pn, uint8_t keyId);
// The PN of a CCMP frame; false when short or without the extended-IV bit.
bool CcmpPn(const Bytes& frame, uint64_t* pn);
// Decrypts the body in place (CCMP header and MIC stay); false when short or the MIC fails.
bool CcmpUnprotect(Bytes& frame, const uint8_t* tk);

}  // namespace sim::air::crypto
