// The lower MAC's host-command operations on its MIB: the card set-up at construction,
// and translation, checking and the queries at run time (read-only tables, no lock).
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff_card.h"

namespace {

// Fills a MIB with the commands and ordinals of one chip generation, then answers run-time calls
// from those tables. Set-up maps the revision code to a card specification, copies it, sizes the
// station table and narrows the allowed antennas; it has to succeed before commands are
// translated. At run time a command goes first through translation, which uses the entry's builder
// or a plain copy, and then through the entry's checker, which looks at the translated bytes. The
// run-time functions find their entry through one bounds-checked lookup.
constexpr ULONG kDefaultSystemAllowedAntennas = 0x707;

// Copies the command rows and then the ordinals. A failing row does not stop the loop, so a
// failure can leave the tables partly filled.
NDIS_STATUS SetCard(MibHostCmdTable* commandTable, MibOrdinalTable* ordinalTable, MhiffGeneration generation) {
  const MhiffCardSpec* card = mhiffGetCardSpec(generation);
  if (card == nullptr || commandTable == nullptr || ordinalTable == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  ULONG result = 0;
  for (ULONG i = 0; i < card->commandCount; ++i) {
    const MhiffSourceEntry& row = card->commands[i];
    const MhiffCommandEntry entry = {row.fixedLength, row.builder, row.checker};
    // Success is 0, so the OR stays 0 only if no row failed. Several different failures merge into
    // a mixed code, so compare the result with success and do not read it as one particular
    // status.
    result |= static_cast<ULONG>(mibMhiffTblSet(commandTable, row.row, row.commandId, &entry));
  }
  for (ULONG i = 0; i < card->ordinalCount; ++i) {
    result |= static_cast<ULONG>(mibOrdTblSet(ordinalTable, card->ordinals[i].ordinal, card->ordinals[i].value));
  }
  return static_cast<NDIS_STATUS>(result);
}

// Returns null for a missing MIB or table, a row above 1 or an id beyond the table's highest. The
// bounds are tested before the lookup, as the id and row come from the caller.
MhiffCommandEntry* EntryOf(Mib* mib, UCHAR commandId, ULONG row) {
  MibHostCmdTable* table = mib == nullptr ? nullptr : mibGetMhiffTbl(mib);
  if (table == nullptr || row > kMhiffRowReceived || commandId > table->highestCommandId) return nullptr;
  return mibMhiffTblGetEntry(table, commandId, row);
}

}  // namespace

// The five setters fix the generation by name. They fill the tables only: the station count and
// the antenna word are left to the initialisation from the revision code.
NDIS_STATUS mhiffSetBriselCard(MibHostCmdTable* commandTable, MibOrdinalTable* ordinalTable) {
  return SetCard(commandTable, ordinalTable, MhiffGeneration::Brisel);
}
NDIS_STATUS mhiffSetTolvarCard(MibHostCmdTable* commandTable, MibOrdinalTable* ordinalTable) {
  return SetCard(commandTable, ordinalTable, MhiffGeneration::Tolvar);
}
NDIS_STATUS mhiffSetCalvexACard(MibHostCmdTable* commandTable, MibOrdinalTable* ordinalTable) {
  return SetCard(commandTable, ordinalTable, MhiffGeneration::CalvexA);
}
NDIS_STATUS mhiffSetCalvexBCard(MibHostCmdTable* commandTable, MibOrdinalTable* ordinalTable) {
  return SetCard(commandTable, ordinalTable, MhiffGeneration::CalvexB);
}
NDIS_STATUS mhiffSetCalvexCCard(MibHostCmdTable* commandTable, MibOrdinalTable* ordinalTable) {
  return SetCard(commandTable, ordinalTable, MhiffGeneration::CalvexC);
}

NDIS_STATUS mhiffInitializeCardSpecificsForRevision(Mib* mib, ULONG revisionCode) {
  MibOrdinalTable* ordinals = mib == nullptr ? nullptr : mibGetOrdTbl(mib);
  MibHostCmdTable* commands = mib == nullptr ? nullptr : mibGetMhiffTbl(mib);
  if (ordinals == nullptr || commands == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // Drops bits 0 and 3 and everything above the low byte, so 0x1D and 0x14 both give class 0x14.
  // The class serves the antenna check below; the generation is derived from the full code.
  const ULONG revisionClass = revisionCode & 0xF6;
  const MhiffGeneration generation = mhiffGenerationFromRevision(revisionCode);
  // Tested before SetCard, so an unknown revision writes the invalid MAC type and leaves the
  // command table alone.
  if (mhiffGetCardSpec(generation) == nullptr) {
    mibOrdTblSet(ordinals, MIB_MAC_TYPE, kMhiffMacTypeInvalid);
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // Comes before the ordinal reads below, so that they see the values this card's table wrote.
  NDIS_STATUS status = SetCard(commands, ordinals, generation);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }

  // Slot 0 is the access point's, the two slots below the count the broadcast stations'.
  const ULONG slots = mibOrdTblGet(ordinals, MIB_STATION_SLOTS);
  MibStationTable* stations = mibGetStaTbl(mib);
  // Three slots are reserved, and fewer than three would make the unsigned subtraction below wrap
  // to a huge count. With 32 slots, 29 indexes become free.
  if (stations == nullptr || slots < 3) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  status = mibStaTblSetFreeIndexCount(stations, slots - 3);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }

  ULONG allowed = kDefaultSystemAllowedAntennas;
  MibRegIntTable* registry = mibGetRegTbl(mib);
  if (registry != nullptr && mibRegTblGet(registry, kRegRowSystemAllowedAntennas, &allowed) != NDIS_STATUS_SUCCESS) {
    // Sets the default again, so the result does not depend on what a failed read left in the
    // variable.
    allowed = kDefaultSystemAllowedAntennas;
  }
  // The registry can only take antennas away: a bit survives if both the setting and the card have
  // it. Only the low 16 bits of each take part.
  const ULONG word = (allowed & 0xFFFF) & (mibOrdTblGet(ordinals, MIB_VALID_ANTENNAS) & 0xFFFF);
  if (!mhiffIsValidAntennaWord(revisionClass, word)) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // Multiplying by 65537 (0x10001) repeats the 16-bit word in both halves: 0x0303 becomes
  // 0x03030303. The word is at most 0xFFFF, so the product cannot overflow.
  return mibOrdTblSet(ordinals, MIB_VALID_ANTENNAS, word * 65537u);
}

NDIS_STATUS mhiffTranslateCmd(Mib* mib, UCHAR commandId, ULONG row, const void* source, void* destination,
                              ULONG sourceLength) {
  if (mib == nullptr || source == nullptr || destination == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  const MhiffCommandEntry* entry = EntryOf(mib, commandId, row);
  if (entry == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  if (row == kMhiffRowReceived) {
    // Builders take a 16-bit length. Clamping keeps a large payload from wrapping to a small
    // number: 70000 is passed as 65535, where a plain cast would give 4464.
    const USHORT available = sourceLength > 0xFFFF ? 0xFFFF : static_cast<USHORT>(sourceLength);
    if (entry->builder != nullptr) return entry->builder(source, destination, available);
    // A plain copy reads the full fixed length, so a shorter payload is refused before anything is
    // written.
    if (sourceLength < entry->fixedLength) {
      BREADCRUMB();
      return NDIS_STATUS_INVALID_LENGTH;
    }
  } else if (entry->builder != nullptr) {
    // Row 0 hands over the table's fixed length, so a builder's length trace here means that the
    // table and the wire structure disagree.
    return entry->builder(source, destination, entry->fixedLength);
  }
  // Reached by both rows when there is no builder. For row 0 the source length is not checked, so
  // the caller's record must hold the fixed length.
  memcpy(destination, source, entry->fixedLength);
  return NDIS_STATUS_SUCCESS;
}

// Run it after mhiffTranslateCmd and on its output, because the checkers read fields at wire
// offsets. The unnamed parameter is ignored.
NDIS_STATUS mhiffCheckCommand(Mib* mib, UCHAR commandId, void* translatedCommand, void* checkArgument, void*,
                              ULONG* sendFlag) {
  if (mib == nullptr || translatedCommand == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  const MhiffCommandEntry* entry = EntryOf(mib, commandId, kMhiffRowCommand);
  if (entry == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  if (entry->checker == nullptr) return NDIS_STATUS_SUCCESS;
  return entry->checker(translatedCommand, checkArgument, sendFlag);
}

NDIS_STATUS mhiffGetMacType(Mib* mib, ULONG* macType) {
  if (macType == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  MibOrdinalTable* ordinals = mib == nullptr ? nullptr : mibGetOrdTbl(mib);
  if (ordinals == nullptr || mibOrdTblGet(ordinals, MIB_MAC_TYPE, macType) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    *macType = kMhiffMacTypeInvalid;
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mhiffGetCmdLen(Mib* mib, UCHAR commandId, ULONG row, USHORT* length) {
  if (length == nullptr) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  const MhiffCommandEntry* entry = EntryOf(mib, commandId, row);
  if (entry == nullptr) {
    *length = 0;
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  *length = entry->fixedLength;
  return NDIS_STATUS_SUCCESS;
}

USHORT mhiffGetFrameDataOffset(Mib* mib, const void* payload) {
  // The status of the call below can be ignored: on failure the type is the invalid one, which the
  // range test catches.
  ULONG macType = kMhiffMacTypeInvalid;
  mhiffGetMacType(mib, &macType);
  if (payload == nullptr || macType == 0 || macType >= kMhiffMacTypeInvalid) {
    BREADCRUMB();
    return 0;
  }
  // A PHY length of 20 gives 60 + 20 = 80. The payload must hold at least two bytes, since byte 1
  // is read without a length check.
  return static_cast<USHORT>(kRxHeaderLength + static_cast<const UCHAR*>(payload)[1]);
}
