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
// Writes length / 2 words (data: little-endian, any alignment) word by word and marks
// the image invalid. Up to dispatch level; busy-waits, takes the register lock per
// register update and the hardware semaphore when needed (always released). Returns 0;
// 0xC0000010 for a stretch beyond the image; 0xC0000001 when the semaphore is not
// granted or the device stays busy before any word or after the last one.
NTSTATUS eepWriteEeprom(EepObject* eep, ULONG wordAddress, ULONG length, const void* data);
NTSTATUS prvEepQueryEepromLow(EepObject* eep, ULONG wordAddress, ULONG length, USHORT* out);
NTSTATUS prvEepAcquireSemaphore(EepObject* eep);
void prvEepReleaseSemaphore(EepObject* eep);
void prvEepTranslateEepromAddress(EepObject* eep, ULONG* address);
void eepReset(EepObject* eep);
void eepSetSemNeeded(EepObject* eep);
