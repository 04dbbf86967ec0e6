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

// Pure, any IRQL.
// Size limits of a generation's sections (the same for embedded and file images).
ULONG imgInstructionLimit(ULONG hardwareFlags);
ULONG imgDataLimit(ULONG hardwareFlags);

// Allocates the module and its instruction and data DMA buffers. PASSIVE_LEVEL (adapter
// initialisation). 0; 0xC000009A when an allocation fails (a partly built module stays
// in `out` for imgFree); 0xE0020001 without `out`.
NTSTATUS imgAlloc(ImageModule** out, NDIS_HANDLE adapter);
// Frees the images read from files, the DMA buffers and the module. PASSIVE_LEVEL.
// Returns 0.
NTSTATUS imgFree(ImageModule* module, NDIS_HANDLE adapter);
// Maps the generation's images (embedded, or read from files with ExternalImage) and
// its bootstrap. PASSIVE_LEVEL: file reads. 0; 0xC0000001 when an image is missing or too
// large.
NTSTATUS imgInit(ImageModule* module, NalObject* nal, ULONG hardwareFlags);
// The load steps of the NIC bring-up, run by the NIC state handlers with the NIC-state
// lock held, up to DISPATCH_LEVEL; register accesses take the register access locks and
// the waits spin (up to 10 ms a section copy).
// imgSetCurrentDesc copies image `index` into the DMA buffers and programs their
// addresses; imgLoadBsmSec writes the bootstrap; imgLoadSxlMemSec and imgLoadTlzMemSec
// start the copy of one section (first or second register layout) and with `wait` 1
// wait for it; imgValidateMemSec compares device memory with the current image.
// Each returns 0; 0xC0000010 for a bad index or section; 0xC0010015 for a section that
// does not fit; 0xC0000001 when validation finds a difference; 0xE0020001 without a
// module.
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
// Constant tables; any IRQL.
ImgEmbeddedTables imgEmbeddedTables(ULONG hardwareFlags);
const UCHAR* imgEmbeddedBootstrap(ULONG hardwareFlags, ULONG* size);
