// TKIP in software: key mixing, Michael, RC4, CRC-32, the replay check, decryption and
// the MSDU's Michael check.
#include "win_driver/lower_mac/security/msec_tkip.h"

#include "win_driver/framework/driver_build.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/framework/util_mpdl.h"
#include "win_driver/hardware/tx_fragment.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/security/msec_internal.h"

namespace {

// ---- Constant tables ----------------------------------------------------------------------

struct TkipSboxTables {
  // Each entry packs the doubled and the tripled AES S-box value, so one lookup does the
  // substitution and the multiplication together.
  USHORT lower[256];  // by the low byte of the index
  USHORT upper[256];  // by the high byte: the same values, bytes swapped
};

// Runs at compile time, so the tables need no initialisation at load. For index 0 the S-box gives
// 0x63, doubled 0xC6, tripled (doubled XOR itself) 0xA5: lower[0] is 0xC6A5 and upper[0] is
// 0xA5C6.
constexpr TkipSboxTables makeTkipSbox() {
  TkipSboxTables t{};
  for (int i = 0; i < 256; ++i) {
    const UCHAR s = aesSbox(static_cast<UCHAR>(i));
    const UCHAR s2 = gfMul2(s);
    const UCHAR s3 = static_cast<UCHAR>(s2 ^ s);
    t.lower[i] = static_cast<USHORT>(s2 << 8 | s3);
    t.upper[i] = static_cast<USHORT>(s3 << 8 | s2);
  }
  return t;
}

constexpr TkipSboxTables kTkipSbox = makeTkipSbox();
// Stops the build if the S-box, the GF(2^8) doubling or the byte order of the packing changes.
static_assert(kTkipSbox.lower[0] == 0xC6A5 && kTkipSbox.lower[1] == 0xF884 && kTkipSbox.lower[255] == 0x2C3A);

// The reflected IEEE 802.3 polynomial's table, and seven more for eight bytes a pass.
struct Crc32Tables {
  // t[0] advances the CRC by one byte; t[k] gives the effect of a byte that has k more bytes
  // behind it in the same pass.
  ULONG t[8][256];
};

constexpr Crc32Tables makeCrc32Tables() {
  Crc32Tables c{};
  for (ULONG i = 0; i < 256; ++i) {
    ULONG v = i;
    // Eight shifts, one per bit, low bit first. Index 128 shifts down to 1 in seven steps, and the
    // eighth yields 0xEDB88320.
    for (int k = 0; k < 8; ++k) v = (v >> 1) ^ ((v & 1) ? 0xEDB88320u : 0);
    c.t[0][i] = v;
  }
  // Row k comes from pushing row k - 1 through one further zero byte, so t[0] has to be complete
  // before this loop starts.
  for (ULONG i = 0; i < 256; ++i)
    for (int k = 1; k < 8; ++k) c.t[k][i] = (c.t[k - 1][i] >> 8) ^ c.t[0][c.t[k - 1][i] & 0xFF];
  return c;
}

constexpr Crc32Tables kCrc32 = makeCrc32Tables();

// ---- Small helpers ------------------------------------------------------------------------

inline USHORT tkipS(USHORT v) { return mSecurityTkipSbox(v); }
inline USHORT mk16(UCHAR hi, UCHAR lo) { return static_cast<USHORT>(hi << 8 | lo); }
// The shifts work on a promoted int, so the cast is needed to drop the bits above 16: 0x0001
// becomes 0x8000.
inline USHORT rotR1(USHORT v) { return static_cast<USHORT>((v >> 1) | (v << 15)); }
// n must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value.
inline ULONG rotl32(ULONG v, int n) { return (v << n) | (v >> (32 - n)); }
// Reading byte by byte puts no alignment demand on p, which matters for data taken from the middle
// of a frame.
inline ULONG readLe32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}
inline void writeLe32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
  p[2] = static_cast<UCHAR>(v >> 16);
  p[3] = static_cast<UCHAR>(v >> 24);
}

inline USHORT frameControl(const UCHAR* header) { return static_cast<USHORT>(header[0] | header[1] << 8); }
constexpr USHORT kFcToDs = 0x0100;
constexpr USHORT kFcFromDs = 0x0200;

