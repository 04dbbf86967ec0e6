// Records of the lower MAC's security service ("MmacSecurityService", service id 15): the
// keys held in every station record and in the service context, the microcode's key slots,
// the old-key list, and the wire forms of the key requests and key host commands.
// The layouts of SecurityKey and StationSecurity are exported byte for byte by the
// security table dump: their offsets are pinned below.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/flow.h"

constexpr ULONG kMsecServiceId = 15;
constexpr ULONG kMmacStaFieldSecurity = 4;

constexpr ULONG kMsecGlobalKeys = 4;
constexpr ULONG kMsecKeyIds = 4;
constexpr ULONG kMsecUCodeKeySlots = 8;
constexpr ULONG kMsecOldKeyEntries = 10;
constexpr ULONG kMsecRscEntries = 17;  // TIDs 0-15; non-QoS frames use entry 0
constexpr ULONG kMsecReplayTids = 16;
constexpr ULONG kMsecStatistics = 18;  // nine unicast, then nine multicast
constexpr ULONG kMsecProfileChars = 256;
constexpr ULONG kMsecKeyMaterialBytes = 224;
constexpr ULONG kMsecWowKeyBytes = 32;

constexpr UCHAR kMsecNoSlot = 255;         // UCodeKeyIndex: no microcode slot
constexpr UCHAR kMsecNoStation = 255;      // staId: no microcode station
constexpr UCHAR kMsecGlobalStation = 254;  // staId of a global key
constexpr LONG kMsecNoDefaultKey = -1;

// SecurityKey.Cipher values.
constexpr ULONG kMsecCipherWep40 = 1;
constexpr ULONG kMsecCipherTkip = 2;
constexpr ULONG kMsecCipherCcmp = 4;
constexpr ULONG kMsecCipherWep104 = 5;
constexpr ULONG kMsecCipherCkip40 = 17;
constexpr ULONG kMsecCipherCkip104 = 21;

// Request ciphers (KeySetRequest.cipher) that differ from the stored ones.
constexpr ULONG kMsecRequestCipherWep = 0x101;
constexpr ULONG kMsecRequestCipherCkip = 0x80010000;

// SecurityKey.KeyFlags and KeySetRequest.flags; other request bits are kept unchanged.
constexpr ULONG KEY_FLAG_VALID = 0x01;
constexpr ULONG KEY_FLAG_RSC_VALID = 0x04;
constexpr ULONG KEY_FLAG_GROUP = 0x08;
constexpr ULONG KEY_FLAG_TX = 0x80;
constexpr ULONG KEY_FLAG_CKIP_KP = 0x100;
constexpr ULONG KEY_FLAG_CKIP_MIC = 0x200;

// KeyDeleteRequest.flags.
constexpr ULONG KEY_DEL_GROUP = 0x08;
constexpr ULONG KEY_DEL_ALL = 0x10;           // all keys of the station, or all global keys
constexpr ULONG KEY_DEL_ALL_STATIONS = 0x20;  // all keys of every station

// UCodeKeySlot.state.
constexpr ULONG kMsecSlotFree = 0;
constexpr ULONG kMsecSlotReserved = 1;
constexpr ULONG kMsecSlotAcknowledged = 2;

// A key counter: u16 low part, u16 zero, u32 high part. TKIP: IV16 (TSC1 << 8 | TSC0) and
// IV32; CCMP: PN1 << 8 | PN0 and PN5..PN2.
struct SecurityCounter {
  USHORT low;
  USHORT zero;
  ULONG high;
};
static_assert(sizeof(SecurityCounter) == 8);

// A phase-1 key of TKIP key mixing: five u16.
struct TkipPhase1Key {
  USHORT ttak[5];
};
static_assert(sizeof(TkipPhase1Key) == 10);

