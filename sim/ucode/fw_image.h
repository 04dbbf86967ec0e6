// The synthetic microcode images of the simulated adapter: the layout the model's
// microcode recognises when the driver has loaded it, and a builder for the image files
// that tests and the host tool put in front of the driver ("ExternalImage").
//
// Layout of a section (little-endian): u32 magic 0x43554C57; u8 family code (1 Brisel,
// 2 Tolvar, 3 Calvex A and B, 4 Calvex C); u8 kind (0 instruction, 1 data, 2 bootstrap);
// u8 image index; u8 0; u8 version minor; u8 version major; u16 0; u32 section size in
// bytes (a multiple of 4); filler words; the last word the sum of all words before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/device/family.h"

namespace sim::ucode {

constexpr uint32_t kImageMagic = 0x43554C57;
enum class SectionKind : uint8_t { Instruction = 0, Data = 1, Bootstrap = 2 };

uint8_t FamilyCode(device::Family family);
// The version the family's images carry: {major, minor}.
std::pair<uint8_t, uint8_t> ImageVersion(device::Family family);

// A valid section of `bytes` bytes (rounded up to a multiple of 4, at least 20).
std::vector<uint8_t> BuildSection(device::Family family, SectionKind kind, uint8_t index, uint32_t bytes,
                                  uint8_t major = 0, uint8_t minor = 0);

struct SectionInfo {
  bool valid = false;
  std::string problem;  // why it is not valid
  uint8_t family_code = 0;
  SectionKind kind = SectionKind::Instruction;
  uint8_t index = 0;
  uint8_t major = 0, minor = 0;
  uint32_t size = 0;
};
// Checks a section read from device memory (`read` returns the word at a byte offset).
template <typename Read>
SectionInfo CheckSection(Read read, uint32_t capacity);

// File names of the image files of an index, as the driver asks for them.
std::string InstructionFileName(uint8_t index);
std::string DataFileName(uint8_t index);
inline std::string BootstrapFileName() { return "mu_d0_boot.bin"; }

// Writes the image files the driver reads for a family (indexes 0-3, and the bootstrap
// for Brisel and Tolvar) into `directory`.
bool WriteImageFiles(const std::string& directory, device::Family family, uint32_t instruction_bytes = 16384,
                     uint32_t data_bytes = 4096);

// ---- template implementation ----
template <typename Read>
SectionInfo CheckSection(Read read, uint32_t capacity) {
  SectionInfo info;
  if (read(0) != kImageMagic) {
    info.problem = "no image magic";
    return info;
  }
  const uint32_t w1 = read(4), w2 = read(8);
  info.family_code = static_cast<uint8_t>(w1);
  info.kind = static_cast<SectionKind>((w1 >> 8) & 0xFF);
  info.index = static_cast<uint8_t>(w1 >> 16);
  info.minor = static_cast<uint8_t>(w2);
  info.major = static_cast<uint8_t>(w2 >> 8);
  info.size = read(12);
  if (info.size < 20 || (info.size & 3) || info.size > capacity) {
    info.problem = "bad section size";
    return info;
  }
  uint32_t sum = 0;
  for (uint32_t at = 0; at + 4 < info.size; at += 4) sum += read(at);
  if (sum != read(info.size - 4)) {
    info.problem = "checksum mismatch";
    return info;
  }
  info.valid = true;
  return info;
}

}  // namespace sim::ucode
