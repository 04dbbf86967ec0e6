/*
 * Simulates the device's transmit engine: it follows the driver's rings in host memory, takes the
 * commands and frames from them and produces the responses. A doorbell write stores the queue's
 * write position and schedules Process, which walks the descriptors up to it, asks the installed
 * responders for answers and collects packets in pending_. Flush then hands these to the receive
 * side in order and tries again later when no buffer is free. Positions are kept per queue and
 * wrap at 256; outside Brisel they are also mirrored in periphery registers, which the driver may
 * rewrite. Scheduled work runs under the device's lock.
 */
#include "sim/device/dma_tx.h"

#include <cstring>
#include <memory>

#include "platform/sched/sched.h"

namespace sim::device {

namespace {
constexpr uint8_t kTxCommandId = 0x1C;

// Window registers of the transmit DMA (layout 1 is Brisel's).
constexpr ULONG kWritePointer = 0x460;          // (queue << 8) | position
constexpr ULONG kRingTable1 = 0xE80;            // bus address of the table of ring addresses
constexpr ULONG kRingBase2 = 0x19D0;            // + 4q: ring bus address >> 8
constexpr ULONG kChannelStatus1 = 0xE90, kChannelStatus2 = 0x1EB0;
constexpr ULONG kChannelConfig1 = 0xD00, kChannelConfig2 = 0x1D00;  // + 32k
constexpr ULONG kChannelStride = 32;
constexpr uint32_t kChannelEnabled = 1u << 31;
constexpr uint32_t kLoadIdle1 = 0x40400000u, kLoadIdle2 = 0x02000000u;  // section-copy engine idle
// Periphery addresses of the scheduler.
constexpr uint32_t kPeriSchedulerBase = 0x2C00;   // data-memory address of the context area
constexpr uint32_t kPeriByteCountBaseCalvex = 0x2C08, kPeriByteCountBaseTolvar = 0x2C10;  // >> 10
constexpr uint32_t kPeriReadPositionTolvar = 0x2C64, kPeriReadPositionCalvex = 0x2C68;    // + 4q
constexpr uint32_t kPeriScheduledTolvar = 0x2CD0;  // bit q: scheduled (block-ack) queue
constexpr uint32_t kPeriScheduledCalvex = 0x2CE8;  // bit q: served by the scheduler
constexpr uint32_t kPeriAggregationCalvex = 0x2E48;  // bit q: block-ack queue
constexpr uint32_t kByteCountTableCalvex = 640, kByteCountTableTolvar = 1024;  // bytes per queue
constexpr uint32_t kByteCountMask = 0xFFF;
constexpr uint32_t kDataMemBase = 0x800000, kSchedulerContextBytes = 0x1000;
constexpr uint32_t kPeriQueueStatusTolvar = 0x2D04, kPeriQueueStatusCalvex = 0x2D0C;  // + 4q
constexpr uint32_t kContextTolvar = 0x380, kContextCalvex = 0x600;                  // + 8q in the context area
constexpr uint32_t kStationTidTolvar = 0x500, kStationTidCalvex = 0x7E0;            // + 2q

// Copies instead of casting, because second-layout descriptor entries are 6 bytes apart and their
// words are often not aligned.
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

// Sizes the per-queue state first, since the handlers registered below index it, and then hooks
// the registers that drive the engine. Which registers these are depends on the family.
TxDma::TxDma(SimAdapter& device, ImageLoader* loader)
    : dev_(device), loader_(loader), family_(device.family()) {
  const uint16_t n = QueueCount();
  read_.assign(n, 0);
  write_.assign(n, 0);
  last_readpos_.assign(n, 0);
  drop_.assign(n, 0);
  doorbells_.assign(n, 0);
  inactive_.assign(n, false);
  busy_until_.assign(n, 0);

  // The scheduler's context area: the top 4 KiB of data memory.
  if (!IsBrisel(family_)) dev_.SetPeriphery(kPeriSchedulerBase, kDataMemBase + DataMemoryBytes(family_) - kSchedulerContextBytes);
  if (!IsBrisel(family_))
    dev_.AddPeripheryWriteObserver([this](uint32_t address, uint32_t value) { OnPeripheryWrite(address, value); });
  // The doorbell. A value of 0x0412 means queue 4, write position 0x12. A queue number beyond the
  // family's count is recorded as a breach and changes no queue.
  dev_.SetRegHandler(kWritePointer, {nullptr, [this](uint32_t, uint32_t v) {
                               const uint16_t q = static_cast<uint16_t>((v >> 8) & 0xFF);
                               if (q >= QueueCount()) {
                                 Breach(SimAdapter::Rule::kRingEntry, kWritePointer, v);
                               } else {
                                 write_[q] = v & 0xFF;
                                 doorbells_[q]++;
                                 // Processing is put off to an event, so the driver's register
                                 // write completes before the engine reads the ring.
                                 Kick(q, kReplyDelayUs);
                               }
                               return v;
                             }});
  if (IsBrisel(family_)) {
    // A new ring table concerns all queues at once, so each one starts again from position 0.
    dev_.SetRegHandler(kRingTable1, {nullptr, [this](uint32_t, uint32_t v) {
                                 for (uint16_t q = 0; q < QueueCount(); q++) read_[q] = write_[q] = 0;
                                 return v;
                               }});
  } else {
    for (uint16_t q = 0; q < n; q++)
      dev_.SetRegHandler(kRingBase2 + 4 * q, {nullptr, [this, q](uint32_t, uint32_t v) {
                                            // Here each queue has a base register of its own, so
                                            // publishing one ring leaves the positions of the
                                            // others alone.
                                            read_[q] = write_[q] = 0;
                                            return v;
                                          }});
  }
  // Channel status, shared with the section-copy engine's completion bits.
  const ULONG status = IsBrisel(family_) ? kChannelStatus1 : kChannelStatus2;
  const ULONG channel_base = IsBrisel(family_) ? kChannelConfig1 : kChannelConfig2;
  // Worked out anew at each read from the channels' enable bits: a channel k that is off sets bits
  // 16+k and 24+k, so channel 3 gives bits 19 and 27. Writes leave the stored value unchanged.
  dev_.SetRegHandler(status, {[this, channel_base](uint32_t) {
                                uint32_t v = 0;
                                for (uint32_t k = 0; k < 8; k++)
                                  if (!(dev_.Reg(channel_base + kChannelStride * k) & kChannelEnabled))
                                    v |= (1u << (16 + k)) | (1u << (24 + k));
                                const bool load_idle = !loader_ || !loader_->Busy();
                                if (IsBrisel(family_)) {
                                  // The load-idle bits are 22 and 30, the same two that channel 6
                                  // sets above. They are cleared first so that they tell only
                                  // whether the section copy is idle.
                                  v &= ~kLoadIdle1;
                                  if (load_idle) v |= kLoadIdle1;
                                } else {
                                  // Bit 25, which channel 1 would set when off, is given over to
                                  // the section-copy engine in the same way.
                                  v &= ~kLoadIdle2;
                                  if (load_idle) v |= kLoadIdle2;
                                }
                                return v;
                              },
                              [](uint32_t old, uint32_t) { return old; }});
}

// Events still outstanding hold this object's pointer, so they must be cancelled before it goes
// away.
TxDma::~TxDma() {
  for (uint64_t id : events_) sched::CancelDeviceEvent(id);
}

void TxDma::Breach(SimAdapter::Rule rule, uint64_t where, uint32_t value) {
  violations_++;
  dev_.RecordBreachLocked(rule, where, value);
}

uint16_t TxDma::QueueCount() const { return IsBrisel(family_) ? 6 : IsCalvex(family_) ? 20 : 16; }
uint16_t TxDma::CommandQueue() const { return IsCalvex(family_) ? 9 : 4; }

uint32_t TxDma::ReadPositionRegister(uint16_t q) const {
  return (IsCalvex(family_) ? kPeriReadPositionCalvex : kPeriReadPositionTolvar) + 4u * q;
}

// Gives 0 when no usable ring is set. Brisel looks the address up in a table in host memory on
// every call; the other families hold it shifted right by 8, so a register value of 0x123456 means
// 0x12345600.
uint64_t TxDma::RingBus(uint16_t q) {
  if (IsBrisel(family_)) {
    const uint64_t table = dev_.Reg(kRingTable1);
    if (!table || !platform::ndis::IsBusRangeValid(table, 4096)) return 0;
    return *static_cast<const uint32_t*>(dev_.Dma(table + 4u * q, 4));
  }
  return static_cast<uint64_t>(dev_.Reg(kRingBase2 + 4 * q)) << 8;
}

// The command queue never aggregates. The families keep the block-ack bits in different registers:
// for Calvex the scheduled bit alone does not mean aggregation, for the remaining family it does.
bool TxDma::IsAggregation(uint16_t q) {
  if (q == CommandQueue() || IsBrisel(family_)) return false;
  const uint32_t bits = dev_.Periphery(IsCalvex(family_) ? kPeriAggregationCalvex : kPeriScheduledTolvar);
  return (bits >> q) & 1;
}

// Gives the low 12 bits of the queue's byte-count entry, or -1 when the scheduler does not serve
// the queue or the entry cannot be read. On Calvex, queue 2 at position 5 is found at base + 2 *
// 640 + 10.
int32_t TxDma::ByteCount(uint16_t q, uint32_t position) {
  if (IsBrisel(family_)) return -1;
  const bool calvex = IsCalvex(family_);
  const uint32_t served = calvex ? dev_.Periphery(kPeriScheduledCalvex) | dev_.Periphery(kPeriAggregationCalvex)
                                : dev_.Periphery(kPeriScheduledTolvar);
  if (!((served >> q) & 1)) return -1;
  const uint64_t base = static_cast<uint64_t>(dev_.Periphery(calvex ? kPeriByteCountBaseCalvex : kPeriByteCountBaseTolvar)) << 10;
  const uint64_t entry = base + q * (calvex ? kByteCountTableCalvex : kByteCountTableTolvar) + position * 2;
  if (!base || !platform::ndis::IsBusRangeValid(entry, 2)) {
    Breach(SimAdapter::Rule::kDma, entry, q);
    return -1;
  }
  return Get16(static_cast<const uint8_t*>(dev_.Dma(entry, 2))) & kByteCountMask;
}

void TxDma::ScheduleEvent(uint32_t delay_us, std::function<void()> fn) {
  // The id is known only after the event has been scheduled, yet the event needs it to remove
  // itself from events_. The shared value is filled in afterwards and seen by the closure.
  auto id = std::make_shared<uint64_t>(0);
  *id = sched::ScheduleDeviceEvent(sched::Now() + static_cast<sched::Ticks>(delay_us) * sched::kTicksPerUs,
                                   [this, id, fn] {
                                     dev_.WithLock([&] {
                                       events_.erase(*id);
                                       fn();
                                     });
                                   });
  events_.insert(*id);
}

// An extra Kick produces no packets: Process stops when the read and write positions are equal.
void TxDma::Kick(uint16_t q, uint32_t delay_us) {
  ScheduleEvent(delay_us, [this, q] { Process(q); });
}

RxPacket TxDma::CommandReply(uint16_t q, uint8_t id, uint8_t slot, const std::vector<uint8_t>& payload, bool* send,
                             uint32_t* flush_queues) {
  Reply r;
  if (responder_) {
    r = responder_(id, payload, q);
  } else {
    r.body = {1, 0, 0, 0};  // a default body: a status byte of 1 (done)
  }
  *send = r.send;
  *flush_queues = r.flush_queues;
  RxPacket p;
  p.id = id;
  p.flags = r.flags;
  // Carries the queue in bits 8-12 and the slot in the low byte, which identify the command being
  // answered: queue 4, slot 0x12 gives 0x0412.
  p.sequence = static_cast<uint16_t>((q & 0x1F) << 8 | slot);
  p.body = std::move(r.body);
  return p;
}

// Builds the response to one frame or to a whole aggregate. `slots` must not be empty, as the
// sequence names the first one. Without an `answer` the status is 1 and the other result fields
// stay zero. Brisel's body has no slot list and no position.
RxPacket TxDma::TxResponse(uint16_t q, const std::vector<uint8_t>& slots, uint16_t next_position,
                           const FrameAnswer* answer, const std::vector<uint8_t>* command) {
  RxPacket p;
  p.id = kTxCommandId;
  p.sequence = static_cast<uint16_t>((q & 0x1F) << 8 | slots.front());
  if (IsBrisel(family_)) {
    // Brisel: u16 retries at 0, the rate byte at 3, the u32 media time at 4, the status
    // word at 8.
    p.body.assign(12, 0);
    Put32(p.body, 8, answer ? answer->status : 1u);
    if (answer) {
      p.body[0] = static_cast<uint8_t>(answer->retries);
      p.body[1] = static_cast<uint8_t>(answer->retries >> 8);
      p.body[3] = static_cast<uint8_t>(answer->rate);
      Put32(p.body, 4, answer->air_time_us);
    }
    // A reading is added only to a response with status 1. It is taken last, so the source can
    // overwrite fields set above.
    if (command && power_reading_ && (!answer || answer->status == 1)) power_reading_(*command, p.body);
    return p;
  }
  // The per-slot words start here and one word with the next read position follows them. With an
  // offset of 20 and two slots the body is 32 bytes long and the position lies at byte 28.
  const size_t array = IsCalvex(family_) ? 32 : 20;
  p.body.assign(array + 4 * slots.size() + 4, 0);
  p.body[0] = static_cast<uint8_t>(slots.size());
  const uint32_t status = answer ? answer->status : 0x01u;
  // Status in the low half, slot above it: slot 5 with status 1 gives 0x00050001.
  for (size_t j = 0; j < slots.size(); j++) Put32(p.body, array + 4 * j, status | (static_cast<uint32_t>(slots[j]) << 16));
  if (answer) {
    p.body[1] = answer->rts_failures;
    p.body[2] = static_cast<uint8_t>(answer->retries);
    p.body[3] = static_cast<uint8_t>(answer->retries >> 8);
    Put32(p.body, 4, answer->rate);
    p.body[8] = static_cast<uint8_t>(answer->air_time_us);
    p.body[9] = static_cast<uint8_t>(answer->air_time_us >> 8);
    // The index goes into the low four bits and the generation into bits 4-6. An index of 16 or
    // more leaves the byte zero.
    if (IsCalvex(family_) && answer->lq_index < 16)
      p.body[28] = static_cast<uint8_t>((answer->lq_index & 0xF) | (answer->generation & 7) << 4);
  }
  Put32(p.body, array + 4 * slots.size(), next_position & 0xFF);
  // The source writes straight into the body from byte 10 on. It has 22 bytes before it reaches
  // the per-slot words at 32, and byte 28 among them may already hold the index set above.
  if (IsCalvex(family_) && measurement_ && (!answer || answer->status == 1)) measurement_(&p.body[10]);
  if (!IsCalvex(family_) && command && power_reading_ && (!answer || answer->status == 1)) power_reading_(*command, p.body);
  return p;
}

// A read position the driver wrote (a configured start) replaces the engine's own.
void TxDma::SyncReadPosition(uint16_t q) {
  if (IsBrisel(family_)) return;
  const uint32_t reg = dev_.Periphery(ReadPositionRegister(q));
  // last_readpos_ holds the value the engine itself stored last, so a difference means that the
  // driver has written the register since.
  if (reg != last_readpos_[q]) {
    read_[q] = reg & 0xFF;
    last_readpos_[q] = reg;
  }
}

// Every frame the queue holds comes back flushed, in order; nothing goes on the air.
void TxDma::FlushQueue(uint16_t q) {
  SyncReadPosition(q);
  const uint64_t ring = RingBus(q);
  const uint32_t tfd_size = IsBrisel(family_) ? 64 : 128;
  // An empty queue or an unusable ring is simply left alone here, with no breach recorded. A ring
  // is 256 descriptors, 16 KiB on Brisel and 32 KiB otherwise.
  if (read_[q] == write_[q] || !ring || !platform::ndis::IsBusRangeValid(ring, 256ull * tfd_size)) return;
  while (read_[q] != write_[q]) {
    const uint32_t pos = read_[q];
    const uint8_t* tfd = static_cast<const uint8_t*>(dev_.Dma(ring + pos * tfd_size, tfd_size));
    const uint32_t count = IsBrisel(family_) ? (Get32(tfd) >> 24) & 7 : (Get32(tfd) >> 24) & 0x1F;
    // Advanced before the checks below, so that a bad descriptor is skipped and cannot hold the
    // loop at one place.
    read_[q] = (pos + 1) & 0xFF;
    uint64_t bus = 0;
    uint32_t length = 0;
    if (count) {
      if (IsBrisel(family_)) {
        bus = Get32(tfd + 4);
        length = Get32(tfd + 8);
      } else {
        const uint16_t hi = Get16(tfd + 8);
        bus = Get32(tfd + 4) | (static_cast<uint64_t>(hi & 0xF) << 32);
        length = hi >> 4;
      }
    }
    if (length < 4 || !platform::ndis::IsBusRangeValid(bus, length)) {
      Breach(SimAdapter::Rule::kDma, bus, length);
      continue;
    }
    const uint8_t* first = static_cast<const uint8_t*>(dev_.Dma(bus, length));
    // Only transmit commands are answered; anything else in the queue is consumed without a
    // packet.
    if (first[0] != kTxCommandId) continue;
    RxPacket p = TxResponse(q, {first[2]}, static_cast<uint16_t>(read_[q]));
    p.flags = 0x40;
    pending_.push_back(std::move(p));
    flushed_++;
  }
  if (!IsBrisel(family_)) {
    // Register and remembered value are set together; otherwise SyncReadPosition would take the
    // engine's own progress for a write by the driver. The packets wait in pending_ for the
    // caller's Flush.
    dev_.SetPeriphery(ReadPositionRegister(q), read_[q]);
    last_readpos_[q] = read_[q];
  }
}

// Takes everything between the read and write positions of one queue. When a hold, an inactive
// queue or a running air time turns it away, both positions stay as they are, so a later Kick
// picks up the same work.
void TxDma::Process(uint16_t q) {
  // A device off the bus reads no host memory.
  if (hold_ || (hold_data_ && q != CommandQueue()) || inactive_[q] || dev_.removed()) return;
  // A paced queue is still on the air; the event that ends its frame takes the next.
  if (busy_until_[q] > sched::Now()) return;
  SyncReadPosition(q);
  const uint64_t ring = RingBus(q);
  // Tested before the ring address, so a Kick for a queue that has no ring and no work is not
  // recorded as a breach.
  if (read_[q] == write_[q]) return;
  if (!ring) {
    Breach(SimAdapter::Rule::kDma, 0, q);
    return;
  }
  const uint32_t tfd_size = IsBrisel(family_) ? 64 : 128;
  if (!platform::ndis::IsBusRangeValid(ring, 256ull * tfd_size)) {
    Breach(SimAdapter::Rule::kDma, ring, q);
    return;
  }
  const bool aggregation = IsAggregation(q);
  std::vector<uint8_t> agg_slots;
  std::vector<Frame> agg_frames;
  // Answers the frames collected so far as one unit. It runs when the limit is reached, before a
  // command in the same queue and at the end of the pass, so responses keep the order of the ring
  // and no frame is left over.
  auto flush_aggregate = [&] {
    if (agg_slots.empty()) return;
    if (aggregate_responder_) {
      for (RxPacket& p : aggregate_responder_(q, agg_frames)) pending_.push_back(std::move(p));
    } else {
      pending_.push_back(TxResponse(q, agg_slots, static_cast<uint16_t>(read_[q])));
    }
    agg_slots.clear();
    agg_frames.clear();
  };

  while (read_[q] != write_[q]) {
    const uint32_t pos = read_[q];
    const uint8_t* tfd = static_cast<const uint8_t*>(dev_.Dma(ring + pos * tfd_size, tfd_size));
    const uint32_t ctl = Get32(tfd);
    const uint32_t count = IsBrisel(family_) ? (ctl >> 24) & 7 : (ctl >> 24) & 0x1F;
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    // The count field can say up to 7 or 31, but a descriptor has room for 4 or 20 entries. The
    // cap keeps the reads inside it: 4 + 20 * 6 = 124 of 128 bytes.
    for (uint32_t k = 0; k < count && k < (IsBrisel(family_) ? 4u : 20u); k++) {
      if (IsBrisel(family_)) {
        entries.emplace_back(Get32(tfd + 4 + 8 * k), Get32(tfd + 8 + 8 * k));
      } else {
        const uint8_t* e = tfd + 4 + 6 * k;
        // The low four bits extend the address beyond 32 bits and the upper twelve are the length:
        // 0x0403 means 64 bytes at an address with bits 32 and 33 set.
        const uint16_t hi = Get16(e + 4);
        entries.emplace_back(Get32(e) | (static_cast<uint64_t>(hi & 0xF) << 32), hi >> 4);
      }
    }
    read_[q] = (pos + 1) & 0xFF;
    // The first entry must hold at least the 4-byte header read below. A descriptor that fails is
    // recorded and skipped, and the queue goes on with the next.
    if (entries.empty() || entries[0].second < 4 || !platform::ndis::IsBusRangeValid(entries[0].first, entries[0].second)) {
      Breach(SimAdapter::Rule::kDma, entries.empty() ? ring + pos * tfd_size : entries[0].first, pos);
      continue;
    }
    const uint8_t* first = static_cast<const uint8_t*>(dev_.Dma(entries[0].first, entries[0].second));
    const uint8_t id = first[0], slot = first[2], queue = first[3] & 0x1F;
    // A mismatch is only recorded. The work still counts for the queue whose ring held it.
    if (queue != q) Breach(SimAdapter::Rule::kDma, entries[0].first, queue);
    // On the command queue even this id is handled as an ordinary command, further down.
    if (id == kTxCommandId && q != CommandQueue()) {
      Frame f;
      f.queue = q;
      f.position = static_cast<uint16_t>(pos);
      f.slot = slot;
      f.buffers = static_cast<uint32_t>(entries.size());
      f.byte_count = ByteCount(q, pos);
      if (aggregation) f.station_tid = StationTid(q);
      f.command.assign(first + 4, first + entries[0].second);
      // The first entry holds the command; the remaining ones are joined into one payload. A bad
      // entry is left out but does not discard the frame.
      for (size_t k = 1; k < entries.size(); k++) {
        if (!platform::ndis::IsBusRangeValid(entries[k].first, entries[k].second)) {
          Breach(SimAdapter::Rule::kDma, entries[k].first, entries[k].second);
          continue;
        }
        auto* b = static_cast<const uint8_t*>(dev_.Dma(entries[k].first, entries[k].second));
        f.payload.insert(f.payload.end(), b, b + entries[k].second);
      }
      // Recorded and shown to the observer before the drop test, so Frames() also lists frames
      // whose answer is withheld.
      frames_.push_back(f);
      if (observer_) observer_(f);
      if (drop_[q] > 0) {
        drop_[q]--;
        continue;
      }
      if (aggregation) {
        agg_slots.push_back(slot);
        agg_frames.push_back(f);
        if (agg_slots.size() >= aggregate_limit_) flush_aggregate();
      } else if (frame_responder_) {
        const FrameAnswer answer = frame_responder_(f);
        // Without an answer to send the frame is still consumed and the read position still moves.
        if (answer.send) pending_.push_back(TxResponse(q, {slot}, static_cast<uint16_t>(read_[q]), &answer, &f.command));
        if (answer.busy_us) {
          busy_until_[q] = sched::Now() + static_cast<sched::Ticks>(answer.busy_us) * sched::kTicksPerUs;
          Kick(q, answer.busy_us);
          // Leaves the later frames in the ring until the air time is over. The Kick arrives
          // exactly at busy_until_, which Process no longer treats as busy. The position reached
          // is still published below.
          break;
        }
      } else {
        pending_.push_back(TxResponse(q, {slot}, static_cast<uint16_t>(read_[q]), nullptr, &f.command));
      }
      continue;
    }
    // Frames collected ahead of this command are answered first.
    flush_aggregate();
    std::vector<uint8_t> payload(first + 4, first + entries[0].second);
    commands_.push_back({q, id, slot, payload});
    bool send = true;
    uint32_t flush_queues = 0;
    RxPacket reply = CommandReply(q, id, slot, payload, &send, &flush_queues);
    // Each set bit names a queue to flush; the queue being walked is passed over. The flushed
    // frames enter pending_ before the reply is added, so the driver sees them ahead of it.
    for (uint16_t k = 0; k < QueueCount(); k++)
      if (k != q && k < 32 && (flush_queues >> k & 1)) FlushQueue(k);
    // Comes after the responder and the flush, so a dropped reply does not undo what the command
    // did.
    if (drop_[q] > 0) {
      drop_[q]--;
      continue;
    }
    if (send) pending_.push_back(std::move(reply));
  }
  flush_aggregate();
  if (!IsBrisel(family_)) {
    dev_.SetPeriphery(ReadPositionRegister(q), read_[q]);
    last_readpos_[q] = read_[q];
  }
  Flush();
}

// Writes waiting packets into receive buffers, as many per buffer as fit on the second
// layout (one on Brisel), in order; what finds no buffer is retried later.
void TxDma::Flush() {
  while (!pending_.empty()) {
    std::vector<RxPacket> batch;
    size_t at = 0;
    const size_t max = HasNewLayout(family_) ? 32 : 1;
    for (const RxPacket& p : pending_) {
      const size_t len = 8 + p.body.size();
      // A packet needs an 8-byte header, its body and 4 more bytes of the buffer. The first one
      // that does not fit ends the batch, which keeps the order.
      if (batch.size() >= max || at + len + 4 > kRxBufferBytes) break;
      batch.push_back(p);
      // Moves to the next 64-byte boundary, past it even when the packet ends on one: a length of
      // 20 leads to 64, a length of 64 to 128.
      at = (at + len + 64) & ~size_t{63};
    }
    if (batch.empty()) {  // a packet larger than a buffer: drop it
      violations_++;
      pending_.pop_front();
      continue;
    }
    // The batch is a copy, and the packets leave pending_ only after delivery has succeeded. The
    // flag allows one retry event at a time, however often Flush is called meanwhile.
    if (!dev_.DeliverRx(batch)) {
      if (!flush_scheduled_) {
        flush_scheduled_ = true;
        ScheduleEvent(200, [this] {
          flush_scheduled_ = false;
          Flush();
        });
      }
      return;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(batch.size()));
  }
}

void TxDma::SetCommandResponder(CommandResponder responder) {
  dev_.WithLock([&] { responder_ = std::move(responder); });
}
void TxDma::SetFrameResponder(FrameResponder responder) { frame_responder_ = std::move(responder); }

void TxDma::SetAggregateResponder(AggregateResponder responder) {
  dev_.WithLock([&] { aggregate_responder_ = std::move(responder); });
}

void TxDma::SetPowerReadingSource(std::function<void(const std::vector<uint8_t>&, std::vector<uint8_t>&)> source) {
  dev_.WithLock([&] { power_reading_ = std::move(source); });
}

void TxDma::SetMeasurementSource(std::function<bool(uint8_t*)> source) {
  dev_.WithLock([&] { measurement_ = std::move(source); });
}

void TxDma::SetFrameObserver(std::function<void(const Frame&)> observer) {
  dev_.WithLock([&] { observer_ = std::move(observer); });
}

// While on, doorbells still move the write positions but nothing is processed. Turning it off
// kicks every queue, since the doorbells rung meanwhile have already used up their events.
void TxDma::Hold(bool on) {
  dev_.WithLock([&] {
    hold_ = on;
    if (!on)
      for (uint16_t q = 0; q < QueueCount(); q++) Kick(q, kReplyDelayUs);
  });
}

// Like Hold, but the command queue keeps running.
void TxDma::HoldData(bool on) {
  dev_.WithLock([&] {
    hold_data_ = on;
    if (!on)
      for (uint16_t q = 0; q < QueueCount(); q++) Kick(q, kReplyDelayUs);
  });
}

// Withholds the answers to the next `count` frames or commands of the queue, which are still
// consumed and recorded. It replaces an earlier count and does not add to it; a queue out of range
// throws from at().
void TxDma::DropReplies(uint16_t queue, int count) {
  dev_.WithLock([&] { drop_.at(queue) = count; });
}

// Goes behind the packets already waiting, so it does not overtake them.
void TxDma::InjectPacket(const RxPacket& packet) {
  dev_.WithLock([&] {
    pending_.push_back(packet);
    Flush();
  });
}

void TxDma::SetAggregateLimit(uint32_t frames) {
  dev_.WithLock([&] { aggregate_limit_ = frames ? frames : 1; });
}

template <typename T, typename F>
static T Read(SimAdapter& dev, F f) {
  T v{};
  dev.WithLock([&] { v = f(); });
  return v;
}

std::vector<TxDma::Command> TxDma::Commands() { return Read<std::vector<Command>>(dev_, [&] { return commands_; }); }
// The queue's 16-bit entry of the scheduler's station/TID table in device memory.
uint16_t TxDma::StationTid(uint16_t q) {
  const uint32_t base = dev_.Periphery(kPeriSchedulerBase);
  // Two 16-bit entries share a word, so the offset is rounded down to the word and an odd queue
  // takes the upper half. Calvex queue 9: 0x7E0 + 18 = 0x7F2, read from 0x7F0.
  const uint32_t entry = base + (((IsCalvex(family_) ? kStationTidCalvex : kStationTidTolvar) + 2u * q) & ~3u);
  return static_cast<uint16_t>((dev_.DeviceMemory(entry) >> ((q & 1) ? 16 : 0)) & 0x1FF);
}

// Reacts to two register arrays, the read positions and the queue status words, and ignores other
// addresses. On Calvex a write to 0x2C8C is 0x24 past the first position register and so belongs
// to queue 9.
void TxDma::OnPeripheryWrite(uint32_t address, uint32_t value) {
  const bool calvex = IsCalvex(family_);
  // A read position the driver writes is taken as written, even when it equals the one
  // the engine last kept (a ring published again starts the engine from 0).
  const uint32_t position = ReadPositionRegister(0);
  if (address >= position && (address - position) % 4 == 0 && (address - position) / 4 < QueueCount()) {
    const uint16_t q = static_cast<uint16_t>((address - position) / 4);
    read_[q] = value & 0xFF;
    last_readpos_[q] = value;
    return;
  }
  const uint32_t first = calvex ? kPeriQueueStatusCalvex : kPeriQueueStatusTolvar;
  if (address < first || (address - first) % 4 || (address - first) / 4 >= QueueCount()) return;
  const uint16_t q = static_cast<uint16_t>((address - first) / 4);
  QueueConfig c;
  c.queue = q;
  // The fields are packed differently: fifo 2 on an active queue is 0x0A on Calvex and 0x05 on the
  // other layout.
  if (calvex) {
    c.fifo = value & 7;
    c.active = (value >> 3) & 1;
    c.scheduler_mode = (value >> 4) & 1;
  } else {
    c.active = value & 1;
    c.fifo = (value >> 1) & 7;
    c.scheduler_mode = (value >> 5) & 1;
  }
  // A queue out of the active set is not served; once back, what was rung for it is.
  inactive_[q] = !c.active;
  // Only activations are listed in QueueConfigs; switching a queue off just stops its processing.
  if (!c.active) return;
  if (read_[q] != write_[q]) Kick(q, kReplyDelayUs);
  // The rest is read from device memory and periphery at this moment, so the record shows only
  // what the driver had written before it activated the queue.
  c.start_position = static_cast<uint16_t>(dev_.Periphery(ReadPositionRegister(q)));
  const uint32_t base = dev_.Periphery(kPeriSchedulerBase);
  const uint32_t context = base + (calvex ? kContextCalvex : kContextTolvar) + 8u * q;
  const uint32_t w0 = dev_.DeviceMemory(context), w1 = dev_.DeviceMemory(context + 4);
  c.window = static_cast<uint8_t>((calvex ? w1 : w0) & 0x7F);
  c.frame_limit = static_cast<uint8_t>((w1 >> 16) & 0x7F);
  c.station_tid = StationTid(q);
  c.aggregation = calvex ? static_cast<uint8_t>((dev_.Periphery(kPeriAggregationCalvex) >> q) & 1) : 0;
  queue_configs_.push_back(c);
}

std::vector<TxDma::QueueConfig> TxDma::QueueConfigs() {
  return Read<std::vector<QueueConfig>>(dev_, [&] { return queue_configs_; });
}

std::vector<TxDma::Frame> TxDma::Frames() { return Read<std::vector<Frame>>(dev_, [&] { return frames_; }); }
uint32_t TxDma::ReadPosition(uint16_t queue) { return Read<uint32_t>(dev_, [&] { return read_.at(queue); }); }
uint64_t TxDma::violations() { return Read<uint64_t>(dev_, [&] { return violations_; }); }
// Gives 0 for a queue out of range, where ReadPosition throws.
uint32_t TxDma::Doorbells(uint16_t queue) {
  return Read<uint32_t>(dev_, [&] { return queue < doorbells_.size() ? doorbells_[queue] : 0u; });
}
size_t TxDma::PendingPackets() { return Read<size_t>(dev_, [&] { return pending_.size(); }); }
uint64_t TxDma::FlushedFrames() { return Read<uint64_t>(dev_, [&] { return flushed_; }); }

}  // namespace sim::device
