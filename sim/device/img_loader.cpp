/*
 * Lets a write to one start register copy host memory into the device. The constructor hooks the
 * register the adapter's family uses; a write with bit 31 set makes the handler collect source and
 * destination from other registers, which must be written beforehand, and pass them to
 * StartLocked. That reads the host bytes at once and schedules a device event; Complete then
 * writes them to device memory and raises the cause if asked. The handlers hold this object's
 * address, so it has to outlive register traffic.
 */
#include "sim/device/img_loader.h"

#include <cstring>

#include "platform/sched/sched.h"

namespace sim::device {

namespace {
constexpr uint32_t kDataMemBase = 0x800000;
}

ImageLoader::ImageLoader(SimAdapter& device) : dev_(device) {
  if (IsBrisel(dev_.family())) {
    dev_.SetRegHandler(0xDC0, {nullptr, [this](uint32_t, uint32_t v) {
                                 if (v & 0x80000000u) {
                                   const uint32_t ctl = dev_.Reg(0xB60);
                                   // The count field can say up to 7, but the loop below takes at
                                   // most four entries; entry 3 is read from 0xB7C and 0xB80.
                                   const uint32_t n = (ctl >> 24) & 7;
                                   std::vector<std::pair<uint64_t, uint32_t>> pieces;
                                   for (uint32_t k = 0; k < n && k < 4; k++)
                                     pieces.emplace_back(dev_.Reg(0xB64 + 8 * k), dev_.Reg(0xB68 + 8 * k));
                                   // A wrong set-up register is recorded but does not stop the
                                   // copy, and the else-if reports just the first one found.
                                   if (dev_.Reg(0xDC4) != 0xFFFFF)
                                     Breach(SimAdapter::Rule::kImageCopy, 0xDC4, dev_.Reg(0xDC4));
                                   else if (dev_.Reg(0xDC8) != 0x4001)
                                     Breach(SimAdapter::Rule::kImageCopy, 0xDC8, dev_.Reg(0xDC8));
                                   StartLocked(pieces, dev_.Reg(0x410), (v & 0x00100000u) != 0);
                                 }
                                 return v;
                               }});
  } else {
    dev_.SetRegHandler(0x1E20, {nullptr, [this](uint32_t, uint32_t v) {
                                  if (v & 0x80000000u) {
                                    const uint32_t len_word = dev_.Reg(0x194C);
                                    // The top four bits of the length word extend the address:
                                    // 0x10000400 gives address bit 32 and a length of 0x400.
                                    const uint64_t src = dev_.Reg(0x1948) | (static_cast<uint64_t>(len_word >> 28) << 32);
                                    if (dev_.Reg(0x1E28) != 0x101003)
                                      Breach(SimAdapter::Rule::kImageCopy, 0x1E28, dev_.Reg(0x1E28));
                                    StartLocked({{src, len_word & 0x0FFFFFFFu}}, dev_.Reg(0x19C8), (v & 0x00100000u) != 0);
                                  }
                                  return v;
                                }});
  }
}

void ImageLoader::Breach(SimAdapter::Rule rule, uint64_t where, uint32_t value) {
  violations_++;
  dev_.RecordBreachLocked(rule, where, value);
}

ImageLoader::~ImageLoader() {
  if (event_) sched::CancelDeviceEvent(event_);
}

// Runs inside a register handler (the model's lock held): reads host memory now, writes
// device memory when the copy completes.
void ImageLoader::StartLocked(const std::vector<std::pair<uint64_t, uint32_t>>& pieces, uint32_t destination,
                              bool irq) {
  std::vector<uint8_t> bytes;
  for (auto& [bus, len] : pieces) {
    if (len == 0 || !platform::ndis::IsBusRangeValid(bus, len)) {
      Breach(SimAdapter::Rule::kDma, bus, len);
      continue;
    }
    auto* p = static_cast<const uint8_t*>(dev_.Dma(bus, len));
    bytes.insert(bytes.end(), p, p + len);
  }
  const Family f = dev_.family();
  const bool to_data = destination == kDataMemBase;
  const uint32_t capacity = to_data ? DataMemoryBytes(f) : InstructionMemoryBytes(f);
  if ((destination != 0 && !to_data) || bytes.size() > capacity) {
    Breach(SimAdapter::Rule::kImageCopy, destination, static_cast<uint32_t>(bytes.size()));
    // An oversized image is cut to what the memory holds; after a wrong destination alone the size
    // stays as it is.
    bytes.resize(std::min<size_t>(bytes.size(), capacity));
  }
  copies_.push_back({destination, static_cast<uint32_t>(bytes.size()), irq});
  busy_ = true;
  // At most one event is outstanding: a new start cancels the one pending, whose bytes are then
  // never written.
  if (event_) sched::CancelDeviceEvent(event_);
  const sched::Ticks due = sched::Now() + static_cast<sched::Ticks>(copy_us + bytes.size() / 64) * sched::kTicksPerUs;
  event_ = sched::ScheduleDeviceEvent(due, [this, destination, irq, bytes = std::move(bytes)] {
    dev_.WithLock([&] { Complete(destination, irq, bytes); });
  });
}

void ImageLoader::Complete(uint32_t destination, bool irq, const std::vector<uint8_t>& bytes) {
  {
    event_ = 0;
    for (size_t at = 0; at < bytes.size(); at += 4) {
      uint32_t w = 0;
      // A short tail is padded with zeros: 6 bytes become two words, the second with two bytes of
      // data.
      std::memcpy(&w, &bytes[at], std::min<size_t>(4, bytes.size() - at));
      dev_.SetDeviceMemory(destination + static_cast<uint32_t>(at), w);
    }
    busy_ = false;
    if (irq) dev_.RaiseCauses(1u << 27);
  }
}

bool ImageLoader::Busy() {
  bool b = false;
  dev_.WithLock([&] { b = busy_; });
  return b;
}
std::vector<ImageLoader::Copy> ImageLoader::Copies() {
  std::vector<Copy> c;
  dev_.WithLock([&] { c = copies_; });
  return c;
}
uint64_t ImageLoader::violations() {
  uint64_t v = 0;
  dev_.WithLock([&] { v = violations_; });
  return v;
}

}  // namespace sim::device
