// The security frame path: the key of every received and sent frame, the receive filter,
// the verification and software decryption of received MPDUs, the MSDU checks (Michael,
// CKIP) with the MIC-failure report, and on transmit the MSDU's MIC and encapsulation and
// each MPDU's security control, key field and IV.
#include "win_driver/framework/driver_build.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff_ordinals.h"
#include "win_driver/hardware/tx_fragment.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/security/msec_ciphers.h"
#include "win_driver/lower_mac/security/msec_internal.h"
#include "win_driver/lower_mac/security/msec_tkip.h"

namespace {

constexpr ULONG kStatusDecryptMask = 0x1800;
constexpr ULONG kStatusDecrypted = 0x1800;
constexpr ULONG kStatusBadIcv = 0x0800;
constexpr ULONG kStatusSoftwareAllowed = 0x40;
constexpr USHORT kFcProtected = 0x4000;
constexpr USHORT kFcToDs = 0x0100;
constexpr ULONG kTxFlagCcmp = 1u << 22;
constexpr ULONG kPacketFlagNoCkipMic = 0x08;
constexpr ULONG kIvBytes = 8;
constexpr ULONG kMicFailureRecordBytes = 12;
constexpr ULONG64 kTicksPerMs = 10000;  // system time is in 100 ns
constexpr UCHAR kCkipSnapMic[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x02};

inline USHORT frameControl(const UCHAR* h) { return static_cast<USHORT>(h[0] | h[1] << 8); }
inline bool isProtected(const UCHAR* h) { return (frameControl(h) & kFcProtected) != 0; }
inline bool isGroup(const UCHAR* a) { return (a[0] & 0x01) != 0; }

bool isWep(ULONG cipher) { return cipher == kMsecCipherWep40 || cipher == kMsecCipherWep104; }
bool isCkip(ULONG cipher) { return cipher == kMsecCipherCkip40 || cipher == kMsecCipherCkip104; }

ULONG swCrypto(MmacSecurityContext* s) { return mibOrdTblGet(s->ordTable, MIB_SW_CRYPTO_ENABLED); }

// A statistic of the Dot11 counters: the multicast half when the frame carried the
// multicast flag, else the unicast half when address 1 is individual.
void countStatistic(MmacSecurityContext* s, ULONG index, bool multicast, const UCHAR* header) {
#if defined(WLAN_NDIS6)
  if (multicast)
    ++s->statistics[kMsecStatMulticast + index];
  else if (!isGroup(header + 4))
    ++s->statistics[index];
#else
  (void)s;
  (void)index;
  (void)multicast;
  (void)header;
#endif
}

void countOrdinal(MmacSecurityContext* s, ULONG ordinal) {
#if defined(WLAN_NDIS6)
  mibOrdTblInterlockedIncrement(s->ordTable, ordinal, 1);
#else
  (void)s;
  (void)ordinal;
#endif
}

}  // namespace

// ---- Key choice -------------------------------------------------------------------------------

// The key of a received frame by its addresses, key id (0-3) and arrival time, with the
// lock taken (held on return when the station was found). A key the microcode has not
// acknowledged yet, or acknowledged less than a beacon-timer unit after the frame came,
// gives way to the key it replaced.
SecurityKey* mSecurityRxGetKey(MmacSecurityContext* s, MsecLock& lock, const UCHAR* header, ULONG keyId,
                               ULONG64 arrival, bool accessPointPort) {
  if (!lock.Acquire()) return nullptr;
  StationSecurity* sec = nullptr;
  if (prvmSecurityFindStation(s, header + 10, accessPointPort ? 1 : 0, &sec, nullptr, nullptr) != NDIS_STATUS_SUCCESS) {
    lock.Release();
    return nullptr;
  }
  SecurityKey* candidate = isGroup(header + 4) ? sec->MulticastKeyById[keyId & 3] : sec->UnicastKeyById[keyId & 3];
  if (!candidate) return nullptr;
  // A zero-length key never reaches the microcode: there is no acknowledgement to wait for.
  if (candidate->KeyLength == 0) return candidate;
  if (candidate->liTimeStamp == 0) {
    if (!candidate->previousKey) BREADCRUMB();
    return candidate->previousKey;
  }
  const ULONG64 acknowledged = candidate->liTimeStamp;
  if (arrival == 0 || arrival >= acknowledged) return candidate;
  const ULONG64 unitMs = mibOrdTblGet(s->ordTable, MIB_BEACON_TIMER_UNIT);
  if (acknowledged - arrival < unitMs * kTicksPerMs) {
    BREADCRUMB();
    BREADCRUMB();
    return candidate->previousKey;
  }
  return candidate;
}