// The TID of a QoS data frame (its QoS control's low 4 bits), else 0.
ULONG prvmSecurityTkipTid(const UCHAR* header, ULONG headerLength) {
  const USHORT fc = frameControl(header);
  // Type bits 0x0C equal to 0x08 mean a data frame, and 0x80 is the QoS bit of its subtype. Other
  // frames share TID 0 with non-QoS data.
  if ((fc & 0x0C) != 0x08 || !(fc & 0x80)) return 0;
  // QoS control follows address 4 when both DS bits are set, which moves it from byte 24 to byte
  // 30.
  const ULONG qos = (fc & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs) ? 30 : 24;
  // A header too short to hold the field counts as TID 0. The result is 0 to 15, so arrays indexed
  // by it need 16 entries.
  return qos < headerLength ? (header[qos] & 0x0F) : 0;
}

// Michael's mixing step on the two state halves. The caller XORs a message word into l first;
// every line uses the result of the one above, so the order is fixed.
void michaelBlock(ULONG& l, ULONG& r) {
  r ^= rotl32(l, 17);
  l += r;
  // Swaps the two bytes within each 16-bit half: 0x11223344 becomes 0x22114433.
  r ^= ((l & 0xFF00FF00u) >> 8) | ((l & 0x00FF00FFu) << 8);
  l += r;
  r ^= rotl32(l, 3);
  l += r;
  r ^= rotl32(l, 30);
  l += r;
}

// DA and SA by the DS bits, on transmit and receive alike: ToDS address 3 and 2, FromDS 1
// and 3, neither (IBSS) 1 and 2, both (WDS) 3 and 4. False for a WDS header without address 4.
bool michaelAddresses(const UCHAR* header, ULONG headerLength, const UCHAR** da, const UCHAR** sa) {
  const USHORT ds = frameControl(header) & (kFcToDs | kFcFromDs);
  // Address 4 fills bytes 24 to 29, so 30 bytes are the least a WDS header can have.
  if (ds == (kFcToDs | kFcFromDs) && headerLength < 30) return false;
  *da = ds & kFcToDs ? header + 16 : header + 4;
  *sa = ds == 0 ? header + 10 : ds == kFcFromDs ? header + 16 : ds == kFcToDs ? header + 10 : header + 24;
  return true;
}

// The pseudo-header of Michael: DA, SA, priority, three zero bytes.
void michaelHeader(MichaelContext* mic, const UCHAR* da, const UCHAR* sa, ULONG priority) {
  secManagerTkipAppendArrayToMichael(mic, da, 6);
  secManagerTkipAppendArrayToMichael(mic, sa, 6);
  // With the two addresses this makes 16 bytes, a whole number of words, so the message body
  // starts on a fresh Michael word.
  const UCHAR tail[4] = {static_cast<UCHAR>(priority), 0, 0, 0};
  secManagerTkipAppendArrayToMichael(mic, tail, 4);
}

// (IV32, IV16) compared IV32 first.
inline bool counterAbove(ULONG iv32, USHORT iv16, const SecurityCounter& c) {
  return iv32 > c.high || (iv32 == c.high && iv16 > c.low);
}

}  // namespace

// Substitutes both bytes of v and XORs the two 16-bit results, so each output bit depends on both
// input bytes.
USHORT mSecurityTkipSbox(USHORT v) { return kTkipSbox.lower[v & 0xFF] ^ kTkipSbox.upper[v >> 8]; }

// ---- Key mixing -----------------------------------------------------------------------------

NDIS_STATUS mSecurityTkipKeyMixingPhase1(TkipPhase1Key* phase1Key, const SecurityKey* key,
                                         const UCHAR* transmitterAddress, ULONG iv32) {
  if (!phase1Key || !key || !transmitterAddress) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR* tk = key->tkip.temporalKey;
  const UCHAR* ta = transmitterAddress;
  USHORT* p = phase1Key->ttak;
  // The state starts as IV32, low half first, followed by the transmitter address as three
  // little-endian words. IV16 takes no part, so the result serves all frames of this key and
  // transmitter that share an IV32.
  p[0] = static_cast<USHORT>(iv32);
  p[1] = static_cast<USHORT>(iv32 >> 16);
  p[2] = mk16(ta[1], ta[0]);
  p[3] = mk16(ta[3], ta[2]);
  p[4] = mk16(ta[5], ta[4]);
  for (USHORT i = 0; i < 8; ++i) {
    // j alternates between 0 and 2: even rounds use key bytes 0-1, 4-5, 8-9 and 12-13, odd rounds
    // bytes 2-3, 6-7, 10-11 and 14-15.
    const ULONG j = 2 * (i & 1);
    p[0] = static_cast<USHORT>(p[0] + tkipS(p[4] ^ mk16(tk[1 + j], tk[0 + j])));
    p[1] = static_cast<USHORT>(p[1] + tkipS(p[0] ^ mk16(tk[5 + j], tk[4 + j])));
    p[2] = static_cast<USHORT>(p[2] + tkipS(p[1] ^ mk16(tk[9 + j], tk[8 + j])));
    p[3] = static_cast<USHORT>(p[3] + tkipS(p[2] ^ mk16(tk[13 + j], tk[12 + j])));
    // Adding the round number keeps the rounds distinct. Each word feeds the next within a round,
    // and this one feeds p[0] of the next round, so the loop can't be reordered.
    p[4] = static_cast<USHORT>(p[4] + tkipS(p[3] ^ mk16(tk[1 + j], tk[0 + j])) + i);
  }
  return STATUS_SUCCESS;
}

