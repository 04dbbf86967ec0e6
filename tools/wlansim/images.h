// The microcode image files --image-dir reads: written by --write-images, checked before a run.
#pragma once

#include <string>

#include "sim/device/family.h"

namespace wlansim {

// Writes the family's image files into `dir` under the names the driver reads; 0, or 1 with
// the failure said.
int WriteImages(sim::device::Family family, const std::string& dir);
// True when `dir` holds every image file the driver reads for the family; else says which
// is missing and how to write them.
bool CheckImages(sim::device::Family family, const std::string& dir);

}  // namespace wlansim
