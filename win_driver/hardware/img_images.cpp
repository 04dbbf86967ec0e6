/*
 * Carries microcode from the driver or from files into device memory. imgInit fills the
 * descriptors, imgSetCurrentDesc copies one image into the DMA buffers and records its sizes, and
 * the section copies and the compare then work from those buffers and sizes. So imgAlloc, imgInit
 * and imgSetCurrentDesc must come before a section copy, and imgValidateMemSec is meaningful only
 * after both copies have ended. The flags stored by imgInit choose limits, register use and who
 * owns the image memory.
 */
#include "win_driver/hardware/img_images.h"

#include "platform/ndis/ndis_file.h"
#include "win_driver/hardware/hw_internal.h"
#include "win_driver/hardware/nal.h"

namespace {

// Largest piece per descriptor entry; Brisel's instruction limit of 0x14000 (81920) bytes splits
// into 65520 + 16400, two of the four entries.
constexpr ULONG kBriselChunk = 65520;
constexpr ULONG kRegBriselLoadConfig = 0xDC0;
constexpr ULONG kRegBriselLoadSetup = 0xDC4;
constexpr ULONG kRegBriselLoadSetup2 = 0xDC8;
constexpr ULONG kRegBriselStatus = 0xE90;
constexpr ULONG kRegLoadConfig = 0x1E20;
constexpr ULONG kRegLoadSourceLow = 0x1948;
constexpr ULONG kRegLoadSourceLength = 0x194C;
constexpr ULONG kRegLoadDestination = 0x19C8;
constexpr ULONG kRegLoadSetup = 0x1E28;
constexpr ULONG kRegLoadStatus = 0x1EB0;
constexpr ULONG kCopyWaitUs = 10000;

struct FileNames {
  const WCHAR* instruction;
  const WCHAR* data;
};
// Indexed by image number; unlike the embedded tables it also names files for image 1, so
// ExternalImage needs those two present on every generation.
constexpr FileNames kFileNames[kImageCount] = {
    {u"mu_d0_inst.bin", u"mu_d0_data.bin"},
    {u"mu_d0r_inst.bin", u"mu_d0r_data.bin"},
    {u"mu_d0t_inst.bin", u"mu_d0t_data.bin"},
    {u"mu_d3_inst.bin", u"mu_d3_data.bin"},
};
constexpr const WCHAR* kBootFileName = u"mu_d0_boot.bin";

bool Brisel(ULONG flags) { return (flags & kHwFlagLayout2) == 0; }

// NDIS string lengths count bytes: a 14-character name gives Length 28 and MaximumLength 30 with
// the terminator. The result borrows the literal, so it must not be written through.
NDIS_STRING MakeName(const WCHAR* text) {
  USHORT n = 0;
  while (text[n]) n++;
  NDIS_STRING s;
  s.Length = static_cast<USHORT>(n * 2);
  s.MaximumLength = static_cast<USHORT>(n * 2 + 2);
  s.Buffer = const_cast<WCHAR*>(text);
  return s;
}

// Reads one file into pool memory; `noMemory` is the result when that allocation fails.
// The file is closed (and unmapped) on every path after it was opened.
NTSTATUS ReadImageFile(const WCHAR* name, ULONG limit, NTSTATUS noMemory, const UCHAR** out, ULONG* size) {
  NDIS_STRING file = MakeName(name);
  NDIS_STATUS status;
  NDIS_HANDLE handle = nullptr;
  UINT length = 0;
  LARGE_INTEGER highest;
  highest.QuadPart = -1;
  NdisOpenFile(&status, &handle, &length, &file, highest);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  PVOID mapped = nullptr;
  NdisMapFile(&status, &mapped, handle);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    NdisCloseFile(handle);
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS result = STATUS_SUCCESS;
  if (length > limit) {
    BREADCRUMB();
    result = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    // An empty file still gets one byte, so its pointer is non-null and its size 0. `out` and
    // `size` are written only on success, which leaves a failed descriptor null for imgFree.
    auto* copy = static_cast<UCHAR*>(OsAllocateMemory(length ? length : 1));
    if (!copy) {
      BREADCRUMB();
      result = noMemory;
    } else {
      RtlCopyMemory(copy, mapped, length);
      *out = copy;
      *size = length;
    }
  }
  NdisUnmapFile(handle);
  NdisCloseFile(handle);
  return result;
}

// Polls the completion bits every 10 us for up to 10 ms; a time-out is not reported.
void WaitCopy(NalObject* nal, ULONG reg, ULONG bits) { nalWaitRegBitsMacAccess(nal, reg, bits, bits, kCopyWaitUs); }

struct SectionSource {
  ULONGLONG source;
  ULONG length;
  ULONG destination;
  ULONG capacity;
};

// Describes the current image's section for a copy: instructions go to device address 0, data to
// kDeviceDataMemory. The length is the one imgSetCurrentDesc recorded, checked before anything is
// written to the device.
NTSTATUS PickSection(ImageModule* m, ULONG section, SectionSource* s) {
  if (section == 0) {
    *s = {m->instructionBuffer.aligned.physicalAddress, m->currentInstructionSize, 0,
          imgInstructionLimit(m->hardwareFlags)};
  } else if (section == 1) {
    *s = {m->dataBuffer.aligned.physicalAddress, m->currentDataSize, kDeviceDataMemory, imgDataLimit(m->hardwareFlags)};
  } else {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  if (s->length > s->capacity) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // With this debug flag the whole capacity is filled first, so device memory the copy does not
  // reach keeps a known pattern.
  if (DbgFlags & 0x2) nalIndirectFillBuffer(m->nal, s->destination, s->capacity, 0xDEADDEAD);
  return STATUS_SUCCESS;
}

// Writes the start address once and relies on the data register moving on a word with each read.
// Only whole words are compared: 10 bytes check the first 8, and size 0 passes.
bool CompareWords(NalObject* nal, ULONG address, const UCHAR* expected, ULONG size) {
  nalDirectWriteReg(nal, hwreg::kIndReadAddr, address);
  for (ULONG at = 0; at + 4 <= size; at += 4) {
    const ULONG want = expected[at] | (expected[at + 1] << 8) | (expected[at + 2] << 16) |
                       (static_cast<ULONG>(expected[at + 3]) << 24);
    if (nalDirectReadReg(nal, hwreg::kIndReadData) != want) return false;
  }
  return true;
}

}  // namespace

// kHwFlagNewest goes first because its generations also carry kHwFlagLayout2. The largest results,
// 0x20000 here and 0xC000 for data, equal the DMA buffer sizes, so a section within its limit also
// fits its buffer.
ULONG imgInstructionLimit(ULONG flags) {
  return (flags & kHwFlagNewest) ? 0x20000 : (flags & kHwFlagLayout2) ? 0x18000 : 0x14000;
}
ULONG imgDataLimit(ULONG flags) { return (flags & kHwFlagNewest) ? 0xC000 : (flags & kHwFlagLayout2) ? 0xA000 : 0x8000; }

NTSTATUS imgAlloc(ImageModule** out, NDIS_HANDLE adapter) {
  if (!out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* m = static_cast<ImageModule*>(OsAllocateZeroedMemory(sizeof(ImageModule)));
  *out = m;  // a partly built module is freed by imgFree on the Alon's free path
  if (!m) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  OsAllocateSharedMemory(adapter, kImageInstructionBuffer, 4096, FALSE, &m->instructionBuffer);
  if (!m->instructionBuffer.virtualAddress) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  OsAllocateSharedMemory(adapter, kImageDataBuffer, 4096, FALSE, &m->dataBuffer);
  if (!m->dataBuffer.virtualAddress) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS imgFree(ImageModule* m, NDIS_HANDLE adapter) {
  if (!m) return STATUS_SUCCESS;
  // Only file images are pool copies; embedded ones point into constant tables and must not be
  // freed. Before imgInit the flags are 0, so this is skipped.
  if (m->hardwareFlags & kHwFlagExternalImage) {
    for (ULONG i = 0; i < kImageCount; i++) {
      if (m->descriptors[i].instruction) OsFreeMemory(const_cast<UCHAR*>(m->descriptors[i].instruction));
      if (m->descriptors[i].data) OsFreeMemory(const_cast<UCHAR*>(m->descriptors[i].data));
    }
    if (m->bootstrap) OsFreeMemory(const_cast<UCHAR*>(m->bootstrap));
  }
  OsFreeSharedMemory(adapter, &m->instructionBuffer);
  OsFreeSharedMemory(adapter, &m->dataBuffer);
  OsFreeMemory(m);
  return STATUS_SUCCESS;
}

NTSTATUS prvImgMapDescInt(ImageModule* m, ULONG index) {
  const ImgEmbeddedTables t = imgEmbeddedTables(m->hardwareFlags);
  const ULONG isize = t.sizes[index][0], dsize = t.sizes[index][1];
  if (isize > imgInstructionLimit(m->hardwareFlags) || dsize > imgDataLimit(m->hardwareFlags)) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m->descriptors[index] = {t.sections[index][0], isize, t.sections[index][1], dsize};
  return STATUS_SUCCESS;
}

// If the data file fails, the instruction copy stays in the descriptor and imgFree releases it.
NTSTATUS prvImgMapDescExt(ImageModule* m, ULONG index) {
  ImageDescriptor& d = m->descriptors[index];
  NTSTATUS s = ReadImageFile(kFileNames[index].instruction, imgInstructionLimit(m->hardwareFlags), STATUS_UNSUCCESSFUL,
                             &d.instruction, &d.instructionSize);
  if (s != STATUS_SUCCESS) return s;
  return ReadImageFile(kFileNames[index].data, imgDataLimit(m->hardwareFlags), STATUS_UNSUCCESSFUL, &d.data,
                       &d.dataSize);
}

NTSTATUS prvImgMapBootDescExt(ImageModule* m) {
  return ReadImageFile(kBootFileName, kImageBootstrapLimit, STATUS_INSUFFICIENT_RESOURCES, &m->bootstrap,
                       &m->bootstrapSize);
}

NTSTATUS imgInit(ImageModule* m, NalObject* nal, ULONG flags) {
  if (!m) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  m->nal = nal;
  // Stored before any file is read, because the mapping helpers take their limits from it and
  // imgFree needs it to release files read before a failure.
  m->hardwareFlags = flags;
  const bool external = (flags & kHwFlagExternalImage) != 0;
  for (ULONG i = 0; i < kImageCount; i++) {
    // Image 2 is mapped only for generation 0x02, and image 1 only from files; skipped descriptors
    // keep the zeros of imgAlloc.
    if (i == 2 && HwGeneration(flags) != 0x02) continue;
    NTSTATUS s = STATUS_SUCCESS;
    if (external)
      s = prvImgMapDescExt(m, i);
    else if (i != 1)
      s = prvImgMapDescInt(m, i);
    if (s != STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  const ULONG generation = HwGeneration(flags);
  if (generation == 0x02 || generation == 0x04) {
    if (external) {
      if (prvImgMapBootDescExt(m) != STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
    } else {
      m->bootstrap = imgEmbeddedBootstrap(flags, &m->bootstrapSize);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS imgSetCurrentDesc(ImageModule* m, ULONG index) {
  if (!m) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (index >= kImageCount) {
    BREADCRUMB();
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  const ImageDescriptor& d = m->descriptors[index];
  if (d.instruction && d.instructionSize <= kImageInstructionBuffer)
    RtlCopyMemory(m->instructionBuffer.aligned.virtualAddress, d.instruction, d.instructionSize);
  // Set even when the copy is skipped: a missing image gives size 0, so a later section copy has
  // length 0 instead of the previous image's.
  m->currentInstructionSize = d.instructionSize;
  if (d.data && d.dataSize <= kImageDataBuffer) RtlCopyMemory(m->dataBuffer.aligned.virtualAddress, d.data, d.dataSize);
  m->currentDataSize = d.dataSize;
  if (m->hardwareFlags & kHwFlagNewest) return STATUS_SUCCESS;
  // Brisel takes the byte address, the second layout the address in 16-byte units: 0x12345000 is
  // written as 0x1234500, and an address of up to 36 bits fits the register.
  const ULONG shift = Brisel(m->hardwareFlags) ? 0 : 4;
  nalPrphWriteReg(m->nal, 0x3490, kPrphWidth4, static_cast<ULONG>(m->instructionBuffer.aligned.physicalAddress >> shift));
  nalPrphWriteReg(m->nal, 0x3498, kPrphWidth4, static_cast<ULONG>(m->dataBuffer.aligned.physicalAddress >> shift));
  nalPrphWriteReg(m->nal, 0x3494, kPrphWidth4, m->currentInstructionSize);
  nalPrphWriteReg(m->nal, 0x349C, kPrphWidth4, m->currentDataSize);
  return STATUS_SUCCESS;
}

NTSTATUS imgLoadBsmSec(ImageModule* m) {
  if (!m) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const ULONG size = m->bootstrap ? m->bootstrapSize : 0;
  for (ULONG at = 0; at < size; at += 4) {
    ULONG word = 0;
    // Pads a short last word with zeros: 6 bytes give a second word holding bytes 4 and 5 only.
    for (ULONG b = 0; b < 4 && at + b < size; b++) word |= static_cast<ULONG>(m->bootstrap[at + b]) << (8 * b);
    nalPrphWriteReg(m->nal, 0x3800 + at, kPrphWidth4, word);
  }
  nalPrphWriteReg(m->nal, 0x3404, kPrphWidth4, 0);
  nalPrphWriteReg(m->nal, 0x3408, kPrphWidth4, 0);
  // The length is in words: Brisel's 900 bytes give 225. The 0x3400 write follows only when the
  // image and these values are in place.
  nalPrphWriteReg(m->nal, 0x340C, kPrphWidth4, size / 4);
  nalPrphWriteReg(m->nal, 0x3400, kPrphWidth4, 0x40000000);
  return STATUS_SUCCESS;
}

NTSTATUS imgLoadSxlMemSec(ImageModule* m, ULONG section, ULONG wait) {
  if (!m) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  SectionSource s;
  NTSTATUS st = PickSection(m, section, &s);
  if (st != STATUS_SUCCESS) return st;
  ULONG tfd[16] = {};
  ULONG entries = 0, left = s.length, last = 0;
  ULONGLONG address = s.source;
  while (left > 0 && entries < 4) {
    const ULONG piece = left > kBriselChunk ? kBriselChunk : left;
    tfd[1 + 2 * entries] = static_cast<ULONG>(address);
    tfd[2 + 2 * entries] = piece;
    address += piece;
    left -= piece;
    last = piece;
    entries++;
  }
  // The entry count goes to bits 24 and up, and bits 28-29 get the bytes that round the last piece
  // up to a multiple of 4: 81920 bytes give 0x02000000, while a last piece of 16402 would add 2 <<
  // 28.
  tfd[0] = (entries << 24) | ((static_cast<ULONG>(-static_cast<LONG>(last)) & 3) << 28);
  nalDirectWriteReg(m->nal, kRegBriselLoadConfig, 0);
  nalDirectWriteRegBlock(m->nal, tfd);
  nalDirectWriteReg(m->nal, hwreg::kIndWriteAddr, s.destination);
  nalDirectWriteReg(m->nal, kRegBriselLoadSetup, 0xFFFFF);
  nalDirectWriteReg(m->nal, kRegBriselLoadSetup2, 0x4001);
  // Only the waiting path clears the setup register here; otherwise the call returns with the copy
  // started, and prvIsrLoadDone clears it. Success in either case does not prove that the copy
  // ended.
  if (wait == 1) {
    nalDirectWriteReg(m->nal, kRegBriselLoadConfig, 0x80000001);
    WaitCopy(m->nal, kRegBriselStatus, 0x40400000);
    nalDirectWriteReg(m->nal, kRegBriselLoadSetup, 0);
  } else {
    nalDirectWriteReg(m->nal, kRegBriselLoadConfig, 0x80100001);
  }
  return STATUS_SUCCESS;
}

NTSTATUS imgLoadTlzMemSec(ImageModule* m, ULONG section, ULONG wait) {
  if (!m) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  SectionSource s;
  NTSTATUS st = PickSection(m, section, &s);
  if (st != STATUS_SUCCESS) return st;
  nalDirectWriteReg(m->nal, kRegLoadConfig, 0);
  nalDirectWriteReg(m->nal, kRegLoadDestination, s.destination);
  nalDirectWriteReg(m->nal, kRegLoadSourceLow, static_cast<ULONG>(s.source));
  // Source bits 32-35 share this word with the length, which stays below bit 28 because the limits
  // end at 0x20000: source 0x234567000 with length 0x2000 gives 0x20002000.
  nalDirectWriteReg(m->nal, kRegLoadSourceLength, s.length | (static_cast<ULONG>((s.source >> 32) & 0xF) << 28));
  nalDirectWriteReg(m->nal, kRegLoadSetup, 0x101003);
  if (wait == 1) {
    nalDirectWriteReg(m->nal, kRegLoadConfig, 0x80000000);
    WaitCopy(m->nal, kRegLoadStatus, 0x2000000);
  } else {
    nalDirectWriteReg(m->nal, kRegLoadConfig, 0x80100000);
  }
  return STATUS_SUCCESS;
}

// Compares against the DMA buffers, not the descriptors, so imgSetCurrentDesc must not have
// switched images since the copy.
NTSTATUS imgValidateMemSec(ImageModule* m) {
  if (!m) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!CompareWords(m->nal, 0, static_cast<const UCHAR*>(m->instructionBuffer.aligned.virtualAddress),
                    m->currentInstructionSize)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!CompareWords(m->nal, kDeviceDataMemory, static_cast<const UCHAR*>(m->dataBuffer.aligned.virtualAddress),
                    m->currentDataSize)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}