// The key of a frame to send, with the lock taken (released when there is none): the
// default global key for a group frame not sent to the DS, else the receiver's unicast key.
SecurityKey* mSecurityTxGetKey(MmacSecurityContext* s, MsecLock& lock, const UCHAR* header, bool accessPointPort) {
  if (!lock.Acquire()) return nullptr;
  SecurityKey* key = nullptr;
  if (isGroup(header + 4) && !(frameControl(header) & kFcToDs)) {
    const LONG id = s->defaultTxKeyIndex;
    if (id >= 0 && id < static_cast<LONG>(kMsecGlobalKeys) && (s->globalKeys[id].KeyFlags & KEY_FLAG_VALID))
      key = &s->globalKeys[id];
    else
      BREADCRUMB();
  } else {
    StationSecurity* sec = nullptr;
    if (prvmSecurityFindStation(s, header + 4, accessPointPort ? 1 : 0, &sec, nullptr, nullptr) == NDIS_STATUS_SUCCESS)
      key = sec->TxUnicastKey;
  }
  if (!key) lock.Release();
  return key;
}

// ---- Receive ------------------------------------------------------------------------------------

// Receive filter of an MPDU under its key (or none).
static bool prvmSecurityRxFilterFrame(MmacSecurityContext* s, const MpduDesc* mpdu, ULONG headerLength,
                               const SecurityKey* key) {
  const UCHAR* header = mpdu->frame;
  if (key && key->KeyLength) return true;
  if (!isProtected(header)) {
    if (!key) return true;
    if ((header[0] & 0x0C) == 0) return true;
    if (mpdu->frameLength >= headerLength + 8 && header[headerLength + 6] == 0x88 && header[headerLength + 7] == 0x8E)
      return true;
    countOrdinal(s, MIB_RX_EXCLUDED);
    return false;
  }
  countOrdinal(s, MIB_RX_UNDECRYPTABLE);
  countStatistic(s, kMsecStatWepUndecryptable, mpdu->multicastMatch != 0, header);
  return false;
}

// Security header and trailer lengths by cipher; false for a cipher without them.
static bool securityLengths(ULONG cipher, USHORT* headerBytes, USHORT* trailerBytes) {
  if (isWep(cipher) || isCkip(cipher)) {
    *headerBytes = kWepIvBytes;
    *trailerBytes = kWepIcvBytes;
  } else if (cipher == kMsecCipherTkip) {
    *headerBytes = kTkipIvBytes;
    *trailerBytes = kTkipIcvBytes;
  } else if (cipher == kMsecCipherCcmp) {
    *headerBytes = kCcmpHeaderBytes;
    *trailerBytes = kCcmpMicBytes;
  } else {
    return false;
  }
  return true;
}

