// Host-command translation of the chip generations: the per-generation builders (generic
// record -> wire form), converters (received wire form -> generic record), checkers
// (validation before a command is sent), the static command and card tables, and the
// operations the lower MAC uses on its MIB's host-command table.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/mib.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/mhiff_ordinals.h"

// MhiffBuilder: builder(source, destination, length). Row 0: source is the generic record, destination
// the zero-filled wire buffer, length the generation's fixed length. Row 1: source is the
// received payload (behind the 4-byte packet header), destination the generic record, and
// length the number of payload bytes received; a converter refuses a payload that is
// shorter than what it reads.
// MhiffChecker: checker(translated command, check argument, send flag preset to 1). Non-zero refuses;
// zero with the flag cleared suppresses the command; zero with the flag at 1 sends it.

struct MhiffSourceEntry {
  ULONG commandId;  // 0-255
  ULONG row;        // kMhiffRowCommand or kMhiffRowReceived
  USHORT fixedLength;
  MhiffBuilder builder;
  MhiffChecker checker;
};

// Check argument of the transmit and beacon checkers.
struct MhiffTxCheckArgument {
  const void* rxOn;          // the RXON in force (its first 44 bytes are read)
  const UCHAR* frameHeader;  // the 802.11 header of the frame: 24 bytes, 26 for QoS data
};

enum class MhiffGeneration : ULONG { Brisel, Tolvar, CalvexA, CalvexB, CalvexC, None };

constexpr ULONG kMhiffMacTypeInvalid = 4;

struct MhiffCardOrdinal {
  ULONG ordinal;
  ULONG value;
};

struct MhiffCardSpec {
  MhiffGeneration generation;
  ULONG macType;
  const MhiffSourceEntry* commands;
  ULONG commandCount;
  const MhiffCardOrdinal* ordinals;
  ULONG ordinalCount;
};

// Lookups in constant tables: no lock, any IRQL up to DISPATCH_LEVEL.
// Revision class = revision code AND 0xF6.
MhiffGeneration mhiffGenerationFromRevision(ULONG revisionCode);
// The tables of a generation; none for MhiffGeneration::None.
const MhiffCardSpec* mhiffGetCardSpec(MhiffGeneration generation);
// Row of a generation's static table, or none when the generation has no such entry.
const MhiffSourceEntry* mhiffFindSourceEntry(MhiffGeneration generation, UCHAR commandId, ULONG row);

// Whether a 16-bit antenna word (low byte transmit, high byte receive antennas, bits 0-2
// = A, B, C) is valid for a card of this revision class.
bool mhiffIsValidAntennaWord(ULONG revisionClass, ULONG antennaWord);

// Row of `SystemAllowedAntennas` in the lower MAC's registry integer table.
constexpr ULONG kRegRowSystemAllowedAntennas = 93;

// ---- Validation-tool mode ------------------------------------------------------------------
// `QJDModeEnabled` (binding's initialisation registry table, default 0) is a test mode for
// the validation tool: while it is 1 every Calvex link-quality command is sent unchecked.
// The binding sets it once at driver initialisation.
void mhiffSetQJDModeEnabled(ULONG value);
ULONG mhiffGetQJDModeEnabled();

