// Wire forms of the host commands of the three chip generations, the bits the checkers
// read, and the bounds-checked reader of received payloads. Multi-byte fields are
// little-endian.
#pragma once

#include <bit>

#include "platform/kernel/types.h"

// The structs are overlaid on the command bytes with no swapping, so a big-endian build has to
// stop here.
static_assert(std::endian::native == std::endian::little, "wire structs are laid out little-endian");

// ---- Fixed lengths -----------------------------------------------------------------------
constexpr USHORT kBriselRxOnLength = 44;
// Eight bytes longer than the 44-byte RXON that the generations have in common.
constexpr USHORT kCalvexRxOnLength = 52;
constexpr USHORT kBriselRxOnAssocLength = 12;
constexpr USHORT kTolvarRxOnAssocLength = 16;
constexpr USHORT kCalvexRxOnAssocLength = 24;
constexpr USHORT kBriselAddStaLength = 64;
constexpr USHORT kTolvarAddStaLength = 68;
constexpr USHORT kCalvexAddStaLength = 92;
// The transmit command is embedded in others, so its length carries through: the beacon command
// adds 4 bytes (52 to 56), the scan request 28 and 680 (760), and the measure command 156 and 200
// (408).
constexpr USHORT kBriselTxLength = 52;
// Four bytes more than Brisel's, which is why Tolvar's beacon, scan and measure lengths are each 4
// larger as well.
constexpr USHORT kTolvarTxLength = 56;
constexpr USHORT kBriselTxResLength = 12;
constexpr USHORT kTolvarTxResLength = 24;
constexpr USHORT kCalvexTxResLength = 36;
constexpr USHORT kLinkQualityLength = 88;
constexpr USHORT kBriselChanSwitchLength = 64;
constexpr USHORT kTolvarChanSwitchLength = 148;
constexpr USHORT kCalvexChanSwitchLength = 224;
constexpr USHORT kBriselMeasureLength = 408;
constexpr USHORT kTolvarMeasureLength = 412;
constexpr USHORT kBriselPowerVectorLength = 32;
constexpr USHORT kTolvarPowerVectorLength = 36;
constexpr USHORT kBriselScanLength = 760;
constexpr USHORT kTolvarScanLength = 764;
constexpr USHORT kReserved137Length = 32;
// By far the largest length here. Lengths are USHORT, so an entry cannot exceed 65535 bytes.
constexpr USHORT kReserved138Length = 6160;
constexpr USHORT kPncLength = 16;
constexpr USHORT kBriselBeaconNtfLength = 24;
constexpr USHORT kTolvarBeaconNtfLength = 36;
constexpr USHORT kCalvexBeaconNtfLength = 48;
constexpr USHORT kBriselTxBeaconLength = 56;
constexpr USHORT kTolvarTxBeaconLength = 60;
constexpr USHORT kBriselStatisticsLength = 240;
constexpr USHORT kTolvarStatisticsLength = 480;
constexpr USHORT kRxNotificationLength = 60;

// ---- Bits --------------------------------------------------------------------------------
// Rate word.
constexpr ULONG kRateCodeMask = 0xFF;
constexpr ULONG kRateHt = 1u << 8;
constexpr ULONG kRateCck = 1u << 9;
constexpr ULONG kRateGreenfield = 1u << 10;
constexpr ULONG kRateWidthLow = 1u << 11;  // width field value 1 = 40 MHz
constexpr ULONG kRateWidthHigh = 1u << 12;
constexpr ULONG kRateShortGi = 1u << 13;
constexpr ULONG kRateAntennaA = 1u << 14;
constexpr ULONG kRateAntennaB = 1u << 15;
constexpr ULONG kRateAntennaC = 1u << 16;
// Moves an antenna mask into the rate word: A and C, mask 5, become 0x14000, which is bits 14 and
// 16.
constexpr ULONG kRateAntennaShift = 14;
// These two bits, 17 and 18, follow directly after antenna C.
constexpr ULONG kRateExtraAntennaShift = 17;  // two bits, link quality only

// Transmit flags.
constexpr ULONG kTxFlagRtsCts = 1u << 1;
constexpr ULONG kTxFlagCtsToSelf = 1u << 2;
constexpr ULONG kTxFlagAck = 1u << 3;
constexpr ULONG kTxFlagRateUnchecked = 1u << 4;
constexpr ULONG kTxFlagBlockAckRequest = 1u << 6;
constexpr ULONG kTxFlagMoreFragments = 1u << 14;
constexpr ULONG kTxFlagBeacon = 1u << 16;
constexpr ULONG kTxFlagHtNeeded = 1u << 19;
constexpr ULONG kTxFlagQos = 1u << 20;

