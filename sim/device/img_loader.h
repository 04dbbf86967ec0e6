// The simulated adapter's section-copy engine: copies a microcode section from host
// memory (by bus address) into the device's instruction or data memory, sets the
// completion bits the loader polls and, when the copy was started with the completion
// interrupt, raises cause 27.
//
// Register use, as the driver programs it:
// - Brisel: 0xDC0 start (bit 31; bit 20 = interrupt on completion), the source described
//   by a 64-byte descriptor in 0xB60-0xB9C (entry count in bits 24-26 of its first word,
//   entries {u32 address, u32 length} from byte 4), destination in 0x410; completion in
//   0xE90 bits 22 and 30 (0x40400000).
// - Tolvar and Calvex: 0x1E20 start (bit 31; bit 20 = interrupt), source 0x1948 (bits 0-31)
//   and 0x194C (length in bits 0-27, address bits 32-35 in bits 28-31), destination 0x19C8,
//   0x1E28 = 0x101003; completion in 0x1EB0 bit 25.
// The completion register is shared with the transmit DMA engine (dma_tx.h), which asks
// Busy() when it answers a read of it.
// A copy takes `copy_us` plus one microsecond per 64 bytes of virtual time.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/device/sim_adapter.h"

namespace sim::device {

class ImageLoader {
 public:
  struct Copy {
    uint32_t destination = 0;
    uint32_t length = 0;
    bool interrupt = false;
  };

  explicit ImageLoader(SimAdapter& device);
  ~ImageLoader();
  ImageLoader(const ImageLoader&) = delete;
  ImageLoader& operator=(const ImageLoader&) = delete;

  // The accessors take the adapter's lock (the engine's state is guarded by it).
  bool Busy();
  // Every copy the engine made, in order.
  std::vector<Copy> Copies();
  // Copies whose set-up was wrong (bad destination, length, further set-up registers, a
  // source outside host memory); each is also recorded on the device as a breach
  // (kImageCopy; kDma for the source).
  uint64_t violations();
  uint32_t copy_us = 20;

 private:
  void StartLocked(const std::vector<std::pair<uint64_t, uint32_t>>& pieces, uint32_t destination, bool irq);
  void Complete(uint32_t destination, bool irq, const std::vector<uint8_t>& bytes);
  // Counts a wrong set-up and records it on the device (lock held).
  void Breach(SimAdapter::Rule rule, uint64_t where, uint32_t value);

  SimAdapter& dev_;
  bool busy_ = false;
  uint64_t event_ = 0;
  std::vector<Copy> copies_;
  uint64_t violations_ = 0;
};

}  // namespace sim::device
