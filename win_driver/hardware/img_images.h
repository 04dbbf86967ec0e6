// Microcode images: up to four images per chip generation (instruction and data
// section), a bootstrap on Brisel and Tolvar, embedded in the driver or read from files
// ("ExternalImage"); the DMA buffers a load copies them into and the section-copy
// programming of each register layout.
#pragma once

#include "win_driver/hardware/hw_common.h"
#include "win_driver/hardware/os_shared_memory.h"

constexpr ULONG kImageCount = 4;
constexpr ULONG kImageInstructionBuffer = 0x20000;
constexpr ULONG kImageDataBuffer = 0xC000;
constexpr ULONG kImageBootstrapLimit = 1024;
constexpr ULONG kDeviceDataMemory = 0x800000;

struct ImageDescriptor {
  const UCHAR* instruction;
  ULONG instructionSize;
  const UCHAR* data;
  ULONG dataSize;
};

struct ImageModule {
  ImageDescriptor descriptors[kImageCount];
  SharedMemoryBlock instructionBuffer;
  SharedMemoryBlock dataBuffer;
  ULONG currentInstructionSize;
  ULONG currentDataSize;
  const UCHAR* bootstrap;
  ULONG bootstrapSize;
  NalObject* nal;
  ULONG hardwareFlags;
};

// Size limits of a generation's sections (the same for embedded and file images).
ULONG imgInstructionLimit(ULONG hardwareFlags);
ULONG imgDataLimit(ULONG hardwareFlags);

NTSTATUS imgAlloc(ImageModule** out, NDIS_HANDLE adapter);
NTSTATUS imgFree(ImageModule* module, NDIS_HANDLE adapter);
NTSTATUS imgInit(ImageModule* module, NalObject* nal, ULONG hardwareFlags);
NTSTATUS imgSetCurrentDesc(ImageModule* module, ULONG index);
NTSTATUS imgLoadBsmSec(ImageModule* module);
NTSTATUS imgLoadSxlMemSec(ImageModule* module, ULONG section, ULONG wait);
NTSTATUS imgLoadTlzMemSec(ImageModule* module, ULONG section, ULONG wait);
NTSTATUS imgValidateMemSec(ImageModule* module);

// The embedded images of the generations (img_embedded.cpp): a table of four
// (instruction, data) pointer pairs and one of four (instruction, data) size pairs per
// generation, and the bootstraps of Brisel and Tolvar.
struct ImgEmbeddedTables {
  const UCHAR* const (*sections)[2];
  const ULONG (*sizes)[2];
};
// Variant C (flag 0x10), Calvex (0x80), Tolvar (0x04), Brisel, tested in that order.
ImgEmbeddedTables imgEmbeddedTables(ULONG hardwareFlags);
const UCHAR* imgEmbeddedBootstrap(ULONG hardwareFlags, ULONG* size);