// RXON flags.
constexpr ULONG kRxOnFlagBand24 = 1u << 0;
// Covers bits 25 and 26, so the field has to be cleared with this mask before a new width is put
// in.
constexpr ULONG kRxOnFlagWidthMask = 0x06000000;

// ---- RXON (first 44 bytes shared by every generation) ---------------------------------------
#pragma pack(push, 1)

struct BriselRxOnAssocWire {
  ULONG flags;
  ULONG filterFlags;
  UCHAR calvexBytes8[4];  // both basic-rate masks and two reserved bytes
};
static_assert(sizeof(BriselRxOnAssocWire) == kBriselRxOnAssocLength);

// Four bytes longer than the Brisel form, with the rate and MCS masks as separate bytes and the
// receive chain word added.
struct TolvarRxOnAssocWire {
  ULONG flags;
  ULONG filterFlags;
  UCHAR ofdmBasicRates;
  UCHAR cckBasicRates;
  UCHAR htSingleStreamBasicMcs;
  UCHAR htDualStreamBasicMcs;
  USHORT rxChainWord;
  USHORT zero;
};
static_assert(sizeof(TolvarRxOnAssocWire) == kTolvarRxOnAssocLength);

struct BriselAddStaWire {
  UCHAR mode;
  UCHAR zero1[3];
  // Copied as one block, so its inner layout is that of the add-station body and not visible here.
  UCHAR bytes4[44];  // the add-station body's bytes 4-47
  ULONG stationFlags;
  ULONG flagsMask;
  // The numbers in word80, byte84, byte85 and word86 are not offsets in this struct. This field
  // sits at byte 56, and the last one at byte 62.
  USHORT word80;
  USHORT initialRate;
  UCHAR byte84;
  UCHAR byte85;
  USHORT word86;
};
static_assert(sizeof(BriselAddStaWire) == kBriselAddStaLength);

struct BriselTxWire {
  USHORT frameLength;
  USHORT nextFragmentLength;
  ULONG txFlags;
  UCHAR rate;
  UCHAR stationIndex;
  UCHAR tid;
  UCHAR securityControl;
  UCHAR keyMaterial[24];
  ULONG nextFragment;
  ULONG timeLimit;
  UCHAR ofdmRateMask;
  UCHAR cckRateMask;
  UCHAR firstRetryLimit;
  UCHAR secondRetryLimit;
  USHORT frameClass;
  USHORT furtherWord;
};
static_assert(sizeof(BriselTxWire) == kBriselTxLength);

// Not an extension of BriselTxWire: the rate grows from a byte to a 32-bit word, the key material
// shrinks from 24 to 16 bytes, and tid moves from byte 10 to byte 51. Each form therefore has to
// be filled field by field.
struct TolvarTxWire {
  USHORT frameLength;
  USHORT nextFragmentLength;
  ULONG txFlags;
  UCHAR zero8[4];
  ULONG rateWord;
  UCHAR stationIndex;
  UCHAR securityControl;
  UCHAR rateIndex;
  UCHAR zero19;
  UCHAR keyMaterial[16];
  // Two bytes here against four in the Brisel form; zero38 fills the gap so that timeLimit stays
  // at byte 40 in both.
  USHORT nextFragment;
  UCHAR zero38[2];
  ULONG timeLimit;
  UCHAR zero44[5];
  UCHAR firstRetryLimit;
  UCHAR secondRetryLimit;
  UCHAR tid;
  USHORT frameClass;
  USHORT furtherWord;
};
static_assert(sizeof(TolvarTxWire) == kTolvarTxLength);

struct BriselTxBeaconWire {
  // The transmit command comes first, so code that fills a BriselTxWire can work on this member
  // directly.
  BriselTxWire tx;
  USHORT beaconWord;
  UCHAR beaconByte;
  UCHAR unwritten55;
};
static_assert(sizeof(BriselTxBeaconWire) == kBriselTxBeaconLength);

struct TolvarTxBeaconWire {
  TolvarTxWire tx;
  USHORT beaconWord;
  UCHAR beaconByte;
  UCHAR unwritten59;
};
static_assert(sizeof(TolvarTxBeaconWire) == kTolvarTxBeaconLength);

struct ScanHeadWire {
  USHORT firstScanWord;
  UCHAR zero2;
  UCHAR scanByte;
  USHORT scanWords[3];
  USHORT rxChainWord;
  ULONG scanDoubleWords[2];
  UCHAR scanParameters[8];
};
static_assert(sizeof(ScanHeadWire) == 28);

// The transmit form is the only part that differs between generations. It moves the channel list
// from byte 80 on Brisel to byte 84 on Tolvar.
template <typename TxWire>
struct ScanReqWire {
  ScanHeadWire head;
  TxWire probe;
  UCHAR channelList[680];
};
using BriselScanReqWire = ScanReqWire<BriselTxWire>;
using TolvarScanReqWire = ScanReqWire<TolvarTxWire>;
static_assert(sizeof(BriselScanReqWire) == kBriselScanLength);
static_assert(sizeof(TolvarScanReqWire) == kTolvarScanLength);