static NDIS_STATUS prvmSecurityDecrypt(MmacSecurityContext* s, UCHAR* body, ULONG length, SecurityKey* key,
                                const UCHAR* header, ULONG headerLength) {
  if (isWep(key->Cipher) || isCkip(key->Cipher)) return secManagerRc4Decrypt(body, length, key, header);
  if (key->Cipher == kMsecCipherTkip) return mSecurityTkipDecrypt(body, length, header, headerLength, key);
  if (key->Cipher == kMsecCipherCcmp) return mSecurityCcmpDecrypt(s, body, length, header, headerLength, key);
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

// Accepts a protected MPDU the microcode decrypted, or decrypts it in software, then
// checks its counter. True when it passes; the descriptor then has its security header
// and trailer lengths and the key's index.
static bool prvmSecurityRxVerifyDecryption(MmacSecurityContext* s, MpduDesc* mpdu, ULONG headerLength, SecurityKey* key) {
  UCHAR* header = mpdu->frame;
  if (!isProtected(header)) return true;
  if (swCrypto(s) == 1 && !mpdu->panFrame) return true;
  const bool multicast = mpdu->multicastMatch != 0;
  UCHAR* body = header + headerLength;
  const ULONG bodyLength = mpdu->frameLength - headerLength;
  mpdu->ivGap = 0;
  mpdu->trailer = 0;
  USHORT ivBytes = 0, trailerBytes = 0;
  const bool known = securityLengths(key->Cipher, &ivBytes, &trailerBytes);
  bool pass = false;
  if (known && bodyLength < static_cast<ULONG>(ivBytes) + trailerBytes) {
    // Shorter than its security header and trailer: nothing of it is read.
    BREADCRUMB();
  } else if (key->Cipher == kMsecCipherTkip &&
             mSecurityTkipMPDUReplayCheck(s, key, header, headerLength, body, bodyLength, multicast) != STATUS_SUCCESS) {
    return false;
  } else {
    const ULONG decryption = mpdu->status & kStatusDecryptMask;
    if (decryption == kStatusDecrypted)
      pass = true;
    else if (decryption == kStatusBadIcv)
      pass = false;
    else if (mpdu->status & kStatusSoftwareAllowed)
      pass = prvmSecurityDecrypt(s, body, bodyLength, key, header, headerLength) == STATUS_SUCCESS;
  }
  if (pass) {
    if (key->Cipher == kMsecCipherCcmp &&
        mSecurityCcmMPDUReplayCheck(s, key, header, headerLength, body, bodyLength, multicast) != STATUS_SUCCESS)
      return false;
    countStatistic(s, kMsecStatDecryptSuccesses, multicast, header);
    ++s->rxMpduDecrypted;
    if (known) {
      mpdu->ivGap = ivBytes;
      mpdu->trailer = trailerBytes;
    } else {
      BREADCRUMB();
    }
    mpdu->securityWord = static_cast<USHORT>(key->KeyIndex);
    return true;
  }
  countStatistic(s, kMsecStatDecryptFailures, multicast, header);
  if (isWep(key->Cipher))
    countStatistic(s, kMsecStatWepIcvErrors, multicast, header);
  else if (key->Cipher == kMsecCipherTkip)
    countStatistic(s, kMsecStatTkipIcvErrors, multicast, header);
  else if (key->Cipher == kMsecCipherCcmp)
    countStatistic(s, kMsecStatCcmpDecryptErrors, multicast, header);
  else
    BREADCRUMB();
  ++s->rxMpduDecryptFailed;
  return false;
}

NDIS_STATUS mSecurityRxHandleMpdu(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(MrxMpduEventRecord)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSecurityContext* s = msecOf(service);
  auto* record = static_cast<MrxMpduEventRecord*>(event->data);
  MpduDesc* mpdu = record->mpdu;
  if (record->drop || !mpdu) return NDIS_STATUS_SUCCESS;
  if (!mpdu->frame || mpdu->frameLength < 24) {
    record->drop = 1;
    return NDIS_STATUS_SUCCESS;
  }
  const UCHAR* header = mpdu->frame;
  const ULONG headerLength = prvmSecurityHeaderLength(header);
  if (mpdu->frameLength < headerLength) {
    record->drop = 1;
    return NDIS_STATUS_SUCCESS;
  }
  const bool protectedFrame = isProtected(header);
  // Unprotected data frames meet the filter too: a zero-length key excludes them.
  if (!protectedFrame && (header[0] & 0x0C) != 0x08) return NDIS_STATUS_SUCCESS;
  if (swCrypto(s) != 0 && !mpdu->panFrame) return NDIS_STATUS_SUCCESS;
  ULONG keyId = 0;
  if (protectedFrame) {
    if (mpdu->frameLength < headerLength + 4) {
      BREADCRUMB();
      record->drop = 1;
      return NDIS_STATUS_SUCCESS;
    }
    keyId = header[headerLength + 3] >> 6;
  }
  MsecLock lock(s);
  SecurityKey* key = mSecurityRxGetKey(s, lock, header, keyId, static_cast<ULONG64>(mpdu->rxTime), mpdu->panFrame != 0);
  if (!prvmSecurityRxFilterFrame(s, mpdu, headerLength, key) ||
      (protectedFrame && !prvmSecurityRxVerifyDecryption(s, mpdu, headerLength, key)))
    record->drop = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mSecurityRxHandleMsdu(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(MrxMsduEventRecord)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSecurityContext* s = msecOf(service);
  auto* record = static_cast<MrxMsduEventRecord*>(event->data);
  MsduDesc* msdu = record->msdu;
  if (!msdu || !msdu->data) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (record->drop || msdu->length < 24 || !isProtected(msdu->data)) return NDIS_STATUS_SUCCESS;
  const ULONG headerLength = prvmSecurityHeaderLength(msdu->data);
  if (msdu->length < headerLength) {
    record->drop = 1;
    ++s->rxMsduDropped;
    return NDIS_STATUS_SUCCESS;
  }
  if (swCrypto(s) != 0 && !msdu->port) {
    msdu->flags |= kMsduFlagSecurityByOs;
    ++s->rxMsduPassed;
    return NDIS_STATUS_SUCCESS;
  }
  MsecLock lock(s);
  SecurityKey* key = mSecurityRxGetKey(s, lock, msdu->data, msdu->securityWord & 3, static_cast<ULONG64>(msdu->time),
                                       msdu->port != 0);
  if (!key) {
    record->drop = 1;
    ++s->rxMsduDropped;
    return NDIS_STATUS_SUCCESS;
  }
  bool micFailure = false;
  if (key->Cipher == kMsecCipherTkip) {
    MibLockRequest* request = lock.Request();
    // The retry with the replaced key matters for frames still on their way under it; the
    // counter the MPDUs' replay check left pending is this key's either way.
    const UCHAR* header = msdu->data;
    if (mSecurityTkipVerifyFrameIntegrity(s, key, header, headerLength, msdu, flow, request) != STATUS_SUCCESS &&
        (!key->previousKey ||
         prvmSecurityTkipVerifyFrameIntegrityWith(s, key, key->previousKey, header, headerLength, msdu, flow,
                                                  request) != STATUS_SUCCESS)) {
      record->drop = 1;
      micFailure = true;
    }
  } else if (isCkip(key->Cipher) && (key->KeyFlags & KEY_FLAG_CKIP_MIC)) {
    if (mSecurityCkipVerifyFrameIntegrity(s, key, headerLength, msdu, &record->drop) != STATUS_SUCCESS &&
        (!key->previousKey ||
         mSecurityCkipVerifyFrameIntegrity(s, key->previousKey, headerLength, msdu, &record->drop) != STATUS_SUCCESS))
      record->drop = 1;
  }
  if (record->drop)
    ++s->rxMsduDropped;
  else
    ++s->rxMsduPassed;
  if (micFailure) {
    UCHAR failure[kMicFailureRecordBytes] = {};
    const UCHAR* header = msdu->data;
    RtlCopyMemory(failure, header + 10, 6);
    failure[6] = isGroup(header + 4) ? 0 : 1;
    const ULONG keyIndex = msdu->securityWord;
    RtlCopyMemory(failure + 8, &keyIndex, sizeof(keyIndex));
    const bool multicast = msdu->info.multicastMatch != 0;
    countStatistic(s, kMsecStatTkipLocalMicFailures, multicast, header);
    lock.Release();
    hmacAlPtIndicateStatus(mmacAlUpperFlowProcessor(s->head.fp), MMAC_STATUS_TKIP_MIC_FAILURE, failure,
                           sizeof(failure));
  }
  return NDIS_STATUS_SUCCESS;
}

// ---- Transmit -------------------------------------------------------------------------------------

static UCHAR* headerOf(MmacFragDesc* d) {
  if (d->txCommandLength + d->macHeaderLength > d->commandLength || d->commandLength > kFragCommandBytes ||
      d->macHeaderLength < 24)
    return nullptr;
  return d->command + d->txCommandLength;
}

static ULONG readCounter32(const SecurityCounter& c) {
  ULONG v;
  RtlCopyMemory(&v, &c, sizeof(v));
  return v;
}
static void writeCounter32(SecurityCounter* c, ULONG v) { RtlCopyMemory(c, &v, sizeof(v)); }

// Writes the CKIP encapsulation with its MIC at the LLC header's place (or the end of the
// header bytes). False when it does not fit the descriptor or the MIC cannot be had.
static bool prvmSecurityTxCkipEncapsulate(MmacFragDesc* d, SecurityKey* key) {
  const ULONG at = d->llcStart ? d->llcStart : d->commandLength;
  // The encapsulation takes the LLC header's place, so nothing may follow it in the header
  // bytes: the MIC would not cover it and the encapsulation would cut it.
  if (at + kCkipEncapBytes > kFragCommandBytes || (d->llcStart && d->llcStart + 8u != d->commandLength)) {
    BREADCRUMB();
    return false;
  }
  const ULONG sequence = readCounter32(key->TSC);
  UCHAR mic[kCkipMicBytes];
  if (mSecurityCkipCalculateTxMMH(d, key, sequence, mic) != STATUS_SUCCESS) return false;
  writeCounter32(&key->TSC, sequence + 2);
  const UCHAR typeHi = d->llcStart ? d->command[d->llcStart + 6] : 0;
  const UCHAR typeLo = d->llcStart ? d->command[d->llcStart + 7] : 0;
  UCHAR* p = d->command + at;
  RtlCopyMemory(p, kCkipSnapMic, sizeof(kCkipSnapMic));
  RtlCopyMemory(p + 8, mic, sizeof(mic));
  p[12] = static_cast<UCHAR>(sequence >> 24);
  p[13] = static_cast<UCHAR>(sequence >> 16);
  p[14] = static_cast<UCHAR>(sequence >> 8);
  p[15] = static_cast<UCHAR>(sequence);
  p[16] = typeHi;
  p[17] = typeLo;
  d->llcStart = static_cast<USHORT>(at);
  d->commandLength = static_cast<USHORT>(at + kCkipEncapBytes);
  return true;
}

NDIS_STATUS mSecurityTxMsdu(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto** slot = static_cast<MmacFragDesc**>(event->data);
  if (!slot || event->length < sizeof(MmacFragDesc*) || !*slot) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSecurityContext* s = msecOf(service);
  MmacFragDesc* d = *slot;
  d->securityType = 0;
  d->securityNoKey = 0;
  d->securityCipher = 0;
  d->securityKeyId = 0;
  d->securityKeyToken = 0;
  // A header shorter than a data frame's (a control frame) is never protected.
  const UCHAR* header = headerOf(d);
  if (!header) return NDIS_STATUS_SUCCESS;
  if ((swCrypto(s) != 0 && !d->port) || !isProtected(header)) return NDIS_STATUS_SUCCESS;
  MsecLock lock(s);
  SecurityKey* key = mSecurityTxGetKey(s, lock, header, d->port != 0);
  bool usable = key && key->KeyLength;
  if (usable) {
    ++s->txMsduWithKey;
    d->securityCipher = static_cast<UCHAR>(key->Cipher);
    d->securityKeyId = static_cast<UCHAR>(key->KeyIndex & 3);
    d->securityKeyToken = key->keyCounter;
    if (key->Cipher == kMsecCipherTkip) {
      d->securityType = kStaKeyCipherTkip;
      if (mSecurityTkipCalculateMichael(d, key->tkip.txMicKey, d->params.keyMaterial + 16) != STATUS_SUCCESS)
        usable = false;
      d->secHeaderLength = kTkipIvBytes + kTkipIcvBytes;
      d->secTrailerLength = kTkipMicBytes;
    } else if (key->Cipher == kMsecCipherCcmp) {
      d->securityType = kStaKeyCipherCcmp;
      d->secHeaderLength = kCcmpHeaderBytes + kCcmpMicBytes;
      d->secTrailerLength = 0;
    } else if (isWep(key->Cipher) || isCkip(key->Cipher)) {
      if (isCkip(key->Cipher) && (key->KeyFlags & KEY_FLAG_CKIP_MIC) && !(d->packetFlags & kPacketFlagNoCkipMic) &&
          !prvmSecurityTxCkipEncapsulate(d, key))
        usable = false;
      d->secHeaderLength = kWepIvBytes + kWepIcvBytes;
      d->secTrailerLength = 0;
    }
  }
  if (!usable) {
    // Never sent in the clear: its MPDUs are dropped (mSecurityTxMpdu).
    BREADCRUMB();
    d->securityNoKey = 1;
    ++s->txMsduNoKey;
  }
  return NDIS_STATUS_SUCCESS;
}

// The 8 IV bytes of the cipher at the LLC header's place (which moves on), or behind the
// header bytes. False when the header bytes would not fit the descriptor.
bool prvmSecurityAddIV(MmacFragDesc* d, const SecurityKey* key, const UCHAR* iv) {
  if (d->commandLength + kIvBytes > kFragCommandBytes || (d->llcStart && d->llcStart > d->commandLength)) {
    BREADCRUMB();
    return false;
  }
  if (d->llcStart) {
    UCHAR* llc = d->command + d->llcStart;
    RtlMoveMemory(llc + kIvBytes, llc, d->commandLength - d->llcStart);
    RtlCopyMemory(llc, iv, kIvBytes);
    d->llcStart = static_cast<USHORT>(d->llcStart + kIvBytes);
  } else {
    RtlCopyMemory(d->command + d->commandLength, iv, kIvBytes);
  }
  d->commandLength = static_cast<USHORT>(d->commandLength + kIvBytes);
  (void)key;
  return true;
}

static UCHAR keyIdBits(const SecurityKey* key) { return static_cast<UCHAR>((key->KeyIndex & 3) << 6); }

static void nextIv16(SecurityKey* key, const UCHAR* header, bool tkip) {
  key->TSC.low = static_cast<USHORT>(key->TSC.low + 1);
  if (key->TSC.low == 0) {
    ++key->TSC.high;
    if (tkip) mSecurityTkipKeyMixingPhase1(&key->tkip.txPhase1, key, header + 10, key->TSC.high);
  }
}

static bool prvmSecurityTxSetWep(MmacFragDesc* d, SecurityKey* key) {
  TxCommandParams& p = d->params;
  p.securityControl = static_cast<UCHAR>(((key->Cipher & 0x05) == 0x05 ? 9 : 1) | keyIdBits(key));
  RtlZeroMemory(p.keyMaterial, 16);
  const ULONG length = key->KeyLength <= 13 ? key->KeyLength : 13;
  RtlCopyMemory(p.keyMaterial + 3, key->KeyMaterial, length);
  return true;
}

static bool prvmSecurityTxSetTkip(MmacFragDesc* d, SecurityKey* key, const UCHAR* header, ULONG macType) {
  TxCommandParams& p = d->params;
  p.securityControl = kStaKeyCipherTkip;
  const USHORT iv16 = key->TSC.low;
  mSecurityTkipKeyMixingPhase2(key, &key->tkip.txPhase1, iv16, p.keyMaterial);
  const UCHAR tsc0 = static_cast<UCHAR>(iv16), tsc1 = static_cast<UCHAR>(iv16 >> 8);
  const ULONG iv32 = key->TSC.high;
  const UCHAR iv[kIvBytes] = {tsc1,
                              static_cast<UCHAR>((tsc1 | 0x20) & 0x7F),
                              tsc0,
                              static_cast<UCHAR>(keyIdBits(key) | kTkipExtIvBit),
                              static_cast<UCHAR>(iv32),
                              static_cast<UCHAR>(iv32 >> 8),
                              static_cast<UCHAR>(iv32 >> 16),
                              static_cast<UCHAR>(iv32 >> 24)};
  if (!prvmSecurityAddIV(d, key, iv)) return false;
  nextIv16(key, header, true);
  if (d->lastFragment) {
    if (macType == 0) {
      d->micWordCount = static_cast<USHORT>(d->micWordCount + 2);
    } else {
      RtlCopyMemory(d->swTrailer, p.keyMaterial + 16, kTkipMicBytes);
      d->swTrailerLength = kTkipMicBytes;
    }
  } else if (macType == 0) {
    RtlZeroMemory(p.keyMaterial + 16, kTkipMicBytes);
  }
  return true;
}

static bool prvmSecurityTxSetCcmp(MmacFragDesc* d, SecurityKey* key, const UCHAR* header) {
  TxCommandParams& p = d->params;
  p.txFlags |= kTxFlagCcmp;
  p.securityControl = kStaKeyCipherCcmp;
  const USHORT low = key->TSC.low;
  const ULONG high = key->TSC.high;
  const UCHAR iv[kIvBytes] = {static_cast<UCHAR>(low),        static_cast<UCHAR>(low >> 8),
                              0,
                              static_cast<UCHAR>(keyIdBits(key) | kCcmpExtIvBit),
                              static_cast<UCHAR>(high),       static_cast<UCHAR>(high >> 8),
                              static_cast<UCHAR>(high >> 16), static_cast<UCHAR>(high >> 24)};
  if (!prvmSecurityAddIV(d, key, iv)) return false;
  nextIv16(key, header, false);
  RtlCopyMemory(p.keyMaterial, key->KeyMaterial, 16);
  return true;
}

static bool prvmSecurityTxSetCkip(MmacFragDesc* d, SecurityKey* key, const UCHAR* header) {
  TxCommandParams& p = d->params;
  p.securityControl = static_cast<UCHAR>(kStaKeyCipherCkipKp | keyIdBits(key));
  const ULONG counter = key->CKipIV;
  const UCHAR iv[3] = {static_cast<UCHAR>(counter >> 16), static_cast<UCHAR>(counter >> 8),
                       static_cast<UCHAR>(counter)};
  key->CKipIV = counter + 1;
  mSecurityCkipKeyPermute(key->KeyMaterial, iv, static_cast<UCHAR>(header[1] & 0x03), p.keyMaterial);
  return true;
}

// Drops every MPDU of the list through the transmit service's drop road (the MSDU completes
// once, with a failure; a drop that cannot be posted is ended by the scheduler) and empties
// the list, so that nothing of it is sent. No lock held.
static void prvmSecurityTxDropMpdus(FlowContext* flow, FragmentList* list) {
  bool counted = false;
  for (ULONG i = 0; i < list->count; i++) {
    MmacFragDesc* f = list->fragments[i];
    if (!f) continue;
    list->fragments[i] = nullptr;
    // The scheduler counted the MSDU once as pending, and the emptied list never adds its
    // other fragments: only the first drop gives the count back.
    if (counted) f->edcaObject = nullptr;
    counted = true;
    if (mmacSchedPostDropPacket(flow, f, f->packet, false) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  list->count = 0;
}

// Whether `key` is the one the MSDU chose (mSecurityTxMsdu): a key is told by its cipher, id
// and the token of the command that carried it (a replaced key leaves its slot at once, so
// the slot does not tell it).
static bool prvmSecurityTxIsMsduKey(const SecurityKey* key, const MmacFragDesc* d) {
  return key && (key->KeyFlags & KEY_FLAG_VALID) && key->KeyLength && key->Cipher == d->securityCipher &&
         (key->KeyIndex & 3) == d->securityKeyId && key->keyCounter == d->securityKeyToken;
}

// The key an MSDU chose: the receiver's transmit key, or the key that one replaced (alive
// as its previousKey); none when a rekey took it away since.
static SecurityKey* prvmSecurityTxMsduKey(SecurityKey* key, const MmacFragDesc* d) {
  if (prvmSecurityTxIsMsduKey(key, d)) return key;
  if (key && prvmSecurityTxIsMsduKey(key->previousKey, d)) return key->previousKey;
  return nullptr;
}

NDIS_STATUS mSecurityTxMpdu(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* list = static_cast<FragmentList*>(event->data);
  if (!list || event->length < sizeof(FragmentList) || list->count > kMaxFragments) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (list->count == 0 || !list->fragments[0]) return NDIS_STATUS_SUCCESS;
  MmacSecurityContext* s = msecOf(service);
  MmacFragDesc* first = list->fragments[0];
  UCHAR* header = headerOf(first);
  if (!header) return NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < list->count; i++)
    if (list->fragments[i]) list->fragments[i]->securityType = first->securityType;
  // The MSDU found no key: it never goes out, whatever changed since (software crypto too).
  if (first->securityNoKey) {
    BREADCRUMB();
    prvmSecurityTxDropMpdus(flow, list);
    return NDIS_STATUS_SUCCESS;
  }
  if ((swCrypto(s) != 0 && !first->port) || !isProtected(header)) return NDIS_STATUS_SUCCESS;
  MsecLock lock(s);
  SecurityKey* key = mSecurityTxGetKey(s, lock, header, list->port != 0);
  // Sizes and MIC came from the MSDU's key: its MPDUs are encrypted with that one.
  key = prvmSecurityTxMsduKey(key, first);
  if (!key) {
    BREADCRUMB();
    ++s->txMsduNoKey;
    lock.Release();
    prvmSecurityTxDropMpdus(flow, list);
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG cipher = key->Cipher;
  const bool kp = isCkip(cipher) && (key->KeyFlags & KEY_FLAG_CKIP_KP);
  if (cipher != kMsecCipherTkip && cipher != kMsecCipherCcmp && !isWep(cipher) && !isCkip(cipher)) {
    // Not sent in the clear either; a failed event would stop the flow before the drops.
    BREADCRUMB();
    lock.Release();
    prvmSecurityTxDropMpdus(flow, list);
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG count = list->count;
  if (cipher == kMsecCipherTkip && key->TSC.low + count - 1 > 0xFFFF) {
    ++key->TSC.high;
    key->TSC.low = 0;
    mSecurityTkipKeyMixingPhase1(&key->tkip.txPhase1, key, header + 10, key->TSC.high);
  } else if (cipher == kMsecCipherCcmp && key->TSC.low + count > 0xFFFF) {
    ++key->TSC.high;
    key->TSC.low = 0;
  }
  const ULONG macType = mibOrdTblGet(s->ordTable, MIB_MAC_TYPE);
  bool ok = true;
  for (ULONG i = 0; i < count; i++) {
    MmacFragDesc* f = list->fragments[i];
    UCHAR* h = f ? headerOf(f) : nullptr;
    if (!h) {
      ok = false;
      continue;
    }
    bool done;
    if (cipher == kMsecCipherTkip)
      done = prvmSecurityTxSetTkip(f, key, h, macType);
    else if (cipher == kMsecCipherCcmp)
      done = prvmSecurityTxSetCcmp(f, key, h);
    else if (kp)
      done = prvmSecurityTxSetCkip(f, key, h);
    else
      done = prvmSecurityTxSetWep(f, key);
    ++s->txMpduSecured;
    ok = ok && done;
  }
  lock.Release();
  // An MPDU whose IV could not be placed would go out corrupt: none of the MSDU goes.
  if (!ok) prvmSecurityTxDropMpdus(flow, list);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmSecuritySubscribeFramePath(MmacSecurityContext* s) {
  const struct {
    ULONG eventId;
    EventHandler handler;
  } rows[] = {
      {MMAC_EV_RX_MPDU_SECURITY, mSecurityRxHandleMpdu},
      {MMAC_EV_RX_MSDU_SECURITY, mSecurityRxHandleMsdu},
      {MMAC_EV_TX_MSDU_PARAMS, mSecurityTxMsdu},
      {MMAC_EV_TX_MPDU_PARAMS, mSecurityTxMpdu},
  };
  EventManager* em = s->head.fp->eventManager;
  for (const auto& row : rows) {
    if (emRegisterHandlerForEvent(em, row.eventId, s->head.serviceId, row.handler) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  return NDIS_STATUS_SUCCESS;
}