// KeyMaterial of a TKIP key.
struct TkipKeyMaterial {
  UCHAR temporalKey[16];
  UCHAR txMicKey[8];
  UCHAR rxMicKey[8];
  TkipPhase1Key txPhase1;       // transmitter address = the adapter's own address
  UCHAR reserved42[2];
  TkipPhase1Key rxPhase1A;      // transmitter address = the peer
  UCHAR reserved54[2];
  SecurityCounter rxPhase1ACounter;  // the counter A was computed for (high part = IV32)
  TkipPhase1Key rxPhase1B;
  UCHAR reserved74[2];
  SecurityCounter rxPhase1BCounter;
  SecurityCounter pendingRsc[kMsecRscEntries];  // written by the replay check, committed by Michael
  UCHAR rxPhase1Changed;  // the microcode's copy of the receive phase-1 key must be refreshed
  UCHAR reserved221[3];
};
static_assert(sizeof(TkipKeyMaterial) == kMsecKeyMaterialBytes);
static_assert(offsetof(TkipKeyMaterial, txMicKey) == 16);
static_assert(offsetof(TkipKeyMaterial, rxMicKey) == 24);
static_assert(offsetof(TkipKeyMaterial, txPhase1) == 32);
static_assert(offsetof(TkipKeyMaterial, rxPhase1A) == 44);
static_assert(offsetof(TkipKeyMaterial, rxPhase1ACounter) == 56);
static_assert(offsetof(TkipKeyMaterial, rxPhase1B) == 64);
static_assert(offsetof(TkipKeyMaterial, rxPhase1BCounter) == 76);
static_assert(offsetof(TkipKeyMaterial, pendingRsc) == 84);
static_assert(offsetof(TkipKeyMaterial, rxPhase1Changed) == 220);

struct SecurityKey {
  union {
    UCHAR KeyMaterial[kMsecKeyMaterialBytes];  // WEP/CKIP key bytes, the CCMP temporal key
    TkipKeyMaterial tkip;
  };
  ULONG KeyIndex;
  ULONG Cipher;
  ULONG KeyLength;  // 0: no key (the entry only invalidates)
  ULONG KeyFlags;
  // Receive counters by TID. For CKIP read as u32 [16 TIDs][2]: unicast, then group.
  SecurityCounter RSC[kMsecRscEntries];
  SecurityCounter TSC;
  ULONG CKipIV;
  UCHAR staId;  // 255 none, 254 a global key
  UCHAR reserved389[3];
  ULONG keyCounter;  // token of the last command that carried the key; 0 none
  UCHAR reserved396[4];
  ULONG64 liTimeStamp;  // system time (100 ns) of the acknowledgement; 0 until acknowledged
  SecurityKey* previousKey;
  UCHAR UCodeKeyIndex;  // slot 0-7; 255 none
  UCHAR reserved417[7];
};
static_assert(sizeof(SecurityKey) == 424);
static_assert(offsetof(SecurityKey, KeyIndex) == 224);
static_assert(offsetof(SecurityKey, Cipher) == 228);
static_assert(offsetof(SecurityKey, KeyLength) == 232);
static_assert(offsetof(SecurityKey, KeyFlags) == 236);
static_assert(offsetof(SecurityKey, RSC) == 240);
static_assert(offsetof(SecurityKey, TSC) == 376);
static_assert(offsetof(SecurityKey, CKipIV) == 384);
static_assert(offsetof(SecurityKey, staId) == 388);
static_assert(offsetof(SecurityKey, keyCounter) == 392);
static_assert(offsetof(SecurityKey, liTimeStamp) == 400);
static_assert(offsetof(SecurityKey, previousKey) == 408);
static_assert(offsetof(SecurityKey, UCodeKeyIndex) == 416);

// Field 4 of every lower station record; zeroed by mSecFldConstructor.
struct StationSecurity {
  SecurityKey UnicastKey;
  SecurityKey OldUnicastKey;
  SecurityKey MulticastKey;
  SecurityKey OldMulticastKey;
  // By key id, the key that decrypts unicast or group frames with that id: in this
  // record or one of the global keys.
  SecurityKey* UnicastKeyById[kMsecKeyIds];
  SecurityKey* MulticastKeyById[kMsecKeyIds];
  SecurityKey* TxUnicastKey;
  SecurityKey* TxMulticastKey;
};
static_assert(sizeof(StationSecurity) == 1776);
static_assert(offsetof(StationSecurity, OldUnicastKey) == 424);
static_assert(offsetof(StationSecurity, MulticastKey) == 848);
static_assert(offsetof(StationSecurity, OldMulticastKey) == 1272);
static_assert(offsetof(StationSecurity, UnicastKeyById) == 1696);
static_assert(offsetof(StationSecurity, MulticastKeyById) == 1728);
static_assert(offsetof(StationSecurity, TxUnicastKey) == 1760);
static_assert(offsetof(StationSecurity, TxMulticastKey) == 1768);
// The SV dump exports the four key records, 1,696 bytes per station.
constexpr ULONG kMsecDumpKeyBytes = offsetof(StationSecurity, UnicastKeyById);

struct UCodeKeySlot {
  ULONG state;   // kMsecSlotFree, kMsecSlotReserved, kMsecSlotAcknowledged
  ULONG global;  // 1 when the slot holds a global key
};
static_assert(sizeof(UCodeKeySlot) == 8);