// ---- Builders (row 0) ------------------------------------------------------------------
// The builders, converters and checkers below are pure functions of their buffers: no
// lock, any IRQL up to DISPATCH_LEVEL (any flow that sends a command or takes a
// notification). Each returns 0; 0xE0020001 for a missing buffer;
// NDIS_STATUS_INVALID_LENGTH for a payload shorter than what it reads; a checker
// NDIS_STATUS_FAILURE (or 0xC0010015) for a command its rules refuse.
NDIS_STATUS mhiffBuildBriselRxOnCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildCalvexRxOnCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildBriselRxOnAssocCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildTolvarRxOnAssocCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildCalvexRxOnAssocCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildBriselAddStaCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildTolvarAddStaCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildCalvexAddStaCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildBriselTxCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildTolvarTxCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildCalvexTxCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildTolvarLinkQualityCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildCalvexLinkQualityCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildBriselChanSwitchCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildTolvarChanSwitchCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildCalvexChanSwitchCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildBriselMeasureCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildTolvarMeasureCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildBriselScanReqCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildTolvarScanReqCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildCalvexScanReqCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildBriselTxBeaconCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildTolvarTxBeaconCommand(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildCalvexTxBeaconCommand(const void* source, void* destination, USHORT length);

// Bytes a variable-length command occupies behind its fixed part.
ULONG mhiffTxBeaconAppendedLength(const TxBeaconParams* params);
ULONG mhiffScanReqAppendedLength(const ScanReqParams* params);

// ---- Converters (row 1) ----------------------------------------------------------------
NDIS_STATUS mhiffBuildBriselTxResSpecifics(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildTolvarTxResSpecifics(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildCalvexTxResSpecifics(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildBriselBeaconNotification(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildTolvarBeaconNotification(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildCalvexBeaconNotification(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffParseBriselStatisticsNotification(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffParseTolvarStatisticsNotification(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildTolvarRxPhyNotification(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildCalvexRxPhyNotification(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildTolvarRxFrameNotification(const void* source, void* destination, USHORT length);
NDIS_STATUS mhiffBuildCalvexRxFrameNotification(const void* source, void* destination, USHORT length);

// ---- Checkers --------------------------------------------------------------------------
NDIS_STATUS mhiffCheckBriselRxOnCommand(void* translatedCommand, void* checkArgument, ULONG* sendFlag);
NDIS_STATUS mhiffCheckTolvarRxOnCommand(void* translatedCommand, void* checkArgument, ULONG* sendFlag);
NDIS_STATUS mhiffCheckCalvexRxOnCommand(void* translatedCommand, void* checkArgument, ULONG* sendFlag);
NDIS_STATUS mhiffCheckBriselTxCommand(void* translatedCommand, void* checkArgument, ULONG* sendFlag);
NDIS_STATUS mhiffCheckTolvarTxCommand(void* translatedCommand, void* checkArgument, ULONG* sendFlag);
NDIS_STATUS mhiffCheckCalvexTxCommand(void* translatedCommand, void* checkArgument, ULONG* sendFlag);
NDIS_STATUS mhiffCheckBriselTxBeaconCommand(void* translatedCommand, void* checkArgument, ULONG* sendFlag);
NDIS_STATUS mhiffCheckTolvarTxBeaconCommand(void* translatedCommand, void* checkArgument, ULONG* sendFlag);
NDIS_STATUS mhiffCheckCalvexTxBeaconCommand(void* translatedCommand, void* checkArgument, ULONG* sendFlag);
NDIS_STATUS mhiffCheckCalvexLinkQualityCommand(void* translatedCommand, void* checkArgument, ULONG* sendFlag);
// Stores 1 through its third argument and succeeds; also a cell of the scheduler's state
// tables.
NDIS_STATUS utilSetResultTrue(void* first, void* second, ULONG* result);

// The rules themselves: 0, or 0xC0010015 when any rule is broken.
NDIS_STATUS BRISEL_RXONCommandCheck(const void* rxOn);
NDIS_STATUS TLZ_RXONCommandCheck(const void* rxOn);
NDIS_STATUS CALVEX_RXONCommandCheck(const void* rxOn);
NDIS_STATUS BRISEL_TxCommandCheck(const void* rxOn, const void* txCommand, const UCHAR* frameHeader);
NDIS_STATUS TLZ_TxCommandCheck(const void* rxOn, const void* txCommand, const UCHAR* frameHeader);
NDIS_STATUS CALVEX_TxCommandCheck(const void* rxOn, const void* txCommand, const UCHAR* frameHeader);
NDIS_STATUS CALVEX_LinkQualityCmdCheck(const void* linkQualityCommand);

// Number of spatial streams of an HT MCS (0 for an MCS above 76).
ULONG mhiffNss(ULONG mcs);
