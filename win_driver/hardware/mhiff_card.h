// The lower MAC's host-command operations on its MIB's host-command table.
#pragma once

#include "win_driver/framework/mib.h"
#include "win_driver/hardware/mhiff.h"

struct Alon;

// Table setters and initialisation run at PASSIVE_LEVEL while the lower MAC is built,
// before any command is sent; the translation and the queries run on any flow up to
// DISPATCH_LEVEL without a lock (the tables no longer change).
// Table setters: copy the generation's command table with mibMhiffTblSet and write its
// card ordinals; the result is the OR of the per-row statuses.
NDIS_STATUS mhiffSetBriselCard(MibHostCmdTable* commandTable, MibOrdinalTable* ordinalTable);
NDIS_STATUS mhiffSetTolvarCard(MibHostCmdTable* commandTable, MibOrdinalTable* ordinalTable);
NDIS_STATUS mhiffSetCalvexACard(MibHostCmdTable* commandTable, MibOrdinalTable* ordinalTable);
NDIS_STATUS mhiffSetCalvexBCard(MibHostCmdTable* commandTable, MibOrdinalTable* ordinalTable);
NDIS_STATUS mhiffSetCalvexCCard(MibHostCmdTable* commandTable, MibOrdinalTable* ordinalTable);

// Once, while the lower MAC is built, before any host command is sent: chooses the
// generation from the revision code (the first word of the hardware layer's hardware
// information), fills the host-command table and the card ordinals, resizes the station
// table's free indexes and narrows MIB_VALID_ANTENNAS by `SystemAllowedAntennas`.
// An unknown revision class writes MAC type 4 and fails with 0xC0000001.
NDIS_STATUS mhiffInitializeCardSpecificsForRevision(Mib* mib, ULONG revisionCode);
// The same with the revision code of the hardware layer (its AlonMib's first word).
NDIS_STATUS mhiffInitializeCardSpecifics(Mib* mib, Alon* alon);

// Row 0: builds the wire form of a generic command into `destination` (sourceLength is
// not used). Row 1: converts a received payload of `sourceLength` bytes into its generic
// record. An entry without a builder copies its fixed length.
NDIS_STATUS mhiffTranslateCmd(Mib* mib, UCHAR commandId, ULONG row, const void* source, void* destination,
                              ULONG sourceLength);
// Runs the row-0 checker; without one the command passes with the send flag untouched.
NDIS_STATUS mhiffCheckCommand(Mib* mib, UCHAR commandId, void* translatedCommand, void* checkArgument,
                              void* reserved, ULONG* sendFlag);
// Writes MIB_MAC_TYPE, or 4 when the MIB cannot be read.
NDIS_STATUS mhiffGetMacType(Mib* mib, ULONG* macType);
// The entry's fixed length, 0 when there is none. Without a MIB, its table or an entry for
// the id and row: 0 and 0xC0000001.
NDIS_STATUS mhiffGetCmdLen(Mib* mib, UCHAR commandId, ULONG row, USHORT* length);
// Offset of the 802.11 frame inside an RxFrameNotification payload: 60 plus the PHY data
// length at byte 1 (up to 315, hence 16 bits); 0 on Brisel or without a MAC type.
USHORT mhiffGetFrameDataOffset(Mib* mib, const void* payload);
