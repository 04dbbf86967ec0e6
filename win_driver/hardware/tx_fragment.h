// The transmit fragment descriptor: one MPDU on its way to the hardware. The lower MAC's
// transmit service and schedulers fill it; alonSendFragment reads the same record (its
// command area, payload window and hardware fields) without a copy, and the completion
// record hands it back.
#pragma once

#include <stddef.h>

#include "win_driver/framework/packet.h"
#include "win_driver/hardware/mhiff_generic.h"

constexpr ULONG kFragCommandBytes = 128;  // TxCommand image, 802.11 header, pad, LLC/SNAP
constexpr ULONG kFragSwTrailerBytes = 8;
constexpr ULONG kFragDescBlockBytes = 480;  // lookaside block size (tag VokG)
constexpr ULONG kFragDescPoolTag = PoolTag("VokG");

// TxCommandParams.txFlags bits.
constexpr ULONG kTxFlagRtsThreshold = 0x1;
constexpr ULONG kTxFlagRts = 0x2;
constexpr ULONG kTxFlagCtsToSelf = 0x4;
constexpr ULONG kTxFlagAck = 0x8;
constexpr ULONG kTxFlagStationRate = 0x10;
constexpr ULONG kTxFlagControlFrame = 0x20;
constexpr ULONG kTxFlagBlockAckAnswer = 0x40;
constexpr ULONG kTxFlagProtectionBefore = 0x80;
constexpr ULONG kTxFlagReservedMask = 0xF00;
constexpr ULONG kTxFlagBtIgnore = 0x1000;
constexpr ULONG kTxFlagNoQosAck = 0x2000;  // group receiver, management frame or a non-QoS header
constexpr ULONG kTxFlagMoreFragments = 0x4000;
constexpr ULONG kTxFlagHtClear = 0x8000;
constexpr ULONG kTxFlagProbeResponseFirst = 0x10000;
constexpr ULONG kTxFlagSessionMpdu = 0x80000;
constexpr ULONG kTxFlagPadded = 0x100000;
constexpr ULONG kTxFlagMeasurePower = 0x20000;  // the microcode reads the power detector

struct MmacFragDesc {
  UCHAR command[kFragCommandBytes];  // TxCommand image, then the MAC header, pad, LLC/SNAP
  USHORT commandLength;              // bytes used of command
  MacPacket* packet;                 // the MSDU's packet (a built control frame: its embedded head)
  USHORT payloadOffset;              // of this fragment within the MSDU's payload
  USHORT payloadLength;
  UCHAR noAckClass;  // 1 for control frames and packets whose flags carry 0x902
  UCHAR sessionMark; // block-ack MPDU; asks the queue to push its write pointer at once
  TxCommandParams params;
  ULONG measurementTag;    // set by the transmit-power calibration, read back at completion
  USHORT txCommandLength;  // where the MAC header starts in command
  ULONG rateWordCopy;      // inputs of the air-time computation
  UCHAR responseRateCode;
  ULONG protectionRateWord;
  UCHAR endOfBatch;
  UCHAR lastFragment;
  UCHAR selfAllocated;  // 1: pool block, freed with its payload
  LONG accessCategory;  // 0-3; 3 for control frames
  ULONG hardwareQueue;
  ULONG queueId;  // TID 0-15, 16 management, 17 PAN group
  ULONG port;
  ULONG padBytes;  // 0 or 2 after the MAC header
  ULONG64 timestamp;
  ULONG controlMark;  // 0xFFFFFFFF on built control frames
  ULONG frameAirTime;       // µs
  ULONG protectionAirTime;  // µs
  ULONG macHeaderLength;
  ULONG packetFlags;  // copy of the TxPacketInfo flags
  USHORT llcStart;    // 0 on the second and later fragments
  USHORT secTrailerLength;  // MSDU MIC length (Michael): counted on the last fragment only
  USHORT secHeaderLength;   // per-MPDU security overhead: IV or CCMP header, ICV or CCMP MIC
  // Written by the security service.
  UCHAR securityType;  // for the microcode: 0 none, 2 CCMP, 3 TKIP
  UCHAR securityNoKey; // protected, but no usable key: the MPDUs are dropped, never sent clear
  USHORT micWordCount; // MAC type 0: words the microcode appends for the Michael MIC
  // The key the MSDU was sized and given its MIC with (its cipher, id and token): its MPDUs
  // are encrypted with that key or not sent.
  UCHAR securityCipher;
  UCHAR securityKeyId;
  ULONG securityKeyToken;
  ULONG nominalLength;  // header + LLC + payload + security header + FCS (+ trailer on the last)
  PVOID baResource;
  TxResSpecifics txResult;
  PVOID edcaObject;
  // The scheduler's lists: commits waiting for their send, drops that could not be posted.
  MmacFragDesc* schedNext;

  // Read and written by the hardware layer's queues.
  USHORT byteCount;  // the scheduler's byte-count entry
  USHORT indexInAggregate;
  USHORT aggregateTag;
  USHORT descriptorValue;  // Brisel: low two bits
  UCHAR mode;              // 1 = copy the payload into the slot buffer, else map it
  UCHAR byteCountTag;      // 4 bits, flag-0x80 chips
  USHORT swTrailerLength;  // 0 or 8: bytes of swTrailer appended behind the payload
  UCHAR swTrailer[kFragSwTrailerBytes];
  PVOID flow;  // the committing flow; cleared by alonSendFragment outside polled mode
};
static_assert(sizeof(MmacFragDesc) <= kFragDescBlockBytes, "a descriptor fits its lookaside block");
// The security service's fields: sizes as the transmit command and the MIC trailer take them.
static_assert(sizeof(MmacFragDesc::llcStart) == 2 && sizeof(MmacFragDesc::commandLength) == 2 &&
              sizeof(MmacFragDesc::txCommandLength) == 2 && sizeof(MmacFragDesc::secHeaderLength) == 2 &&
              sizeof(MmacFragDesc::secTrailerLength) == 2 && sizeof(MmacFragDesc::micWordCount) == 2 &&
              sizeof(MmacFragDesc::securityType) == 1 && sizeof(MmacFragDesc::swTrailer) == 8 &&
              sizeof(MmacFragDesc::swTrailerLength) == 2);
static_assert(sizeof(TxCommandParams::keyMaterial) == 24, "16-byte key field, then the 8-byte MIC field");
