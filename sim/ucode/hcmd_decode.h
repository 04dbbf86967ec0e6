// The microcode's view of the host commands: decoders of every per-generation wire form
// into plain records, and encoders of the notifications and responses it sends. Written
// from the wire tables alone; nothing here knows the driver's records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim::ucode {

enum class Generation { Brisel, Tolvar, CalvexA, CalvexB, CalvexC };

constexpr bool IsCalvex(Generation g) {
  return g == Generation::CalvexA || g == Generation::CalvexB || g == Generation::CalvexC;
}
const char* GenerationName(Generation g);

using Bytes = std::span<const uint8_t>;
using Mac = std::array<uint8_t, 6>;

// Command ids the model knows.
namespace cmd {
constexpr uint8_t kSvNicDisable = 0x06;
constexpr uint8_t kRxOn = 0x10;
constexpr uint8_t kRxOnAssoc = 0x11;
constexpr uint8_t kRxOnTiming = 0x14;
constexpr uint8_t kAddSta = 0x18;
constexpr uint8_t kRemoveSta = 0x19;
constexpr uint8_t kTx = 0x1C;
constexpr uint8_t kRateScale = 0x47;
constexpr uint8_t kLinkQuality = 0x4E;
constexpr uint8_t kCoexPriorityTable = 0x5A;
constexpr uint8_t kQuietPeriod = 0x71;
constexpr uint8_t kChanSwitch = 0x72;
constexpr uint8_t kMeasure = 0x74;
constexpr uint8_t kPowerVector = 0x77;
constexpr uint8_t kScan = 0x80;
constexpr uint8_t kReserved137 = 0x89;
constexpr uint8_t kReserved138 = 0x8A;
constexpr uint8_t kTxBeacon = 0x91;
constexpr uint8_t kTxAntennas = 0x98;
constexpr uint8_t kStatistics = 0x9C;
constexpr uint8_t kCardState = 0xA0;
constexpr uint8_t kApsd = 0xA9;
constexpr uint8_t kRxGains = 0xB1;
constexpr uint8_t kPanRxOn = 0xB3;
constexpr uint8_t kPanRxOnAssoc = 0xB6;
constexpr uint8_t kDbmConfig = 0xF2;
constexpr uint8_t kBreakpoints = 0xF5;
constexpr uint8_t kReserved255 = 0xFF;
}  // namespace cmd

// Whether the generation's microcode takes the command at all.
bool Accepts(Generation g, uint8_t id);

struct RxOn {
  Mac node{}, bssid{}, second{};
  uint8_t deviceType = 0;
  uint16_t rxChain = 0;
  uint8_t ofdmBasic = 0, cckBasic = 0;
  uint16_t aid = 0;
  uint32_t flags = 0, filter = 0;
  uint16_t channel = 0;
  uint8_t ht1 = 0, ht2 = 0, ht3 = 0;  // ht3 and acquisition: Calvex only
  uint16_t acquisition = 0;
};

struct RxOnAssoc {
  uint32_t flags = 0, filter = 0;
  uint8_t ofdmBasic = 0, cckBasic = 0;
  uint8_t ht1 = 0, ht2 = 0, ht3 = 0;  // ht3 Calvex only
  uint16_t rxChain = 0;               // Tolvar and Calvex
  uint16_t acquisition = 0;           // Calvex
};

struct AddSta {
  uint8_t mode = 0;
  Mac address{};
  uint8_t station = 0;
  std::array<uint8_t, 44> bytes4{};   // body bytes 4-47 as received
  std::array<uint8_t, 24> bytes48{};  // Calvex only
  uint32_t flags = 0, flagsMask = 0;
  uint16_t word80 = 0, rate = 0;
  uint8_t byte84 = 0, byte85 = 0;
  uint16_t word86 = 0;
  std::array<uint8_t, 4> bytes88{};  // Calvex only
};

struct Tx {
  uint16_t frameLength = 0, nextFragmentLength = 0;
  uint32_t flags = 0;
  uint32_t rate = 0;  // Brisel: the rate byte only
  uint8_t station = 0, tid = 0, security = 0;
  std::vector<uint8_t> key;  // 24 bytes on Brisel, 16 on the others
  uint32_t nextFragment = 0;  // as packed on the wire
  uint32_t timeLimit = 0;
  uint8_t ofdmMask = 0, cckMask = 0;  // Brisel only
  uint8_t retry1 = 0, retry2 = 0;
  uint16_t frameClass = 0, furtherWord = 0;
  uint8_t rateIndex = 0;  // Tolvar and Calvex
};

struct TxBeacon {
  Tx tx;
  uint16_t beaconWord = 0;
  uint8_t beaconByte = 0;
  std::vector<uint8_t> frame;  // everything behind the fixed part
};

struct LinkQuality {
  uint8_t station = 0, byte1 = 0;
  uint16_t word2 = 0;
  std::array<uint8_t, 16> parameters{};
  std::array<uint32_t, 16> rates{};
  std::array<uint8_t, 4> tail{};
};