// Derives the per-frame RC4 key from a phase 1 result and IV16. phase1Key must have been made from
// the same key and the frame's IV32, and rc4Key must have room for 16 bytes.
NDIS_STATUS mSecurityTkipKeyMixingPhase2(const SecurityKey* key, const TkipPhase1Key* phase1Key, USHORT iv16,
                                         UCHAR* rc4Key) {
  if (!key || !phase1Key || !rc4Key) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR* tk = key->tkip.temporalKey;
  USHORT ppk[6];
  // Works on a copy, so a cached phase 1 key stays usable for later frames.
  for (int i = 0; i < 5; ++i) ppk[i] = phase1Key->ttak[i];
  ppk[5] = static_cast<USHORT>(phase1Key->ttak[4] + iv16);
  for (int i = 0; i < 6; ++i) {
    // The word before this one, cyclically: for i = 0 it is ppk[5], the word that already contains
    // IV16.
    const USHORT prev = ppk[(i + 5) % 6];
    ppk[i] = static_cast<USHORT>(ppk[i] + tkipS(prev ^ mk16(tk[2 * i + 1], tk[2 * i])));
  }
  ppk[0] = static_cast<USHORT>(ppk[0] + rotR1(ppk[5] ^ mk16(tk[13], tk[12])));
  ppk[1] = static_cast<USHORT>(ppk[1] + rotR1(ppk[0] ^ mk16(tk[15], tk[14])));
  for (int i = 2; i < 6; ++i) ppk[i] = static_cast<USHORT>(ppk[i] + rotR1(ppk[i - 1]));
  rc4Key[0] = static_cast<UCHAR>(iv16 >> 8);
  // The first three key bytes equal the IV bytes sent in clear. Setting bit 5 and clearing bit 7
  // here keeps out known weak RC4 keys: a high byte of 0x12 gives 0x32, and 0xFF gives 0x7F.
  rc4Key[1] = static_cast<UCHAR>(((iv16 >> 8) | 0x20) & 0x7F);
  rc4Key[2] = static_cast<UCHAR>(iv16);
  rc4Key[3] = static_cast<UCHAR>((ppk[5] ^ mk16(tk[1], tk[0])) >> 1);
  for (int i = 0; i < 6; ++i) {
    // The six words fill bytes 4 to 15 with the low byte first, whatever the host's byte order.
    rc4Key[4 + 2 * i] = static_cast<UCHAR>(ppk[i]);
    rc4Key[5 + 2 * i] = static_cast<UCHAR>(ppk[i] >> 8);
  }
  return STATUS_SUCCESS;
}

// ---- Michael --------------------------------------------------------------------------------

void secManagerTkipMichaelInit(MichaelContext* mic, const UCHAR* key) {
  // The 8-byte key is the starting state itself, read as two little-endian words.
  mic->l = readLe32(key);
  mic->r = readLe32(key + 4);
  mic->word = 0;
  mic->bytes = 0;
}