struct MeasureHeadWire {
  USHORT word0;
  UCHAR byte2;
  UCHAR byte3;
  UCHAR byte4;
  UCHAR byte5;
  USHORT word6;
  ULONG dword8;
  ULONG dword12;
  ULONG dword16;
  ULONG dword20;
  USHORT word24;
  UCHAR zero26[2];
  // Named after its offset, 28, and not its size of 128 bytes.
  UCHAR block28[128];
};
static_assert(sizeof(MeasureHeadWire) == 156);

template <typename TxWire>
struct MeasureWire {
  MeasureHeadWire head;
  TxWire tx;
  // Here the number is the size. The block starts at byte 208 with the Brisel transmit form and at
  // 212 with the Tolvar one.
  UCHAR block200[200];
};
using BriselMeasureWire = MeasureWire<BriselTxWire>;
using TolvarMeasureWire = MeasureWire<TolvarTxWire>;
static_assert(sizeof(BriselMeasureWire) == kBriselMeasureLength);
static_assert(sizeof(TolvarMeasureWire) == kTolvarMeasureLength);

// The fixed part is 16 bytes, so the table length is the command length less 16: 64 gives 48, 148
// gives 132 and 224 gives 208.
template <ULONG TableLength>
struct ChanSwitchWire {
  UCHAR band24;
  UCHAR radar;
  USHORT channel;
  ULONG rxOnFlags;
  ULONG filterFlags;
  ULONG switchTime;
  UCHAR powerTable[TableLength];
};
static_assert(sizeof(ChanSwitchWire<48>) == kBriselChanSwitchLength);
static_assert(sizeof(ChanSwitchWire<132>) == kTolvarChanSwitchLength);
static_assert(sizeof(ChanSwitchWire<208>) == kCalvexChanSwitchLength);

#pragma pack(pop)

// ---- Reading received payloads -------------------------------------------------------------
// Every read is checked against the payload's length; a read past it yields 0 and marks
// the reader as failed, so a converter that checked its lengths first never sees that.
class MhiffWireReader {
 public:
  // Keeps the pointer and copies nothing, so the payload must outlive the reader and any pointer
  // that Bytes returns.
  MhiffWireReader(const void* data, ULONG length) : data_(static_cast<const UCHAR*>(data)), length_(length) {}

  ULONG Length() const { return length_; }
  // Subtracts instead of adding offset and bytes, because that sum could wrap: 0xFFFFFFFE plus 4
  // is 2 and would seem to fit. With length 10, offset 8 and 4 bytes, only 2 remain and the test
  // fails.
  bool Fits(ULONG offset, ULONG bytes) const { return offset <= length_ && bytes <= length_ - offset; }
  // Stays set after the first failed read, so one check after a run of reads covers them all. It
  // is also the only way to tell a failed read from a real 0.
  bool Failed() const { return failed_; }

  UCHAR U8(ULONG offset) {
    if (!Fits(offset, 1)) return Fail();
    return data_[offset];
  }
  USHORT U16(ULONG offset) {
    if (!Fits(offset, 2)) return Fail();
    // Built from single bytes, so the offset needs no alignment: 0x34 followed by 0x12 gives
    // 0x1234.
    return static_cast<USHORT>(data_[offset] | (data_[offset + 1] << 8));
  }
  ULONG U24(ULONG offset) {
    if (!Fits(offset, 3)) return Fail();
    return data_[offset] | (static_cast<ULONG>(data_[offset + 1]) << 8) | (static_cast<ULONG>(data_[offset + 2]) << 16);
  }
  ULONG U32(ULONG offset) {
    if (!Fits(offset, 4)) return Fail();
    // The casts come before the shifts, since a promoted UCHAR of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return data_[offset] | (static_cast<ULONG>(data_[offset + 1]) << 8) |
           (static_cast<ULONG>(data_[offset + 2]) << 16) | (static_cast<ULONG>(data_[offset + 3]) << 24);
  }
  // Pointer to `bytes` bytes at `offset`, or none.
  const UCHAR* Bytes(ULONG offset, ULONG bytes) {
    // Zero bytes at the very end of the payload still fit, so that call returns the end pointer,
    // which must not be read through.
    if (!Fits(offset, bytes)) {
      Fail();
      return nullptr;
    }
    return data_ + offset;
  }

 private:
  // The UCHAR zero widens to whichever type the calling read returns.
  UCHAR Fail() {
    failed_ = true;
    return 0;
  }
  const UCHAR* data_;
  ULONG length_;
  bool failed_ = false;
};
