// The static command tables and card ordinal values of the chip generations, and the
// choice of generation from the hardware revision.
#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/mhiff_wire.h"

namespace {

// The row is half of an entry's key. TxCommand stands twice in each table, once under R0 for the
// command and once under R1 for the received form, with a different length and function in each.
constexpr ULONG R0 = kMhiffRowCommand;
constexpr ULONG R1 = kMhiffRowReceived;

// An entry holds the command id, the row, the wire length, the function that builds or parses the
// payload, and an optional check. A null function still leaves an entry that can be found, as with
// HOST_CMD_POWER_VECTOR, so a successful lookup does not promise a builder.
constexpr MhiffSourceEntry kBriselCommands[] = {
    {RxOnCommand, R0, kBriselRxOnLength, mhiffBuildBriselRxOnCommand, mhiffCheckBriselRxOnCommand},
    {RxOnAssocCommand, R0, kBriselRxOnAssocLength, mhiffBuildBriselRxOnAssocCommand, nullptr},
    {AddStaCommand, R0, kBriselAddStaLength, mhiffBuildBriselAddStaCommand, nullptr},
    {TxCommand, R0, kBriselTxLength, mhiffBuildBriselTxCommand, mhiffCheckBriselTxCommand},
    {TxCommand, R1, kBriselTxResLength, mhiffBuildBriselTxResSpecifics, nullptr},
    {ChanSwitchCommand, R0, kBriselChanSwitchLength, mhiffBuildBriselChanSwitchCommand, nullptr},
    {MeasureCommand, R0, kBriselMeasureLength, mhiffBuildBriselMeasureCommand, nullptr},
    {HOST_CMD_POWER_VECTOR, R0, kBriselPowerVectorLength, nullptr, nullptr},
    {ScanReqCommand, R0, kBriselScanLength, mhiffBuildBriselScanReqCommand, nullptr},
    {BeaconNotification, R1, kBriselBeaconNtfLength, mhiffBuildBriselBeaconNotification, nullptr},
    {TxBeaconCommand, R0, kBriselTxBeaconLength, mhiffBuildBriselTxBeaconCommand, mhiffCheckBriselTxBeaconCommand},
    {StatisticsNotification, R1, kBriselStatisticsLength, mhiffParseBriselStatisticsNotification, nullptr},
};
// The count catches a row lost or added by accident. It does not look inside the rows, so a wrong
// length or a repeated pair of id and row has to be found by eye.
static_assert(sizeof(kBriselCommands) / sizeof(kBriselCommands[0]) == 12);

// RXON keeps Brisel's builder and 44-byte length and changes only the check, so an edit to
// mhiffBuildBriselRxOnCommand reaches both generations. HOST_NTF_RX_MPDU has length 0 and no
// functions, so a zero length must not be read as a missing entry.
constexpr MhiffSourceEntry kTolvarCommands[] = {
    {RxOnCommand, R0, kBriselRxOnLength, mhiffBuildBriselRxOnCommand, mhiffCheckTolvarRxOnCommand},
    {RxOnAssocCommand, R0, kTolvarRxOnAssocLength, mhiffBuildTolvarRxOnAssocCommand, nullptr},
    {AddStaCommand, R0, kTolvarAddStaLength, mhiffBuildTolvarAddStaCommand, nullptr},
    {TxCommand, R0, kTolvarTxLength, mhiffBuildTolvarTxCommand, mhiffCheckTolvarTxCommand},
    {TxCommand, R1, kTolvarTxResLength, mhiffBuildTolvarTxResSpecifics, nullptr},
    {LinkQualityCommand, R0, kLinkQualityLength, mhiffBuildTolvarLinkQualityCommand, utilSetResultTrue},
    {ChanSwitchCommand, R0, kTolvarChanSwitchLength, mhiffBuildTolvarChanSwitchCommand, nullptr},
    {MeasureCommand, R0, kTolvarMeasureLength, mhiffBuildTolvarMeasureCommand, nullptr},
    {HOST_CMD_POWER_VECTOR, R0, kTolvarPowerVectorLength, nullptr, nullptr},
    {ScanReqCommand, R0, kTolvarScanLength, mhiffBuildTolvarScanReqCommand, nullptr},
    {BeaconNotification, R1, kTolvarBeaconNtfLength, mhiffBuildTolvarBeaconNotification, nullptr},
    {TxBeaconCommand, R0, kTolvarTxBeaconLength, mhiffBuildTolvarTxBeaconCommand, mhiffCheckTolvarTxBeaconCommand},
    {StatisticsNotification, R1, kTolvarStatisticsLength, mhiffParseTolvarStatisticsNotification, nullptr},
    {RxPhyNotification, R1, kRxNotificationLength, mhiffBuildTolvarRxPhyNotification, nullptr},
    {HOST_NTF_RX_MPDU, R1, 0, nullptr, nullptr},
    {RxFrameNotification, R1, kRxNotificationLength, mhiffBuildTolvarRxFrameNotification, nullptr},
};
static_assert(sizeof(kTolvarCommands) / sizeof(kTolvarCommands[0]) == 16);

// One table serves the three Calvex cards. The PAN commands use the same builders and lengths as
// the plain RXON ones, so a change to those functions affects both. Some rows pair a Calvex
// builder with a Tolvar length, such as the 56 bytes of kTolvarTxLength, which ties them to the
// Tolvar wire size.
constexpr MhiffSourceEntry kCalvexCommands[] = {
    {RxOnCommand, R0, kCalvexRxOnLength, mhiffBuildCalvexRxOnCommand, mhiffCheckCalvexRxOnCommand},
    {RxOnAssocCommand, R0, kCalvexRxOnAssocLength, mhiffBuildCalvexRxOnAssocCommand, nullptr},
    {AddStaCommand, R0, kCalvexAddStaLength, mhiffBuildCalvexAddStaCommand, nullptr},
    {TxCommand, R0, kTolvarTxLength, mhiffBuildCalvexTxCommand, mhiffCheckCalvexTxCommand},
    {TxCommand, R1, kCalvexTxResLength, mhiffBuildCalvexTxResSpecifics, nullptr},
    {LinkQualityCommand, R0, kLinkQualityLength, mhiffBuildCalvexLinkQualityCommand,
     mhiffCheckCalvexLinkQualityCommand},
    {ChanSwitchCommand, R0, kCalvexChanSwitchLength, mhiffBuildCalvexChanSwitchCommand, nullptr},
    {MeasureCommand, R0, kTolvarMeasureLength, mhiffBuildTolvarMeasureCommand, nullptr},
    {HOST_CMD_POWER_VECTOR, R0, kTolvarPowerVectorLength, nullptr, nullptr},
    {ScanReqCommand, R0, kTolvarScanLength, mhiffBuildCalvexScanReqCommand, nullptr},
    {HOST_CMD_RESERVED_137, R0, kReserved137Length, nullptr, nullptr},
    {HOST_CMD_RESERVED_138, R0, kReserved138Length, nullptr, nullptr},
    {HOST_NTF_PNC, R1, kPncLength, nullptr, nullptr},
    {BeaconNotification, R1, kCalvexBeaconNtfLength, mhiffBuildCalvexBeaconNotification, nullptr},
    {TxBeaconCommand, R0, kTolvarTxBeaconLength, mhiffBuildCalvexTxBeaconCommand, mhiffCheckCalvexTxBeaconCommand},
    {StatisticsNotification, R1, kTolvarStatisticsLength, mhiffParseTolvarStatisticsNotification, nullptr},
    {HOST_CMD_PAN_RXON, R0, kCalvexRxOnLength, mhiffBuildCalvexRxOnCommand, mhiffCheckCalvexRxOnCommand},
    {HOST_CMD_PAN_RXON_ASSOC, R0, kCalvexRxOnAssocLength, mhiffBuildCalvexRxOnAssocCommand, nullptr},
    {HOST_NTF_BF, R1, 0, nullptr, nullptr},
    {RxPhyNotification, R1, kRxNotificationLength, mhiffBuildCalvexRxPhyNotification, nullptr},
    {HOST_NTF_RX_MPDU, R1, 0, nullptr, nullptr},
    {RxFrameNotification, R1, kRxNotificationLength, mhiffBuildCalvexRxFrameNotification, nullptr},
};
static_assert(sizeof(kCalvexCommands) / sizeof(kCalvexCommands[0]) == 22);

// Card ordinal values, written in this order.
constexpr MhiffCardOrdinal kBriselOrdinals[] = {
    {MIB_MAC_TYPE, 0},
    {MIB_PHY_TYPE, 0},
    {MIB_BA_SESSION_LIMIT, 3},
    {MIB_BEACON_TIME_LOW_MASK, 0xFFFFFF},
    {MIB_BEACON_TIME_HIGH_MASK, 0xFF000000},
    {MIB_BEACON_TIME_SHIFT, 24},
    {MIB_MEASURE_CHANNEL_LOAD_UNIT, 44},
    {MIB_MEASURE_CCA_UNIT, 40},
    {MIB_MEASURE_NOISE_UNIT, 0},
    {MIB_STATION_SLOTS, 25},
    {MIB_CHANNEL_TABLE_VARIANT, 47},
    {MIB_BEACON_TIMER_UNIT, 1024},
    {MIB_SUSPEND_TIME_MASK, 0xFF0FFFFF},
    {MIB_MEASURE_CMD_FLAGS, 0},
    {MIB_MEASURE_CMD_MODE, 1},
    {MIB_COMMAND_QUEUE, 4},
    {MIB_FAT_IN_24_ALLOWED, 0},
    {MIB_SCAN_RX_CHAINS, 2},
    {MIB_SCAN_TX_CHAINS, 1},
    {MIB_ADVANCED_RX_CHAINS, 3},
    {MIB_ADVANCED_TX_CHAINS, 1},
    {MIB_SNIFFER_FRAME_TAG, 0xC001},
    {MIB_SNIFFER_PHY_TAG, 0xC002},
    {MIB_SNIFFER_MPDU_TAG, 0xC003},
    {MIB_LED_BLINK_BASE, 64},
    {MIB_VALID_ANTENNAS, 0x03030303},
};
// Brisel lists no temperature or CT kill threshold, hence 26 values against Tolvar's 28. Its
// beacon time values must agree with each other: 0xFFFFFF covers the low 24 bits, 0xFF000000 the
// other 8, and the shift is 24.
static_assert(sizeof(kBriselOrdinals) / sizeof(kBriselOrdinals[0]) == 26);

// The beacon time splits at bit 22 here: 0x3FFFFF is the low 22 bits and 0xFFC00000 the upper 10,
// so the two masks and the shift have to change together.
constexpr MhiffCardOrdinal kTolvarOrdinals[] = {
    {MIB_MAC_TYPE, 1},
    {MIB_PHY_TYPE, 1},
    {MIB_BA_SESSION_LIMIT, 16},
    {MIB_BEACON_TIME_LOW_MASK, 0x3FFFFF},
    {MIB_BEACON_TIME_HIGH_MASK, 0xFFC00000},
    {MIB_BEACON_TIME_SHIFT, 22},
    {MIB_MEASURE_CHANNEL_LOAD_UNIT, 1},
    {MIB_MEASURE_CCA_UNIT, 1},
    {MIB_MEASURE_NOISE_UNIT, 1},
    {MIB_STATION_SLOTS, 32},
    {MIB_CHANNEL_TABLE_VARIANT, 0},
    {MIB_BEACON_TIMER_UNIT, 4096},
    {MIB_SUSPEND_TIME_MASK, 0xFFFFFFFF},
    {MIB_MEASURE_CMD_FLAGS, 32},
    {MIB_MEASURE_CMD_MODE, 0},
    {MIB_COMMAND_QUEUE, 4},
    {MIB_FAT_IN_24_ALLOWED, 0},
    {MIB_SCAN_RX_CHAINS, 3},
    {MIB_SCAN_TX_CHAINS, 2},
    {MIB_ADVANCED_RX_CHAINS, 7},
    {MIB_ADVANCED_TX_CHAINS, 3},
    {MIB_TEMPERATURE_CALIB_THRESHOLD, 383},
    {MIB_CT_KILL_THRESHOLD, 0},
    {MIB_SNIFFER_FRAME_TAG, 0xC001},
    {MIB_SNIFFER_PHY_TAG, 0xC002},
    {MIB_SNIFFER_MPDU_TAG, 0xC003},
    {MIB_LED_BLINK_BASE, 61},
    {MIB_VALID_ANTENNAS, 0x07030703},
};
static_assert(sizeof(kTolvarOrdinals) / sizeof(kTolvarOrdinals[0]) == 28);

// The Calvex variants differ only in the chain counts and a few thresholds.
struct CalvexVariant {
  // Supplies both MIB_MAC_TYPE and MIB_PHY_TYPE, and matches the second value of the card's row in
  // kCards.
  ULONG macType;
  // The advanced values are chain masks and the scan values are the number of bits set in them. In
  // kCalvexB mask 7 goes with 3, and in kCalvexA transmit mask 2 goes with 1.
  ULONG scanRx, scanTx, advancedRx, advancedTx;
  ULONG temperatureThreshold, ctKillThreshold;
  // The three sniffer tags are this base plus 1, 2 and 3, so 0xC010 gives 0xC011 to 0xC013.
  ULONG snifferBase;
  // Both 16-bit halves are equal, with the receive mask in the high byte and the transmit mask in
  // the low byte. They repeat advancedRx and advancedTx, so the fields must be edited together.
  ULONG validAntennas;
};

// Expands to a braced list, so each array takes its size from the list and its values from a
// constexpr variant at compile time. Unlike the Tolvar table it has no MIB_MEASURE_CMD_FLAGS or
// MIB_MEASURE_CMD_MODE, which makes 26 entries with both thresholds included.
#define CALVEX_ORDINALS(v)                                                                             \
  {                                                                                                    \
    {MIB_MAC_TYPE, v.macType}, {MIB_PHY_TYPE, v.macType}, {MIB_BA_SESSION_LIMIT, 16},                  \
        {MIB_BEACON_TIME_LOW_MASK, 0x3FFFFF}, {MIB_BEACON_TIME_HIGH_MASK, 0xFFC00000},                 \
        {MIB_BEACON_TIME_SHIFT, 22}, {MIB_MEASURE_CHANNEL_LOAD_UNIT, 1}, {MIB_MEASURE_CCA_UNIT, 1},    \
        {MIB_MEASURE_NOISE_UNIT, 1}, {MIB_STATION_SLOTS, 16}, {MIB_CHANNEL_TABLE_VARIANT, 0},          \
        {MIB_BEACON_TIMER_UNIT, 4096}, {MIB_SUSPEND_TIME_MASK, 0xFFFFFFFF}, {MIB_COMMAND_QUEUE, 9},    \
        {MIB_FAT_IN_24_ALLOWED, 1}, {MIB_SCAN_RX_CHAINS, v.scanRx}, {MIB_SCAN_TX_CHAINS, v.scanTx},   \
        {MIB_ADVANCED_RX_CHAINS, v.advancedRx}, {MIB_ADVANCED_TX_CHAINS, v.advancedTx},                \
        {MIB_TEMPERATURE_CALIB_THRESHOLD, v.temperatureThreshold},                                     \
        {MIB_CT_KILL_THRESHOLD, v.ctKillThreshold}, {MIB_SNIFFER_FRAME_TAG, v.snifferBase + 1},        \
        {MIB_SNIFFER_PHY_TAG, v.snifferBase + 2}, {MIB_SNIFFER_MPDU_TAG, v.snifferBase + 3},           \
        {MIB_LED_BLINK_BASE, 51}, {MIB_VALID_ANTENNAS, v.validAntennas},                               \
  }

// 0x0302 in each half of the antenna word means receive mask 3 and transmit mask 2, the same 3 and
// 2 given as advanced chains.
constexpr CalvexVariant kCalvexA = {2, 2, 1, 3, 2, 110, 400, 0xC010, 0x03020302};
constexpr CalvexVariant kCalvexB = {2, 3, 3, 7, 7, 110, 400, 0xC010, 0x07070707};
constexpr CalvexVariant kCalvexC = {3, 2, 1, 3, 1, 383, 0x80000000, 0xC020, 0x03010301};

constexpr MhiffCardOrdinal kCalvexAOrdinals[] = CALVEX_ORDINALS(kCalvexA);
constexpr MhiffCardOrdinal kCalvexBOrdinals[] = CALVEX_ORDINALS(kCalvexB);
constexpr MhiffCardOrdinal kCalvexCOrdinals[] = CALVEX_ORDINALS(kCalvexC);
// Checking one array is enough, because the three come from the same macro and have the same
// number of entries.
static_assert(sizeof(kCalvexAOrdinals) / sizeof(kCalvexAOrdinals[0]) == 26);
#undef CALVEX_ORDINALS

// Taking the array by reference keeps its bound N. A plain pointer does not compile here, so a
// count cannot be computed from a decayed array.
template <typename T, size_t N>
constexpr ULONG CountOf(const T (&)[N]) {
  return static_cast<ULONG>(N);
}

// Each generation has one row, and the Calvex rows differ in their ordinals while sharing the
// commands. MhiffGeneration::None has no row, which is how an unknown revision ends up without a
// card.
constexpr MhiffCardSpec kCards[] = {
    {MhiffGeneration::Brisel, 0, kBriselCommands, CountOf(kBriselCommands), kBriselOrdinals, CountOf(kBriselOrdinals)},
    {MhiffGeneration::Tolvar, 1, kTolvarCommands, CountOf(kTolvarCommands), kTolvarOrdinals, CountOf(kTolvarOrdinals)},
    {MhiffGeneration::CalvexA, 2, kCalvexCommands, CountOf(kCalvexCommands), kCalvexAOrdinals,
     CountOf(kCalvexAOrdinals)},
    {MhiffGeneration::CalvexB, 2, kCalvexCommands, CountOf(kCalvexCommands), kCalvexBOrdinals,
     CountOf(kCalvexBOrdinals)},
    {MhiffGeneration::CalvexC, 3, kCalvexCommands, CountOf(kCalvexCommands), kCalvexCOrdinals,
     CountOf(kCalvexCOrdinals)},
};

}  // namespace

