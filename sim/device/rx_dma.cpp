// The simulated adapter's receive DMA engine: the ring's registers, restocking by the
// host, and filling buffers with packets (or raw bytes) followed by the write index in the
// status area and the receive cause.
#include <algorithm>
#include <cstring>

#include "platform/sched/sched.h"
#include "sim/device/sim_adapter_internal.h"

namespace sim::device {
using namespace reg;

namespace {
constexpr uint32_t kBufferAlign = 4096;
constexpr size_t kPacketHeaderBytes = 8;  // length word, id, flags, sequence
}  // namespace

void SimAdapter::InstallRxHandlers() {
  const RxRegisters& r = RxRegistersOf(family_);
  const uint32_t config = r.config, idle = r.idle;
  handlers_[r.restock] = {nullptr, [this](uint32_t, uint32_t v) {
                            if (rx_running_)
                              RxRestockLocked(v);
                            else
                              rx_restock_ = v;
                            return v;
                          }};
  handlers_[config] = {nullptr, [this, config, idle](uint32_t, uint32_t v) {
                         if (v & kRxConfigRunning) {
                           regs_[config / 4] = v;
                           regs_[idle / 4] &= ~kRxIdle;
                           RxStartLocked();
                         } else {
                           rx_running_ = false;
                           Schedule(timing_.rx_idle_us, [this, idle] {
                             if (!rx_running_) regs_[idle / 4] |= kRxIdle;
                           });
                         }
                         return v;
                       }};
  handlers_[idle] = {nullptr, [](uint32_t old, uint32_t) { return old; }};
}

uint64_t SimAdapter::RbdToBus(uint32_t v) const {
  return HasNewLayout(family_) ? static_cast<uint64_t>(v) << 8 : static_cast<uint64_t>(v);
}

uint32_t SimAdapter::RbdEntry(uint32_t index) {
  return *static_cast<const uint32_t*>(Dma(rx_rbd_bus_ + static_cast<uint64_t>(index) * 4, 4));
}

void SimAdapter::RxStartLocked() {
  const RxRegisters& r = RxRegistersOf(family_);
  const bool nl = HasNewLayout(family_);
  uint32_t cfg = regs_[r.config / 4];
  rx_size_ = 1u << ((cfg >> kRxConfigSizeShift) & kRxConfigSizeMask);
  rx_rbd_bus_ = nl ? static_cast<uint64_t>(regs_[r.rbd_base / 4]) << 8 : regs_[r.rbd_base / 4];
  rx_status_bus_ = nl ? static_cast<uint64_t>(regs_[r.status_base / 4]) << 4 : regs_[r.status_base / 4];
  rx_dev_w_ = 0;
  rx_filled_ = 0;
  rx_owned_.clear();
  rx_running_ = true;
  uint32_t restock = rx_restock_;
  rx_restock_ = 0;
  RxRestockLocked(restock);
}

void SimAdapter::RxRestockLocked(uint32_t new_index) {
  if (new_index >= rx_size_) {
    RecordBreachLocked(Rule::kRingEntry, RxRegistersOf(family_).restock, new_index);
    return;
  }
  for (uint32_t e = rx_restock_; e != new_index; e = (e + 1) % rx_size_) {
    uint64_t bus = RbdToBus(RbdEntry(e));
    if ((bus % kBufferAlign) || !platform::ndis::IsBusRangeValid(bus, kRxBufferBytes))
      RecordBreachLocked(Rule::kRestockBuffer, bus, e);
    else if (rx_owned_.count(bus))
      RecordBreachLocked(Rule::kRestockOwned, bus, e);
    else
      rx_owned_.insert(bus);
  }
  rx_restock_ = new_index;
}

// Writes `length` bytes at the start of the next buffer (the rest keeps what it held).
bool SimAdapter::RxFillLocked(const uint8_t* bytes, size_t length) {
  if (!rx_running_ || rx_dev_w_ == rx_restock_) return false;
  uint64_t bus = RbdToBus(RbdEntry(rx_dev_w_));
  if (!rx_owned_.count(bus)) return false;  // an entry whose restock was refused (recorded then)
  length = std::min<size_t>(length, kRxBufferBytes);
  std::memcpy(Dma(bus, length), bytes, length);
  rx_owned_.erase(bus);
  rx_dev_w_ = (rx_dev_w_ + 1) % rx_size_;
  rx_filled_++;
  // The index goes out after the buffer, as the device's DMA orders them.
  __atomic_store_n(static_cast<uint32_t*>(Dma(rx_status_bus_, 4)), rx_dev_w_, __ATOMIC_RELEASE);
  RaiseLocked(RxCause());
  return true;
}

bool SimAdapter::DeliverRx(const std::vector<RxPacket>& packets, bool end_marker) {
  Scope s(*this);
  rx_scratch_.resize(kRxBufferBytes);
  uint8_t* buf = rx_scratch_.data();
  size_t at = 0, extent = 0;  // only [0, extent) is written: the gaps are cleared as they come
  const bool nl = HasNewLayout(family_);
  size_t n = nl ? packets.size() : std::min<size_t>(1, packets.size());
  for (size_t i = 0; i < n; i++) {
    const RxPacket& p = packets[i];
    size_t len = kPacketHeaderBytes + p.body.size();
    if (at + len > kRxBufferBytes) sched::Fatal("DeliverRx: packets do not fit one receive buffer");
    std::memset(buf + extent, 0, at - extent);
    Put32(buf + at, p.length_word ? *p.length_word : static_cast<uint32_t>(len) & kRxLengthMask);
    buf[at + 4] = p.id;
    buf[at + 5] = p.flags;
    buf[at + 6] = static_cast<uint8_t>(p.sequence);
    buf[at + 7] = static_cast<uint8_t>(p.sequence >> 8);
    if (!p.body.empty()) std::memcpy(buf + at + kPacketHeaderBytes, p.body.data(), p.body.size());
    extent = at + len;
    at = (at + len + kRxPacketAlign) & ~size_t{kRxPacketAlign - 1};
  }
  // On the second layout the word behind the last packet is written too: the end marker,
  // or zero, so that a walk past the last packet never finds an earlier fill's packet.
  if (nl && at + 4 <= kRxBufferBytes) {
    std::memset(buf + extent, 0, at - extent);
    Put32(buf + at, end_marker ? kRxEndMarker : 0);
    extent = at + 4;
  }
  if (extent < 4) {
    std::memset(buf + extent, 0, 4 - extent);
    extent = 4;
  }
  if (!RxFillLocked(buf, extent)) return false;
  for (size_t i = 0; i < n; i++) {
    const uint8_t id = packets[i].id;
    if (id == 0x1B || id == 0xC0 || id == 0xC1 || id == 0xC3) regs_[kRxPackets / 4]++;
  }
  return true;
}

bool SimAdapter::DeliverRawRx(const std::vector<uint8_t>& bytes) {
  Scope s(*this);
  // The whole buffer: what the bytes do not cover reads zero.
  rx_scratch_.assign(kRxBufferBytes, 0);
  if (!bytes.empty()) std::memcpy(rx_scratch_.data(), bytes.data(), std::min<size_t>(bytes.size(), kRxBufferBytes));
  return RxFillLocked(rx_scratch_.data(), kRxBufferBytes);
}

void SimAdapter::ForceStatusWriteIndex(uint32_t value) {
  Scope s(*this);
  *static_cast<uint32_t*>(Dma(rx_status_bus_, 4)) = value;
  RaiseLocked(RxCause());
}

bool SimAdapter::RxRunning() {
  Scope s(*this);
  return rx_running_;
}
uint32_t SimAdapter::RxRingSize() {
  Scope s(*this);
  return rx_size_;
}
uint32_t SimAdapter::RxDeviceWriteIndex() {
  Scope s(*this);
  return rx_dev_w_;
}
uint32_t SimAdapter::RxRestockIndex() {
  Scope s(*this);
  return rx_restock_;
}
size_t SimAdapter::RxBuffersOwned() {
  Scope s(*this);
  return rx_owned_.size();
}
size_t SimAdapter::RxBuffersFilled() {
  Scope s(*this);
  return rx_filled_;
}

}  // namespace sim::device
