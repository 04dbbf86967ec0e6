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

// Allocates the EEPROM object with an image buffer sized by the chip generation.
// PASSIVE_LEVEL. 0; 0xC0000001 for an unknown generation; 0xC000009A when an allocation
// fails.
NTSTATUS eepAlloc(EepObject** out, ULONG hardwareFlags);
// Frees the image and the object (none: nothing). PASSIVE_LEVEL.
void eepFree(EepObject* eep);
// The accesses below run from lower-MAC flows and bring-up up to DISPATCH_LEVEL; they
// busy-wait on the device, take the register lock only for single register updates and,
// when asked to (eepSetSemNeeded), the hardware semaphore shared with the management
// engine. Readers of the cached image take no lock.
//
// eepReadEeprom reads the stretch into the cached image unless the image is valid.
// eepQueryEeprom copies from the (read if needed) image. eepWriteEeprom writes words and
// updates the image. Each returns 0; 0xC0000010 for a stretch outside the image;
// 0xC0000001 or 0xC0010008 when the device does not answer (the image is then invalid);
// 0xE0020001 for a missing argument.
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
// Marks the cached image invalid; the next read goes to the device. No lock.
void eepReset(EepObject* eep);
// Makes every later device access take the hardware semaphore first. No lock.
void eepSetSemNeeded(EepObject* eep);