// HOST_CMD_RATE_SCALE (Brisel, 52 bytes): the retry table of the 12 legacy rates (index
// 0-7 OFDM 6-54 Mbit/s, 8-11 CCK 1-11), each entry its rate code, how many attempts the
// microcode makes at it and the index of the rate it falls back to.
struct RateScale {
  uint8_t table = 0;
  std::array<uint8_t, 3> reserved{};
  struct Entry {
    uint16_t rate = 0;
    uint8_t tries = 0;
    uint8_t next = 0;
  };
  std::array<Entry, 12> entries{};
};
// The rate code of each legacy rate index.
constexpr std::array<uint8_t, 12> kLegacyRateCodes = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};

struct ChanSwitch {
  uint8_t band24 = 0, radar = 0;
  uint16_t channel = 0;
  uint32_t flags = 0, filter = 0, switchTime = 0;
  std::vector<uint8_t> powerTable;  // 48, 132 or 208 bytes
};

struct Measure {
  uint16_t word0 = 0;
  std::array<uint8_t, 4> bytes2{};
  uint16_t word6 = 0;
  std::array<uint32_t, 4> dwords{};
  uint16_t word24 = 0;
  std::array<uint8_t, 128> block28{};
  Tx tx;
  std::array<uint8_t, 200> block200{};
};

struct Scan {
  uint16_t firstWord = 0;
  uint8_t scanByte = 0;
  std::array<uint16_t, 3> words{};
  uint16_t rxChain = 0;
  std::array<uint32_t, 2> dwords{};
  std::array<uint8_t, 8> parameters{};
  Tx probe;
  std::array<uint8_t, 680> channels{};
  std::vector<uint8_t> appended;  // probe frame and extra bytes
};

struct QuietPeriods {
  uint32_t count = 0;
  struct Period {
    uint32_t start = 0, period = 0, duration = 0, spare = 0;
  };
  std::array<Period, 3> periods{};
};

struct Apsd {
  std::array<uint32_t, 7> words{};
};

// Fixed length of a command's wire form for the generation; 0 when it has no fixed form
// (or is sent as built).
uint16_t WireLength(Generation g, uint8_t id);

std::optional<RxOn> DecodeRxOn(Generation g, Bytes b);
std::optional<RxOnAssoc> DecodeRxOnAssoc(Generation g, Bytes b);
std::optional<AddSta> DecodeAddSta(Generation g, Bytes b);
std::optional<Tx> DecodeTx(Generation g, Bytes b);
std::optional<TxBeacon> DecodeTxBeacon(Generation g, Bytes b);
std::optional<LinkQuality> DecodeLinkQuality(Generation g, Bytes b);
std::optional<RateScale> DecodeRateScale(Generation g, Bytes b);
std::optional<ChanSwitch> DecodeChanSwitch(Generation g, Bytes b);
std::optional<Measure> DecodeMeasure(Generation g, Bytes b);
std::optional<Scan> DecodeScan(Generation g, Bytes b);
std::optional<QuietPeriods> DecodeQuietPeriods(Bytes b);
std::optional<Apsd> DecodeApsd(Bytes b);
std::optional<Mac> DecodeRemoveSta(Bytes b);

// ---- What the microcode sends ---------------------------------------------------------
struct TxResponse {
  uint8_t frameCount = 1;
  uint8_t responseByte = 0;
  uint16_t retryWord = 0;
  uint32_t rate = 0;
  uint32_t media = 0;                 // Brisel u32, the others u16
  std::vector<uint32_t> statuses{1};  // one per frame; Brisel sends the first only
  uint32_t value24[3] = {0, 0, 0};    // Brisel: value24[0] comes from the status word
  uint8_t calvexByte = 0;
  uint32_t calvexDword = 0;
  uint16_t calvexWord = 0, secondCalvexWord = 0;
  uint8_t byte28 = 0, byte29 = 0;
  uint16_t extendedWord = 0;
  uint16_t closingWord = 0;
};
std::vector<uint8_t> EncodeTxResponse(Generation g, const TxResponse& r);

struct BeaconStatusNtf {
  TxResponse result;  // encoded in its leading part only (one status entry, no closing word)
  uint64_t timestamp = 0;
  uint32_t state = 0;
};
std::vector<uint8_t> EncodeBeaconStatus(Generation g, const BeaconStatusNtf& n);

// Receive header of the frame and PHY notifications (Tolvar and Calvex).
struct RxHeader {
  std::array<uint8_t, 60> bytes{};
};
// Frame notification: header with byte 1 = PHY length and the frame length at 56, the
// PHY data, the frame, then the status word.
std::vector<uint8_t> EncodeRxFrame(const RxHeader& header, Bytes phy, Bytes frame, uint32_t status);
// PHY notification: header with byte 0 = PHY length, then the PHY data.
std::vector<uint8_t> EncodeRxPhy(const RxHeader& header, Bytes phy);

}  // namespace sim::ucode
