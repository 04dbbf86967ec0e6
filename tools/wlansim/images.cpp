/*
 * Writes a family's microcode image files into a directory, or checks that they are there before a
 * run. Both operations take their names from one list built per family, so what is reported as
 * written and what is looked for cannot drift apart. Failures go to stderr and are returned to the
 * caller.
 */
#include "tools/wlansim/images.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "sim/ucode/fw_image.h"
#include "tools/wlansim/options.h"

namespace wlansim {

namespace {

// The files the driver reads with ExternalImage: images 0, 1 and 3 (and 2 on Brisel), and the
// bootstrap where the family has one.
std::vector<std::string> ImageFiles(sim::device::Family family) {
  // Each image contributes an instruction file and a data file, so Brisel has four pairs and the
  // other families three, before any bootstrap.
  std::vector<std::string> files;
  for (uint8_t i = 0; i < 4; i++) {
    if (i == 2 && !sim::device::IsBrisel(family)) continue;
    files.push_back(sim::ucode::InstructionFileName(i));
    files.push_back(sim::ucode::DataFileName(i));
  }
  if (!sim::device::IsCalvex(family)) files.push_back(sim::ucode::BootstrapFileName());
  return files;
}

}  // namespace

int WriteImages(sim::device::Family family, const std::string& dir) {
  std::error_code error;
  // The error code is not examined: if the directory could not be made, writing the files fails
  // next and is reported there.
  std::filesystem::create_directories(dir, error);
  if (!sim::ucode::WriteImageFiles(dir, family)) {
    std::fprintf(stderr, "wlansim: cannot write the image files into %s\n", dir.c_str());
    return 1;
  }
  std::printf("images     %s: the %s images\n", dir.c_str(), sim::device::FamilyName(family));
  for (const std::string& f : ImageFiles(family)) std::printf("images     %s\n", f.c_str());
  return 0;
}

// Stops at the first missing file, so only one is named per call. Only presence as a regular file
// is tested, not size or contents.
bool CheckImages(sim::device::Family family, const std::string& dir) {
  for (const std::string& f : ImageFiles(family)) {
    const std::filesystem::path path = std::filesystem::path(dir) / f;
    if (!std::filesystem::is_regular_file(path)) {
      std::fprintf(stderr, "wlansim: no image file %s (wlansim --write-images %s --family %s writes them)\n",
                   path.c_str(), dir.c_str(), FamilyOption(family));
      return false;
    }
  }
  return true;
}

}  // namespace wlansim
