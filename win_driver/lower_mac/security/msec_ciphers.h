// AES-128 and the software ciphers built on it: CCMP (CCM with an 8-byte MIC) and the
// CKIP pieces (MMH, its MIC, key permutation), and the RC4 decryption of WEP and CKIP
// MPDUs. The keys are the SecurityKey records of the key store (msec_keys.h); the caller
// holds the station-table lock while it uses one. Algorithms take no lock and run at any
// IRQL.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/lower_mac/security/msec_keys.h"

struct MmacFragDesc;
struct MsduDesc;

constexpr ULONG kAesBlockBytes = 16;
constexpr ULONG kCcmpHeaderBytes = 8;
constexpr ULONG kCcmpMicBytes = 8;
constexpr ULONG kWepIvBytes = 4;
constexpr ULONG kWepIcvBytes = 4;
constexpr ULONG kCkipEncapBytes = 18;  // SNAP 8, MIC 4, sequence 4, protocol type 2
constexpr ULONG kCkipMicBytes = 4;
constexpr ULONG kCkipPacketKeyBytes = 16;
constexpr UCHAR kCcmpExtIvBit = 0x20;

// ---- Frame header helpers (any IRQL) ------------------------------------------------------

// Length of an 802.11 header by its frame control: 24, 30 with four addresses, and for a
// QoS data frame 2 more, or 6 more with the Order bit (HT control).
ULONG prvmSecurityHeaderLength(const UCHAR* header);
// Offset of a QoS data frame's QoS control (24, 30 with four addresses); 0 for others.
ULONG prvmSecurityQosOffset(const UCHAR* header);
// The TID of a QoS data frame (low 4 bits of its QoS control), else 0. `headerLength`
// bounds the read.
ULONG prvmSecurityTid(const UCHAR* header, ULONG headerLength);

// ---- AES-128 (FIPS-197, 10 rounds) --------------------------------------------------------

struct AesKeySchedule {
  ULONG rk[44];  // round keys, words least significant byte first
};
// Expands a 16-byte key.
void mSecurityAesExpandKey(AesKeySchedule* schedule, const UCHAR* key);
// Encrypts one 16-byte block; `in` and `out` may be the same.
void mSecurityAesEncrypt(const AesKeySchedule* schedule, const UCHAR* in, UCHAR* out);

// ---- CCM (M = 8, L = 2) -------------------------------------------------------------------

// CBC-MAC state: the block being built, its fill count and the key schedule.
struct CbcMacState {
  UCHAR block[kAesBlockBytes];
  ULONG count;
  AesKeySchedule schedule;
  UCHAR hasSchedule;
};
// Expands a 16-byte key (another length leaves no key schedule) and clears the block.
void cbcmacInit(CbcMacState* state, const UCHAR* key, ULONG keyLength);
// XORs one byte into the block; the sixteenth byte encrypts the block in place.
void cbcmacAddByte(CbcMacState* state, UCHAR value);
// CBC-MAC over B_0 (flags 0x59, nonce, payload length), the AAD (its 2-byte length, the
// bytes, zero fill to a block) and the payload (zero fill to a block): the 8-byte MIC.
// False without a key schedule or for AAD over 0xFEFF bytes.
bool cbcmacUpdateIntegrity(CbcMacState* state, const UCHAR* nonce, const UCHAR* aad, ULONG aadLength,
                           const UCHAR* payload, ULONG payloadLength, UCHAR* mic);
// Counter mode in place: the payload with AES(A_1), AES(A_2), ... and the 8-byte MIC with
// AES(A_0), A_i = flags 0x01, the 13-byte nonce, i big-endian.
void mSecurityCcmpCtrDecrypt(const AesKeySchedule* schedule, const UCHAR* nonce, UCHAR* payload, ULONG payloadLength,
                             UCHAR* mic);
// The CCM core on a 13-byte nonce: decrypts `payload` and the MIC after it in place and
// verifies. Used by CCMP and by its tests on any AAD. True when the MIC matches.
bool mSecurityCcmDecryptVerify(const UCHAR* key, const UCHAR* nonce, const UCHAR* aad, ULONG aadLength,
                               UCHAR* payload, ULONG payloadLength, UCHAR* mic);

// ---- CCMP (station-table lock held: the key is the station's) -----------------------------

// Nonce (13 bytes: priority, address 2, PN5-PN0) and AAD of a CCMP MPDU. The AAD masks
// frame control (subtype bits, Retry, Power Management, More Data, and the Order bit of a
// QoS data frame), keeps the fragment number of the sequence control, takes address 4 of
// a four-address header and the TID of the QoS control where the header has them. The
// AAD's length (22-30); 0 for a header shorter than its frame control says.
ULONG mSecurityCcmpBuildNonceAad(const UCHAR* header, ULONG headerLength, const UCHAR* ccmpHeader, UCHAR* nonce,
                                 UCHAR* aad);