// A replaced key waiting for MMAC_EV_OLD_KEY_DELETE.
struct OldKeyEntry {
  ULONG keyCounter;
  UCHAR address[6];  // the peer, or FF:FF:FF:FF:FF:FF for a global key
  UCHAR reserved10[2];
  ULONG KeyIndex;
  ULONG KeyFlags;
};
static_assert(sizeof(OldKeyEntry) == 20);

// Payload of HOST_CMD_WOWLAN_SECURITY_CONFIG (228) as stored.
#pragma pack(push, 1)
struct WowSecurityConfig {
  UCHAR keyA[kMsecWowKeyBytes];
  UCHAR keyB[kMsecWowKeyBytes];
  USHORT keyALength;
  USHORT keyBLength;
};
#pragma pack(pop)
static_assert(sizeof(WowSecurityConfig) == 68);

// Security statistics: index of each of the nine counters in the unicast half; the
// multicast half follows at kMsecStatMulticast.
constexpr ULONG kMsecStatTkipLocalMicFailures = 0;
constexpr ULONG kMsecStatTkipReplays = 1;
constexpr ULONG kMsecStatTkipIcvErrors = 2;
constexpr ULONG kMsecStatCcmpReplays = 3;
constexpr ULONG kMsecStatCcmpDecryptErrors = 4;
constexpr ULONG kMsecStatWepUndecryptable = 5;
constexpr ULONG kMsecStatWepIcvErrors = 6;
constexpr ULONG kMsecStatDecryptSuccesses = 7;
constexpr ULONG kMsecStatDecryptFailures = 8;
constexpr ULONG kMsecStatMulticast = 9;

struct MmacSecurityContext {
  MacService head;
  // Counters, never reset.
  ULONG txMsduWithKey;
  ULONG txMpduSecured;
  ULONG rxMsduPassed;
  ULONG rxMpduDecrypted;
  ULONG txMsduNoKey;
  ULONG rxMsduDropped;
  ULONG rxMpduDecryptFailed;
  ULONG rxMpduNoExtIv;
  ULONG rxCkipForeignSnap;
  ULONG replayCount[kMsecReplayTids];  // non-QoS frames count under TID 0
  SecurityKey globalKeys[kMsecGlobalKeys];  // by key id
  LONG defaultTxKeyIndex;                   // -1 none
  SecurityKey previousGlobalKeys[kMsecGlobalKeys];
  UCHAR wowConfigured;
  UCHAR keyMaterialPresent;
  WowSecurityConfig wowConfig;
  char profileName[kMsecProfileChars];
  ULONG keyCounter;  // next acknowledgement token: odd, from 1, grows by 2
  OldKeyEntry oldKeys[kMsecOldKeyEntries];
  ULONG oldKeyCount;
  ULONG ccmpRekeyPnCheckMode;  // registry "CcmpReKeyPnCheckMode", 0-2
  MibOrdinalTable* ordTable;
  Mib* mib;
  MibStationTable* staTable;
  ULONG oldKeyTimeout;  // registry "TKIPOldKeyTimeout", ms
  MibVarLenOrdinalTable* varLenTable;
  ULONG64 statistics[kMsecStatistics];
  UCodeKeySlot slots[kMsecUCodeKeySlots];
};

// ---- Requests of the upper MAC and the key host commands --------------------------------
constexpr UCHAR HOST_CMD_WEP_KEY = 32;
constexpr UCHAR HOST_CMD_WOWLAN_SECURITY_DATA = 226;
constexpr UCHAR HOST_CMD_WOWLAN_SECURITY_PARAMS = 227;
constexpr UCHAR HOST_CMD_WOWLAN_SECURITY_CONFIG = 228;

// The buffer of MMAC_CMD_KEY_SET.
#pragma pack(push, 1)
struct KeySetRequest {
  UCHAR key[32];  // TKIP: temporal key, transmit Michael key, receive Michael key
  ULONG keyIndex;
  ULONG cipher;     // 1, 5, 0x101 WEP; 2 TKIP; 4 CCMP; 0x80010000 CKIP
  ULONG keyLength;  // WEP 0/5/13; TKIP 0/32; CCMP 0/16; CKIP 0/5/13/16
  UCHAR address[6];  // FF:FF:FF:FF:FF:FF with KEY_FLAG_GROUP: a global key
  UCHAR reserved50[2];
  ULONG flags;
  ULONG64 receiveCounter;  // 48 bits; low 16 = IV16 or PN0-1
};
#pragma pack(pop)
static_assert(sizeof(KeySetRequest) == 64);
static_assert(offsetof(KeySetRequest, address) == 44 && offsetof(KeySetRequest, flags) == 52);

