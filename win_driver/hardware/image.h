// Microcode images: see img_images.h.
#pragma once

#include "win_driver/hardware/img_images.h"
