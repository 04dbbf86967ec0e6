// TKIP in software: phase-1 and phase-2 key mixing, Michael, RC4 and the CRC-32 of the
// ICV, the per-TID replay check of received MPDUs, their decryption with the two cached
// receive phase-1 keys, and the Michael check of received MSDUs. The keys are the
// SecurityKey records of the key store (msec_keys.h); the caller holds the station-table
// lock while it uses one.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/security/msec_keys.h"

struct MmacFragDesc;
struct MsduDesc;

constexpr ULONG kTkipIvBytes = 8;   // IV and extended IV
constexpr ULONG kTkipIcvBytes = 4;
constexpr ULONG kTkipMicBytes = 8;
constexpr ULONG kTkipRc4KeyBytes = 16;
constexpr ULONG kTkipMichaelKeyBytes = 8;
constexpr UCHAR kTkipExtIvBit = 0x20;  // in the fourth IV byte

// ---- Algorithms (no lock, any IRQL) -------------------------------------------------------

// Phase 1 (8 rounds) over the temporal key (KeyMaterial bytes 0-15), the transmitter
// address (6 bytes) and IV32, into *phase1Key. 0; STATUS_UNSUCCESSFUL for a missing
// argument (breadcrumb).
NDIS_STATUS mSecurityTkipKeyMixingPhase1(TkipPhase1Key* phase1Key, const SecurityKey* key,
                                         const UCHAR* transmitterAddress, ULONG iv32);
// Phase 2 of the temporal key and a phase-1 key for IV16: the 16-byte RC4 key, its first
// three bytes the WEP seed (IV16 high byte, (high | 0x20) & 0x7F, low byte). 0;
// STATUS_UNSUCCESSFUL for a missing argument (breadcrumb).
NDIS_STATUS mSecurityTkipKeyMixingPhase2(const SecurityKey* key, const TkipPhase1Key* phase1Key, USHORT iv16,
                                         UCHAR* rc4Key);

// The TKIP S-box of a 16-bit value: the table value of its low byte XOR that of its high
// byte (also used by CKIP's key permutation).
USHORT mSecurityTkipSbox(USHORT v);

// Michael over a message given in pieces of any length.
struct MichaelContext {
  ULONG l;
  ULONG r;
  ULONG word;   // bytes not yet a whole word, least significant first
  ULONG bytes;  // in word, 0-3
};
// Starts a Michael computation with the 8-byte key (two little-endian words).
void secManagerTkipMichaelInit(MichaelContext* mic, const UCHAR* key);
// Appends `length` bytes of the message.
void secManagerTkipAppendArrayToMichael(MichaelContext* mic, const UCHAR* data, ULONG length);
// Pads the message (0x5A, then zero bytes) and writes the 8-byte MIC.
void secManagerTkipMichaelFinish(MichaelContext* mic, UCHAR* out);

// Michael of a received MSDU: `data` is the body after the header (`header` of
// `headerLength` bytes), `length` bytes, the last 8 of them the received MIC, which is
// copied to receivedMic; the MIC over the pseudo-header (DA, SA, priority, three zero
// bytes) and the rest of the body goes to computedMic. A ToDS frame (a client of the
// access-point port) takes DA = address 3 and SA = address 2, any other frame DA = address
// 1 and SA = address 3. 0; STATUS_UNSUCCESSFUL for a missing argument or a body shorter
// than the MIC.
NDIS_STATUS mSecurityTkipCalculateMichael(const UCHAR* data, ULONG length, const UCHAR* header, ULONG headerLength,
                                          const UCHAR* michaelKey, UCHAR* receivedMic, UCHAR* computedMic);
// Michael of an MSDU to send, into computedMic: the message is the fragment descriptor's
// LLC header bytes (from llcStart to commandLength) and then the payload read in place
// from the packet's buffers (payloadOffset, payloadLength). DA and SA follow the frame's
// DS bits as 802.11 has them: ToDS address 3 and 2, FromDS address 1 and 3 (the
// access-point port), neither address 1 and 2, both address 3 and 4. 0;
// STATUS_UNSUCCESSFUL for a missing argument, a descriptor whose lengths lie, or a
// packet shorter than its payload window (breadcrumb).
NDIS_STATUS mSecurityTkipCalculateMichael(const MmacFragDesc* desc, const UCHAR* michaelKey, UCHAR* computedMic);

