// EEPROM access: the image kept in host memory, word reads and writes through register
// 0x02C, the hardware semaphore (0x000 bit 21) and sectioned addresses.
#pragma once

#include "win_driver/hardware/nal.h"

struct EepObject {
  UCHAR imageValid;
  NalObject* nal;
  ULONG imageSize;
  UCHAR* image;
  UCHAR semNeeded;
};

constexpr ULONG kEepSectionedBit = 1u << 20;
constexpr ULONG kEepSectionTable = 200;

NTSTATUS eepAlloc(EepObject** out, ULONG hardwareFlags);
void eepFree(EepObject* eep);
// Word address (translated when sectioned), byte length.
NTSTATUS eepReadEeprom(EepObject* eep, ULONG wordAddress, ULONG length);
// Byte address (translated when sectioned), byte length.
NTSTATUS eepQueryEeprom(EepObject* eep, ULONG byteAddress, ULONG length, PVOID buffer);
// data: length / 2 little-endian words, any alignment.
NTSTATUS eepWriteEeprom(EepObject* eep, ULONG wordAddress, ULONG length, const void* data);
void eepReset(EepObject* eep);
void eepSetSemNeeded(EepObject* eep);