// The mask 0xF6 drops bits 0 and 3 and everything above bit 7, so 0xA5 and 0xAC both become 0xA4,
// which is 164, and select CalvexA. A new case label must have those bits clear or it can't be
// reached.
MhiffGeneration mhiffGenerationFromRevision(ULONG revisionCode) {
  switch (revisionCode & 0xF6) {
    case 2:
      return MhiffGeneration::Brisel;
    case 4:
      return MhiffGeneration::Tolvar;
    case 164:
      return MhiffGeneration::CalvexA;
    case 128:
    case 132:
      return MhiffGeneration::CalvexB;
    case 16:
    case 148:
    case 196:
      return MhiffGeneration::CalvexC;
    default:
      return MhiffGeneration::None;
  }
}

// Returns a pointer into the constant table, valid for the life of the driver and not to be freed,
// or null when the generation has no row.
const MhiffCardSpec* mhiffGetCardSpec(MhiffGeneration generation) {
  for (const MhiffCardSpec& card : kCards) {
    if (card.generation == generation) return &card;
  }
  return nullptr;
}

// Id and row must both match: on Tolvar, TxCommand gives the 56-byte entry under R0 and the
// 24-byte one under R1. Null means either an unknown generation or a command the card does not
// list, and the caller can't tell which.
const MhiffSourceEntry* mhiffFindSourceEntry(MhiffGeneration generation, UCHAR commandId, ULONG row) {
  const MhiffCardSpec* card = mhiffGetCardSpec(generation);
  if (card == nullptr) return nullptr;
  for (ULONG i = 0; i < card->commandCount; ++i) {
    if (card->commands[i].commandId == commandId && card->commands[i].row == row) return &card->commands[i];
  }
  return nullptr;
}