// May be called repeatedly with pieces of any length; the result is the same as for one joined
// piece. Between calls word holds the 0 to 3 bytes that don't yet fill a word, and bytes counts
// them.
void secManagerTkipAppendArrayToMichael(MichaelContext* mic, const UCHAR* data, ULONG length) {
  ULONG l = mic->l;
  ULONG r = mic->r;
  // Complete a word begun by an earlier piece.
  while (mic->bytes && length) {
    mic->word |= static_cast<ULONG>(*data++) << (8 * mic->bytes);
    --length;
    if (++mic->bytes == 4) {
      l ^= mic->word;
      michaelBlock(l, r);
      mic->word = 0;
      mic->bytes = 0;
    }
  }
  for (; length >= 4; data += 4, length -= 4) {
    l ^= readLe32(data);
    michaelBlock(l, r);
  }
  // Keeps the leftover bytes for the next call or for the finish. With 1 byte pending and 6 new
  // ones, 3 complete the word and the other 3 wait here.
  for (ULONG k = 0; k < length; ++k) mic->word |= static_cast<ULONG>(data[k]) << (8 * k);
  mic->bytes += length;
  mic->l = l;
  mic->r = r;
}

void secManagerTkipMichaelFinish(MichaelContext* mic, UCHAR* out) {
  // 0x5A, then zeros to the word's end, then a word of zeros.
  mic->word |= 0x5Au << (8 * mic->bytes);
  // The padding always fits in the pending word, as at most 3 bytes are waiting: with 3 pending,
  // 0x5A lands in the top byte.
  mic->l ^= mic->word;
  michaelBlock(mic->l, mic->r);
  // The closing zero word would change nothing when XORed into l, so just its mixing step remains.
  michaelBlock(mic->l, mic->r);
  writeLe32(out, mic->l);
  writeLe32(out + 4, mic->r);
  mic->word = 0;
  mic->bytes = 0;
}