// RC4 over a key of any length (1-256 bytes); the schedule lives with its caller.
struct Rc4Context {
  UCHAR s[256];
  UCHAR i;
  UCHAR j;
};
void secManagerRc4Init(Rc4Context* rc4, const UCHAR* key, ULONG keyLength);
// XORs the next `length` bytes of the keystream into data, in place.
void secManagerRc4Crypt(Rc4Context* rc4, UCHAR* data, ULONG length);

// The IEEE 802.3 CRC-32 (initial value 0xFFFFFFFF, final complement) of `length` bytes,
// written to out least significant byte first, as the ICV is sent.
void mSecurityComputeCrc32(const UCHAR* data, ULONG length, UCHAR* out);

// ---- Received frames (station-table lock held: the key is the station's) -------------

// The replay check of a protected TKIP MPDU, before any decryption: `iv` holds the
// frame's IV bytes, `ivLength` of them (the body after the header; under 8 fails). A first fragment must carry a counter above the TID's committed
// one, a later fragment the next value after the pending one; a passing frame becomes
// the TID's pending counter. A missing extended IV counts in ctx->rxMpduNoExtIv, a replay
// in ctx->replayCount and the TKIP-replay statistic (multicast when `multicast`, else
// unicast when address 1 is individual). 0 or STATUS_UNSUCCESSFUL (breadcrumb).
NDIS_STATUS mSecurityTkipMPDUReplayCheck(MmacSecurityContext* ctx, SecurityKey* key, const UCHAR* header,
                                         ULONG headerLength, const UCHAR* iv, ULONG ivLength, BOOLEAN multicast);
// Decrypts in place a TKIP MPDU the microcode left encrypted: `body` starts at the IV,
// `length` counts IV, payload and ICV. The IV32 and IV16 are the TID's pending counter
// (set by the replay check just before). Receive phase-1 key A or B is used when its
// IV32 matches; a newer IV32 moves A to B and recomputes A from address 2, an older one
// uses a phase-1 key computed for this frame only. 0, or STATUS_UNSUCCESSFUL for a
// missing argument, a short body or an ICV mismatch (breadcrumb). On success a
// recomputed A marks the key's receive phase-1 key as changed.
NDIS_STATUS mSecurityTkipDecrypt(UCHAR* body, ULONG length, const UCHAR* header, ULONG headerLength,
                                 SecurityKey* key);
// The Michael check of a received MSDU (msdu->data: header and body, msdu->length bytes)
// with the key's receive Michael key. On a match the MIC leaves the MSDU (length - 8),
// the TID's pending counter is committed, and a changed receive phase-1 key is sent to
// the microcode again for address 2 (prvmSecurityResendStationKey, which releases and
// retakes `lock` around its command) and the mark cleared; the key and its station may be
// gone after such a send, and the caller looks its station up again before it touches the
// key. 0; STATUS_UNSUCCESSFUL for a missing argument, a short MSDU or a MIC mismatch
// (breadcrumb).
NDIS_STATUS mSecurityTkipVerifyFrameIntegrity(MmacSecurityContext* ctx, SecurityKey* key, const UCHAR* header,
                                              ULONG headerLength, MsduDesc* msdu, FlowContext* flow,
                                              MibLockRequest* lock);
// The same check with the receive Michael key of `micKey` (the key `key` replaced, for an
// MSDU still sent under it): what a match commits stays `key`'s, whose replay check and
// decryption of the MPDUs set the pending counter and the phase-1 mark. Called with the
// security lock held (`lock` is its request); 0 on a match, else STATUS_UNSUCCESSFUL.
NDIS_STATUS prvmSecurityTkipVerifyFrameIntegrityWith(MmacSecurityContext* ctx, SecurityKey* key,
                                                     const SecurityKey* micKey, const UCHAR* header,
                                                     ULONG headerLength, MsduDesc* msdu, FlowContext* flow,
                                                     MibLockRequest* lock);