// Only the low 16 bits count, with the transmit mask in the low byte and the receive mask in the
// high byte. The class is compared as given, so it must already be in the masked form that
// mhiffGenerationFromRevision switches on, or the class limits are not applied.
bool mhiffIsValidAntennaWord(ULONG revisionClass, ULONG antennaWord) {
  const ULONG w = antennaWord & 0xFFFF;
  const ULONG t = w & 0xFF;
  const ULONG r = w >> 8;
  // Refuses an empty word, antennas beyond the three known bits, and a transmit antenna that is
  // not also a receive antenna. 0x0103 fails because B transmits but does not receive, while
  // 0x0300 passes with no transmitter at all.
  if (w == 0 || (r & ~7u) != 0 || (t & ~7u) != 0 || (t & ~r) != 0) return false;
  constexpr ULONG A = 1, B = 2, C = 4;
  // Class 148 transmits on A only, class 164 on B only; neither receives on C.
  switch (revisionClass) {
    case 148:
      return (t & ~A) == 0 && (r & C) == 0;
    case 164:
      return (t & ~B) == 0 && (r & C) == 0;
    // Class 4 may receive on all three antennas but transmit only on A and B, so 0x0703 passes and
    // 0x0707 does not.
    case 4:
      return (t & ~(A | B)) == 0;
    default:
      return true;
  }
}