// For a received MSDU, whose data ends with the MIC. It hands back both the received and the
// computed value and leaves the comparison to the caller, so success here doesn't mean that they
// match.
NDIS_STATUS mSecurityTkipCalculateMichael(const UCHAR* data, ULONG length, const UCHAR* header, ULONG headerLength,
                                          const UCHAR* michaelKey, UCHAR* receivedMic, UCHAR* computedMic) {
  if (!data || !header || !michaelKey || !receivedMic || !computedMic || headerLength < 24 ||
      length < kTkipMicBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR* da = nullptr;
  const UCHAR* sa = nullptr;
  if (!michaelAddresses(header, headerLength, &da, &sa)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The MIC doesn't cover itself. The length check above keeps this subtraction from wrapping; a
  // body of 0 bytes is allowed.
  const ULONG body = length - kTkipMicBytes;
  MichaelContext mic;
  secManagerTkipMichaelInit(&mic, michaelKey);
  michaelHeader(&mic, da, sa, prvmSecurityTkipTid(header, headerLength));
  secManagerTkipAppendArrayToMichael(&mic, data, body);
  secManagerTkipMichaelFinish(&mic, computedMic);
  RtlCopyMemory(receivedMic, data + body, kTkipMicBytes);
  return STATUS_SUCCESS;
}

// Passes the payload to consume piece by piece, in order, without copying it. A failure can come
// after some pieces were consumed, so the caller must drop its partial result. An empty payload
// succeeds without looking at the packet.
bool prvmSecurityReadPayload(const MmacFragDesc* desc, void (*consume)(void*, const UCHAR*, ULONG), void* context) {
  ULONG skip = desc->payloadOffset;
  ULONG left = desc->payloadLength;
  if (left) {
    OsPacket* packet = desc->packet ? static_cast<OsPacket*>(desc->packet->frameCarrier) : nullptr;
    OsPacketBuffer* buffer = packet ? OsPacketFirstBuffer(packet) : nullptr;
    MDL* mdl = buffer ? OsPacketBufferCurrentMdl(buffer) : nullptr;
    // Compares left with what remains after skip instead of adding the two, so a large sum can't
    // wrap past the check.
    if (!mdl || skip > OsPacketBufferDataLength(buffer) || left > OsPacketBufferDataLength(buffer) - skip) {
      BREADCRUMB();
      return false;
    }
    // The current MDL's offset applies to the first MDL alone; it is set to 0 for those that
    // follow.
    ULONG offset = OsPacketBufferCurrentMdlOffset(buffer);
    for (; mdl && left; mdl = mpdlGetNextBuffer(mdl)) {
      PVOID va = nullptr;
      ULONG n = 0;
      if (!mpdlQueryBuffer(mdl, &va, &n) || offset > n) {
        BREADCRUMB();
        return false;
      }
      ULONG avail = n - offset;
      // The payload starts beyond this MDL. With skip 10 and left 50, an MDL of 14 bytes supplies
      // 4 and the next supplies 46.
      if (skip >= avail) {
        skip -= avail;
      } else {
        avail -= skip;
        const ULONG take = avail < left ? avail : left;
        consume(context, static_cast<const UCHAR*>(va) + offset + skip, take);
        left -= take;
        skip = 0;
      }
      offset = 0;
    }
    // The MDL chain ended before the length the buffer claimed, so a result from it would cover
    // too little data.
    if (left) {
      BREADCRUMB();
      return false;
    }
  }
  return true;
}

// The transmit variant: the MAC header and any LLC bytes come from the command buffer, the rest
// from the packet. computedMic is written just on success.
NDIS_STATUS mSecurityTkipCalculateMichael(const MmacFragDesc* desc, const UCHAR* michaelKey, UCHAR* computedMic) {
  if (!desc || !michaelKey || !computedMic) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG headerAt = desc->txCommandLength;
  const ULONG headerLength = desc->macHeaderLength;
  const ULONG end = desc->commandLength;
  // The header must lie within the used part of the command, and LLC bytes, if present, must start
  // after it. A zero llcStart means there are none.
  if (headerLength < 24 || end > kFragCommandBytes || headerAt + headerLength > end ||
      (desc->llcStart && (desc->llcStart < headerAt + headerLength || desc->llcStart > end))) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR* header = desc->command + headerAt;
  const UCHAR* da = nullptr;
  const UCHAR* sa = nullptr;
  if (!michaelAddresses(header, headerLength, &da, &sa)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }

  MichaelContext mic;
  secManagerTkipMichaelInit(&mic, michaelKey);
  michaelHeader(&mic, da, sa, prvmSecurityTkipTid(header, headerLength));
  // LLC bytes precede the payload in the MSDU, so they must enter the MIC first.
  if (desc->llcStart) secManagerTkipAppendArrayToMichael(&mic, desc->command + desc->llcStart, end - desc->llcStart);

  auto append = [](void* context, const UCHAR* data, ULONG length) {
    secManagerTkipAppendArrayToMichael(static_cast<MichaelContext*>(context), data, length);
  };
  if (!prvmSecurityReadPayload(desc, append, &mic)) return STATUS_UNSUCCESSFUL;
  secManagerTkipMichaelFinish(&mic, computedMic);
  return STATUS_SUCCESS;
}

// ---- RC4 and CRC-32 ------------------------------------------------------------------------

void secManagerRc4Init(Rc4Context* rc4, const UCHAR* key, ULONG keyLength) {
  UCHAR* s = rc4->s;
  // A key of 0 bytes would be read past; one over 256 bytes is used as its first 256.
  if (!keyLength) {
    BREADCRUMB();
    keyLength = 1;
    key = reinterpret_cast<const UCHAR*>("");
  }
  for (int i = 0; i < 256; ++i) s[i] = static_cast<UCHAR>(i);
  UCHAR j = 0;
  for (ULONG i = 0, k = 0; i < 256; ++i) {
    j = static_cast<UCHAR>(j + s[i] + key[k]);
    const UCHAR t = s[i];
    s[i] = s[j];
    s[j] = t;
    if (++k == keyLength) k = 0;
  }
  rc4->i = 0;
  rc4->j = 0;
}

// Encrypts or decrypts in place, as both are the same XOR. The position is saved in the context,
// so a further call continues the key stream; a new frame needs a fresh init.
void secManagerRc4Crypt(Rc4Context* rc4, UCHAR* data, ULONG length) {
  UCHAR* s = rc4->s;
  UCHAR i = rc4->i;
  UCHAR j = rc4->j;
  for (ULONG n = 0; n < length; ++n) {
    i = static_cast<UCHAR>(i + 1);
    const UCHAR si = s[i];
    j = static_cast<UCHAR>(j + si);
    const UCHAR sj = s[j];
    s[i] = sj;
    s[j] = si;
    // The cast reduces the index modulo 256: 200 + 100 selects entry 44.
    data[n] ^= s[static_cast<UCHAR>(si + sj)];
  }
  rc4->i = i;
  rc4->j = j;
}

void mSecurityComputeCrc32(const UCHAR* data, ULONG length, UCHAR* out) {
  const auto& t = kCrc32.t;
  ULONG crc = 0xFFFFFFFFu;
  for (; length >= 8; data += 8, length -= 8) {
    // The running CRC affects just the first four bytes of a pass; the second four are looked up
    // as they are.
    const ULONG a = readLe32(data) ^ crc;
    const ULONG b = readLe32(data + 4);
    // The earliest byte uses t[7] because seven more follow it in the pass, and the last uses
    // t[0]. The result equals eight single-byte steps.
    crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
          t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
  }
  while (length--) crc = (crc >> 8) ^ t[0][(crc ^ *data++) & 0xFF];
  // The final inversion and low-byte-first order give the form in which the ICV is carried in the
  // frame.
  writeLe32(out, ~crc);
}

// ---- Received frames -------------------------------------------------------------------------

NDIS_STATUS mSecurityTkipMPDUReplayCheck(MmacSecurityContext* ctx, SecurityKey* key, const UCHAR* header,
                                         ULONG headerLength, const UCHAR* iv, ULONG ivLength, BOOLEAN multicast) {
  if (!ctx || !key || !header || !iv || headerLength < 24 || ivLength < kTkipIvBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Without the extended IV there is no IV32, and so no 48-bit counter to check.
  if (!(iv[3] & kTkipExtIvBit)) {
    BREADCRUMB();
    ++ctx->rxMpduNoExtIv;
    return STATUS_UNSUCCESSFUL;
  }
  // The IV carries the counter's high byte first, then a filler byte derived from it, then the low
  // byte: 12 32 34 reads as 0x1234.
  const USHORT iv16 = mk16(iv[0], iv[2]);
  const ULONG iv32 = readLe32(iv + 4);
  const ULONG tid = prvmSecurityTkipTid(header, headerLength);
  const ULONG fragment = header[22] & 0x0F;
  // The counter of the MSDU being received, kept per TID apart from RSC. Decryption later takes
  // the IV from here, so this check must run before it for the same frame.
  SecurityCounter& pending = key->tkip.pendingRsc[tid];
  bool pass;
  if (fragment == 0) {
    // A first fragment starts over from the last accepted counter, which discards what an
    // unfinished MSDU left behind. Gaps are allowed here: after (5, 0xFFFF), both (6, 0) and (6,
    // 9) pass.
    pending = key->RSC[tid];
    pass = counterAbove(iv32, iv16, pending);
  } else {
    // The next 48-bit value after the pending one.
    pass = pending.low == 0xFFFF ? (iv16 == 0 && iv32 == pending.high + 1) : (iv16 == pending.low + 1 && iv32 == pending.high);
  }
  if (pass) {
    // RSC stays as it is for now; it moves after the whole MSDU has passed its Michael check.
    pending.low = iv16;
    pending.high = iv32;
    return STATUS_SUCCESS;
  }
  BREADCRUMB();
  ++ctx->replayCount[tid];
#if defined(WLAN_NDIS6)
  // A frame that isn't flagged multicast but has the group bit in address 1 adds to neither
  // statistic; replayCount has counted it already.
  if (multicast)
    ++ctx->statistics[kMsecStatMulticast + kMsecStatTkipReplays];
  else if (!(header[4] & 0x01))
    ++ctx->statistics[kMsecStatTkipReplays];
#else
  (void)multicast;
#endif
  return STATUS_UNSUCCESSFUL;
}

// Decrypts one MPDU in place, body running from the IV to the ICV. On an ICV mismatch the buffer
// has already been changed, so the frame can't be tried again with another key.
NDIS_STATUS mSecurityTkipDecrypt(UCHAR* body, ULONG length, const UCHAR* header, ULONG headerLength,
                                 SecurityKey* key) {
  if (!body || !header || !key || headerLength < 24 || length < kTkipIvBytes + kTkipIcvBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  TkipKeyMaterial& m = key->tkip;
  const SecurityCounter& pending = m.pendingRsc[prvmSecurityTkipTid(header, headerLength)];
  // Phase 1 depends on IV32, which changes once per 65536 frames, so cached results spare most
  // frames the mixing. A holds the newest value and B the one before it.
  const ULONG b = pending.high;
  const TkipPhase1Key* phase1 = nullptr;
  TkipPhase1Key temporary;
  bool movedA = false;
  if (b == m.rxPhase1ACounter.high) {
    phase1 = &m.rxPhase1A;
  } else if (b == m.rxPhase1BCounter.high) {
    phase1 = &m.rxPhase1B;
  } else if (b > m.rxPhase1ACounter.high) {
    // The old A moves to B before it is overwritten, so frames still arriving with the former IV32
    // find their key.
    m.rxPhase1B = m.rxPhase1A;
    m.rxPhase1BCounter = m.rxPhase1ACounter;
    mSecurityTkipKeyMixingPhase1(&m.rxPhase1A, key, header + 10, b);
    m.rxPhase1ACounter = pending;
    phase1 = &m.rxPhase1A;
    movedA = true;
  } else {
    // An IV32 older than A and not in B gets a throwaway key, so a late frame doesn't push out the
    // newer cached ones.
    mSecurityTkipKeyMixingPhase1(&temporary, key, header + 10, b);
    phase1 = &temporary;
  }

  UCHAR rc4Key[kTkipRc4KeyBytes];
  mSecurityTkipKeyMixingPhase2(key, phase1, pending.low, rc4Key);
  Rc4Context rc4;
  secManagerRc4Init(&rc4, rc4Key, sizeof(rc4Key));
  UCHAR* payload = body + kTkipIvBytes;
  const ULONG payloadLength = length - kTkipIvBytes - kTkipIcvBytes;
  // The ICV is encrypted with the same key stream, so it is decrypted together with the payload in
  // one run.
  secManagerRc4Crypt(&rc4, payload, payloadLength + kTkipIcvBytes);

  UCHAR icv[kTkipIcvBytes];
  mSecurityComputeCrc32(payload, payloadLength, icv);
  // RtlCompareMemory returns the number of matching bytes, so anything below the full length is a
  // mismatch.
  if (RtlCompareMemory(icv, payload + payloadLength, kTkipIcvBytes) != kTkipIcvBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Raised once the ICV has matched; the integrity check of the MSDU reads and clears it.
  if (movedA) m.rxPhase1Changed = 1;
  return STATUS_SUCCESS;
}

NDIS_STATUS mSecurityTkipVerifyFrameIntegrity(MmacSecurityContext* ctx, SecurityKey* key, const UCHAR* header,
                                              ULONG headerLength, MsduDesc* msdu, FlowContext* flow,
                                              MibLockRequest* lock) {
  // The usual case, in which one key supplies both the MIC key and the counters.
  return prvmSecurityTkipVerifyFrameIntegrityWith(ctx, key, key, header, headerLength, msdu, flow, lock);
}

// micKey supplies just the receive MIC key; the counters and the phase 1 flag belong to key.
// msdu->data must begin with headerLength bytes of MAC header, followed by the decrypted MSDU and
// its MIC.
NDIS_STATUS prvmSecurityTkipVerifyFrameIntegrityWith(MmacSecurityContext* ctx, SecurityKey* key,
                                                     const SecurityKey* micKey, const UCHAR* header,
                                                     ULONG headerLength, MsduDesc* msdu, FlowContext* flow,
                                                     MibLockRequest* lock) {
  if (!ctx || !key || !micKey || !header || !msdu || !msdu->data || headerLength < 24 ||
      msdu->length < headerLength) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR received[kTkipMicBytes];
  UCHAR computed[kTkipMicBytes];
  const NDIS_STATUS status =
      mSecurityTkipCalculateMichael(msdu->data + headerLength, msdu->length - headerLength, header, headerLength,
                                    micKey->tkip.rxMicKey, received, computed);
  if (status != STATUS_SUCCESS) return status;
  if (RtlCompareMemory(received, computed, kTkipMicBytes) != kTkipMicBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Removes the MIC from the MSDU's end, so this must run once per MSDU.
  msdu->length = static_cast<USHORT>(msdu->length - kTkipMicBytes);
  const ULONG tid = prvmSecurityTkipTid(header, headerLength);
  // Commits the counter reached by the last fragment. Doing it after the MIC matched means a frame
  // that fails can't advance RSC and cause later genuine frames to be rejected as replays.
  key->RSC[tid] = key->tkip.pendingRsc[tid];
  if (key->tkip.rxPhase1Changed) {
    // Cleared before the resend, so a change flagged while that call runs isn't lost.
    key->tkip.rxPhase1Changed = 0;
    UCHAR address2[6];
    // Address 2, the transmitter, is the same address that decryption feeds into phase 1.
    RtlCopyMemory(address2, header + 10, sizeof(address2));
    prvmSecurityResendStationKey(ctx, key, address2, flow, lock);
  }
  return STATUS_SUCCESS;
}
