// A whole simulated adapter: the PCI device with its registers and receive DMA, the
// section-copy and transmit DMA engines, and the microcode.
#pragma once

#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/device/sim_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/rx_model.h"

namespace sim::ucode {

struct SimNic {
  explicit SimNic(device::Family family, uint64_t window_base = 0xF0000000ull)
      : device(family, window_base), loader(device), dma(device, &loader), microcode(device, dma),
        receiver(device, microcode) {}

  device::SimAdapter device;
  device::ImageLoader loader;
  device::TxDma dma;
  Microcode microcode;
  // Hears a medium once attached to one.
  RxModel receiver;
};

}  // namespace sim::ucode