// The buffer of MMAC_CMD_KEY_DELETE.
struct KeyDeleteRequest {
  ULONG keyIndex;
  UCHAR address[6];
  UCHAR reserved10[2];
  ULONG flags;  // KEY_DEL_GROUP, KEY_DEL_ALL, KEY_DEL_ALL_STATIONS
};
static_assert(sizeof(KeyDeleteRequest) == 16);

// Data of MMAC_EV_KEY_ACK and MMAC_EV_WEP_KEY_ACK.
struct KeyAckRecord {
  ULONG token;
  ULONG64 time;  // system time of the acknowledgement, 100 ns
  UCHAR slot;
};

// Completion record of a key command sent with a token.
struct KeyCommandRecord {
  ULONG token;
  UCHAR slot;  // byte 30 of the station command, or the WEP entry's key offset
  UCHAR reserved5[3];
};
static_assert(sizeof(KeyCommandRecord) == 8);

// The key part of the station command (AddStaCommand, 92-byte generic form).
constexpr ULONG kStaCmdModeOffset = 0;
constexpr ULONG kStaCmdAddressOffset = 4;
constexpr ULONG kStaCmdStationOffset = 12;
constexpr ULONG kStaCmdModifyMaskOffset = 13;
constexpr ULONG kStaCmdKeyFlagsOffset = 16;  // u16
constexpr ULONG kStaCmdTscByteOffset = 18;   // TKIP: receive TSC byte 2 (low byte of IV32)
constexpr ULONG kStaCmdPhase1Offset = 20;    // TKIP receive phase-1 key, five u16
constexpr ULONG kStaCmdKeyOffsetOffset = 30; // the microcode slot; 255 none
constexpr ULONG kStaCmdKeyOffset = 32;       // 16 bytes; a WEP key from byte 35
constexpr ULONG kStaCmdWepKeyOffset = 35;
constexpr ULONG kStaCmdStationFlagsOffset = 72;
constexpr ULONG kStaCmdStationFlagsMaskOffset = 76;
constexpr ULONG kStaCmdKeyPartOffset = 16;   // bytes 16-47: the station information's copy
constexpr ULONG kStaCmdKeyPartBytes = 32;
constexpr UCHAR kStaCmdModeModify = 1;
constexpr UCHAR kStaCmdModifyKey = 1;
// Key flags of the station command.
constexpr USHORT kStaKeyCipherWep = 1;
constexpr USHORT kStaKeyCipherCcmp = 2;
constexpr USHORT kStaKeyCipherTkip = 3;
constexpr USHORT kStaKeyCipherCkipKp = 5;
constexpr USHORT kStaKeyMapping = 0x08;
constexpr ULONG kStaKeyIdShift = 8;
constexpr USHORT kStaKeyInvalid = 0x0800;
constexpr USHORT kStaKey104 = 0x1000;
constexpr USHORT kStaKeyMulticast = 0x4000;
constexpr ULONG kStaFlagKeysDeleted = 0x800;

// HOST_CMD_WEP_KEY: a 4-byte head, then `count` entries. Sent as built.
constexpr ULONG kWepKeyHeadBytes = 4;
constexpr UCHAR kWepKeyTypeWep = 1;   // keys of 5 or 13 bytes
constexpr UCHAR kWepKeyType16 = 5;    // 16-byte keys
constexpr UCHAR kWepKeyTypeNone = 0x80;
struct WepKeyEntry {
  UCHAR keyId;
  UCHAR keyOffset;  // slot; 255 in a delete entry
  UCHAR reserved2[2];
  UCHAR keySize;  // 0 deletes
  UCHAR reserved5[3];
  UCHAR key[16];  // a WEP key from entry byte 11 (key byte 3); a CKIP KP key from byte 8
};
static_assert(sizeof(WepKeyEntry) == 24);
constexpr ULONG kWepEntryWepKeyByte = 3;
struct WepKeyCommand {
  UCHAR count;
  UCHAR keyType;
  UCHAR reserved2[2];
  WepKeyEntry entries[kMsecGlobalKeys];
};
static_assert(sizeof(WepKeyCommand) == kWepKeyHeadBytes + 24 * kMsecGlobalKeys);

// Payloads of the wake-on-WLAN commands 226 and 227.
constexpr ULONG kWowSecurityDataBytes = 520;
constexpr ULONG kWowTkipParamsBytes = 74;
