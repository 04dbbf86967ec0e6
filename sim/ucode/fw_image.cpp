/*
 * Builds synthetic microcode sections and writes them to disk as the image files of a family.
 * BuildSection lays out header, filler and checksum so that CheckSection accepts the result. The
 * output depends only on the arguments, so repeated builds give identical bytes.
 */
#include "sim/ucode/fw_image.h"

#include <cstring>
#include <fstream>
#include <tuple>

namespace sim::ucode {

using device::Family;

uint8_t FamilyCode(Family f) {
  switch (f) {
    case Family::Brisel: return 1;
    case Family::Tolvar: return 2;
    case Family::CalvexA:
    case Family::CalvexB: return 3;
    case Family::CalvexC: return 4;
  }
  return 0;
}

std::pair<uint8_t, uint8_t> ImageVersion(Family f) {
  switch (f) {
    case Family::Brisel: return {0x04, 0x44};
    case Family::Tolvar: return {0x05, 0x21};
    case Family::CalvexA:
    case Family::CalvexB: return {0x08, 0x24};
    case Family::CalvexC: return {0x08, 0x31};
  }
  return {0, 0};
}

std::vector<uint8_t> BuildSection(Family family, SectionKind kind, uint8_t index, uint32_t bytes, uint8_t major,
                                  uint8_t minor) {
  // Rounds up to whole words with room for four header words and the checksum: 21 becomes 24, and
  // 3 becomes 20.
  bytes = std::max<uint32_t>(20, (bytes + 3) & ~3u);
  // Only when both numbers are zero does the family's own version apply; 0 and 5 are kept as
  // given.
  if (!major && !minor) std::tie(major, minor) = ImageVersion(family);
  std::vector<uint32_t> w(bytes / 4, 0);
  w[0] = kImageMagic;
  // A Tolvar data section of index 2 gives 0x00020102.
  w[1] = FamilyCode(family) | (static_cast<uint32_t>(kind) << 8) | (static_cast<uint32_t>(index) << 16);
  w[2] = minor | (static_cast<uint32_t>(major) << 8);
  w[3] = bytes;
  uint32_t x = 0x9E3779B9u ^ (FamilyCode(family) << 16) ^ (static_cast<uint32_t>(kind) << 8) ^ index;
  // Stops short of the last word, which is reserved for the sum. A 20-byte section has no filler.
  for (size_t i = 4; i + 1 < w.size(); i++) {
    x = x * 1664525u + 1013904223u;
    w[i] = x;
  }
  // Wraps modulo 2^32, just as the sum in CheckSection does.
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < w.size(); i++) sum += w[i];
  w.back() = sum;
  std::vector<uint8_t> out(bytes);
  std::memcpy(out.data(), w.data(), bytes);
  return out;
}

std::string InstructionFileName(uint8_t index) {
  static const char* names[] = {"mu_d0_inst.bin", "mu_d0r_inst.bin", "mu_d0t_inst.bin", "mu_d3_inst.bin"};
  // An index above 3 gives an empty name.
  return index < 4 ? names[index] : "";
}
std::string DataFileName(uint8_t index) {
  static const char* names[] = {"mu_d0_data.bin", "mu_d0r_data.bin", "mu_d0t_data.bin", "mu_d3_data.bin"};
  return index < 4 ? names[index] : "";
}

namespace {
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also ends up here as false, since the stream then ignores the write.
  return static_cast<bool>(out);
}
}  // namespace

bool WriteImageFiles(const std::string& directory, Family family, uint32_t instruction_bytes, uint32_t data_bytes) {
  bool ok = true;
  for (uint8_t i = 0; i < 4; i++) {
    // The &= form keeps going after a failure, so the remaining files are still written and the
    // result tells whether all succeeded.
    ok &= WriteFile(directory + "/" + InstructionFileName(i),
                    BuildSection(family, SectionKind::Instruction, i, instruction_bytes));
    ok &= WriteFile(directory + "/" + DataFileName(i), BuildSection(family, SectionKind::Data, i, data_bytes));
  }
  if (!device::IsCalvex(family))
    ok &= WriteFile(directory + "/" + BootstrapFileName(),
                    BuildSection(family, SectionKind::Bootstrap, 0, device::IsBrisel(family) ? 900 : 788));
  return ok;
}

}  // namespace sim::ucode