// Decrypts and verifies in place a CCMP MPDU the microcode left encrypted: `body` starts
// at the CCMP header, `length` counts header, payload and MIC. 0, or STATUS_UNSUCCESSFUL
// for a missing argument, no extended IV (counted in ctx->rxMpduNoExtIv), a body under
// 16 bytes, a key not of 16 bytes or a MIC mismatch (breadcrumb).
NDIS_STATUS mSecurityCcmpDecrypt(MmacSecurityContext* ctx, UCHAR* body, ULONG length, const UCHAR* header,
                                 ULONG headerLength, const SecurityKey* key);
// The PN replay check of an accepted CCMP MPDU (`ccmpHeader` of `ccmpLength` bytes), with
// the service's rekey mode: 0 the key's own counter; 1 a PN above the previous key's
// non-zero counter of the TID is compared with it and stored in both; 2 such a frame
// fails. A first fragment must carry a PN above the counter, a later fragment the next
// one. A passing PN is stored; a replay counts in ctx->replayCount and the CCMP-replay
// statistic. 0 or STATUS_UNSUCCESSFUL.
NDIS_STATUS mSecurityCcmMPDUReplayCheck(MmacSecurityContext* ctx, SecurityKey* key, const UCHAR* header,
                                        ULONG headerLength, const UCHAR* ccmpHeader, ULONG ccmpLength,
                                        BOOLEAN multicast);

// ---- CKIP ---------------------------------------------------------------------------------

struct MmhContext {
  UCHAR key[16];
  UCHAR coefficients[kAesBlockBytes];
  UCHAR partial[4];
  ULONG count;
  ULONG64 accumulator;
  AesKeySchedule schedule;
};
// Starts an MMH computation with the 16-byte CKIP key (the key's KeyMaterial, which the
// key store expands for CKIP keys with MIC or KP).
void mSecurityMmhInit(MmhContext* mmh, const UCHAR* key);
void mSecurityMmhUpdate(const UCHAR* data, ULONG length, MmhContext* mmh);
// Pads the last word with zero bytes and writes the 4-byte MIC, big-endian.
void mSecurityMmhFinal(MmhContext* mmh, UCHAR* out);

// The per-packet key of a 16-byte CKIP key, a 3-byte IV and the frame's DS bits.
void mSecurityCkipKeyPermute(const UCHAR* ckipKey, const UCHAR* iv, UCHAR ds, UCHAR* out);
// The MIC of an MSDU to send with sequence number `sequence`: DA address 3, SA address 2,
// the length, the SNAP, the sequence, the LLC header's protocol type, the payload read in
// place from the packet's buffers. 0, or STATUS_UNSUCCESSFUL for a descriptor whose
// lengths lie or a key that is no CKIP key (breadcrumb).
NDIS_STATUS mSecurityCkipCalculateTxMMH(const MmacFragDesc* desc, const SecurityKey* key, ULONG sequence,
                                        UCHAR* mic);
// The MIC of a received MSDU: `body` from the SNAP on (`length` bytes, at least 18), DA
// address 1, SA address 3. The received sequence number and MIC, and the computed MIC.
NDIS_STATUS mSecurityCkipCalculateRxMMH(const UCHAR* body, ULONG length, const UCHAR* header, const SecurityKey* key,
                                        ULONG* sequence, UCHAR* receivedMic, UCHAR* computedMic);
// The MSDU check of a key with KEY_FLAG_CKIP_MIC: SNAP, MIC, odd sequence above the
// TID's counter of the address kind; on success the encapsulation is reduced to an
// RFC 1042 header (the header moves 10 bytes on, the MSDU is 10 bytes shorter). A body
// without MIC (SNAP type 00 00) passes as it is; a foreign SNAP sets *drop and counts.
// 0 or STATUS_UNSUCCESSFUL.
NDIS_STATUS mSecurityCkipVerifyFrameIntegrity(MmacSecurityContext* ctx, SecurityKey* key, ULONG headerLength,
                                              MsduDesc* msdu, UCHAR* drop);

// Decrypts in place a WEP or CKIP MPDU: `body` starts at the 4-byte IV, `length` counts
// IV, payload and ICV. The RC4 key is the CKIP per-packet key with KEY_FLAG_CKIP_KP, else
// the IV's 3 bytes and the key (5 or 13 bytes). 0, or STATUS_UNSUCCESSFUL for a short
// body, a key of another length or an ICV mismatch (breadcrumb).
NDIS_STATUS secManagerRc4Decrypt(UCHAR* body, ULONG length, const SecurityKey* key, const UCHAR* header);
