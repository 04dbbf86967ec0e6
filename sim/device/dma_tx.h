// The simulated adapter's transmit DMA engine. On a write-pointer update (register 0x460 =
// (queue << 8) | position) it walks the queue's descriptors from its own read position up
// to the written one, reads each descriptor (64-byte Brisel form or 128-byte form) and the
// buffers it names, and answers every queue strictly in order through the receive ring:
// a reply {id, flags, slot, queue} plus body for each host command, a transmit response
// (id 0x1C) for each fragment; a block-ack queue is answered by slot and start sequence.
//
// Where the engine finds things, as the driver programs them:
// - descriptor rings: Brisel, the base table at register 0xE80 (u32 per queue); the
//   others, register 0x19D0 + 4q = ring bus address >> 8. Publishing a ring (or, on
//   Brisel, the table) resets the engine's read position of that queue (all queues).
// - queue read position: periphery 0x2C64 + 4q (Tolvar), 0x2C68 + 4q (Calvex); the driver
//   writes it when it configures a start position, the engine keeps it current.
// - scheduler memory base: periphery 0x2C00 reads the top 4 KiB of data memory.
// - block-ack queues: Calvex periphery 0x2E48 bit q; Tolvar 0x2CD0 bit q (the scheduler
//   mode that only block-ack queues use there). Never the command queue.
// - byte-count tables: base periphery 0x2C08 (Calvex) or 0x2C10 (Tolvar) << 10, 640 or
//   1,024 bytes per queue, a u16 per ring position, read for queues the scheduler serves
//   (Calvex 0x2CE8 or 0x2E48 bit q, Tolvar 0x2CD0 bit q).
// - queue status words: periphery 0x2D04 + 4q (Tolvar: bit 0 active, bits 1-3 FIFO, bit 5
//   scheduler mode), 0x2D0C + 4q (Calvex: bits 0-2 FIFO, bit 3 active, bit 4 mode); a
//   write that sets the active bit completes a queue configuration; while a written
//   status word has the active bit clear the queue is not read (a doorbell rung for it
//   is served once it is active again). A read position the driver writes replaces the
//   engine's own. Window and frame
//   limit sit in the scheduler's context area at 0x380 + 8q (Tolvar: word 0 bits 0-6
//   window, word 1 bits 16-22 frame limit) or 0x600 + 8q (Calvex: word 1 bits 0-6 window,
//   bits 16-22 frame limit); the station/TID (9 bits) in the u16 table at 0x500 + 2q
//   (Tolvar) or 0x7E0 + 2q (Calvex).
// - DMA channels: configuration 0x1D00 + 32k (Brisel 0xD00 + 32k); the channel status
//   register 0x1EB0 (Brisel 0xE90) reads bits 16 + k and 24 + k set while channel k is
//   not configured, with the section-copy engine's completion bits (img_loader.h).
//
// Transmit responses: Brisel, 12 bytes: u16 retries at 0, the rate code at 3, the u32 media
// time at 4 and the status word (1: delivered) at 8. Tolvar and
// Calvex: byte 0 the frame count n; byte 1 RTS failures; u16 2 data retries; u32 4 the
// rate word of the last attempt; u16 8 the media time; Calvex byte 28 the first attempt's
// table index (bits 0-3) and table generation (bits 4-6); status entries {status 0x01, 0,
// slot, 0} from byte 20 (Tolvar) or 32 (Calvex); then a u32 whose low byte is the ring position after the last
// answered frame (the start sequence).
//
// Replies reach the receive ring as buffers allow; packets that find no free buffer wait
// and are retried every 200 us, in order.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <functional>
#include <vector>

#include "sim/device/img_loader.h"
#include "sim/device/sim_adapter.h"

namespace sim::device {

class TxDma {
 public:
  struct Reply {
    bool send = true;   // false: the command gets no reply at all
    uint8_t flags = 0;  // bit 6: refused
    std::vector<uint8_t> body;
    // A queue flush: the frames these data queues hold come back flushed (a transmit
    // response with flags bit 6) before the reply.
    uint32_t flush_queues = 0;
  };
  // Decodes one host command and returns the reply (the microcode model's job).
  using CommandResponder = std::function<Reply(uint8_t id, const std::vector<uint8_t>& payload, uint16_t queue)>;

  struct Frame {
    uint16_t queue = 0;
    uint16_t position = 0;
    uint8_t slot = 0;
    std::vector<uint8_t> command;  // the TxCommand and what follows it in the first buffer
    std::vector<uint8_t> payload;  // the further buffers, concatenated
    uint32_t buffers = 0;          // buffer entries of the descriptor
    int32_t byte_count = -1;       // the scheduler's byte-count entry (scheduled queues)
    uint16_t station_tid = 0;      // aggregation queues: the queue's station/TID entry (station << 4 | TID)
  };
  // One queue configuration as the device holds it once the driver activated the queue:
  // read back from the queue's status word, its read position, the scheduler's context
  // area, station/TID table (device memory) and the block-ack queue bits.
  struct QueueConfig {
    uint16_t queue = 0;
    uint16_t start_position = 0;
    uint8_t window = 0;
    uint8_t frame_limit = 0;
    uint16_t station_tid = 0;
    uint8_t fifo = 0;
    uint8_t scheduler_mode = 0;
    uint8_t active = 0;
    uint8_t aggregation = 0;
  };
  struct Command {
    uint16_t queue = 0;
    uint8_t id = 0;
    uint8_t slot = 0;
    std::vector<uint8_t> payload;
  };

  TxDma(SimAdapter& device, ImageLoader* loader);
  ~TxDma();
  TxDma(const TxDma&) = delete;
  TxDma& operator=(const TxDma&) = delete;

  // The outcome of one fragment as the transmit model decides it: the status entry's code
  // (1 = delivered), the data retries, the rate word of the last attempt, the air time.
  struct FrameAnswer {
    bool send = true;  // false: the fragment gets no response at all
    uint8_t status = 1;
    uint8_t rts_failures = 0;
    uint16_t retries = 0;
    uint32_t rate = 0;
    uint16_t air_time_us = 0;
    // A frame sent from its station's link-quality table: the index of its first attempt
    // and the table generation (Calvex: wire 28 bits 0-3 and 4-6); 16: not given.
    uint8_t lq_index = 16;
    uint8_t generation = 0;
    // Paced: the medium is busy with the frame this long (µs), and the queue's next frame
    // is taken only then; 0: at once.
    uint32_t busy_us = 0;
  };
  // Decides each fragment of a queue without aggregation (default: delivered at once).
  using FrameResponder = std::function<FrameAnswer(const Frame&)>;

  void SetCommandResponder(CommandResponder responder);
  void SetFrameResponder(FrameResponder responder);
  void SetFrameObserver(std::function<void(const Frame&)> observer);
  // Calvex: fills bytes 10-19 of each transmit response (the power detector's
  // measurement); returns false to leave them 0. Called under the device lock.
  void SetMeasurementSource(std::function<bool(uint8_t* bytes10)> source);
  // Brisel and Tolvar: given a sent frame's transmit command (from its fixed part on) and
  // its response body, writes the power readings the response carries. Called under the
  // device lock for each answered frame.
  void SetPowerReadingSource(std::function<void(const std::vector<uint8_t>& command, std::vector<uint8_t>& body)> source);
  // Answers the frames of one A-MPDU on an aggregation queue (in queue order) with the
  // device's packets: its transmit response and any reports. Unset: every member is
  // answered as delivered in one response.
  using AggregateResponder = std::function<std::vector<RxPacket>(uint16_t queue, const std::vector<Frame>& frames)>;
  void SetAggregateResponder(AggregateResponder responder);

  // ---- Test control ----
  // While held the engine reads nothing and answers nothing (a stalled device).
  void Hold(bool on);
  // While held the data queues are not read; the command queue still is (frames wait in
  // the device, where a queue flush finds them).
  void HoldData(bool on);
  // The next `count` replies of the queue are not sent (the descriptors are consumed).
  void DropReplies(uint16_t queue, int count);
  // A packet delivered now as if it were a reply (sequence bit 15 clear unless set).
  void InjectPacket(const RxPacket& packet);
  // Frames per block-ack response (default: everything found in one pass, at most 64).
  void SetAggregateLimit(uint32_t frames);

  // ---- Observations ----
  std::vector<Command> Commands();
  std::vector<Frame> Frames();
  // Every queue activation since the model was made, in order (the command queue's at
  // each alive among them).
  std::vector<QueueConfig> QueueConfigs();
  uint32_t ReadPosition(uint16_t queue);
  uint64_t violations();
  // Write-pointer updates of the queue since the model was made.
  uint32_t Doorbells(uint16_t queue);  // malformed descriptors, wrong queue in a header, no ring
  size_t PendingPackets();
  uint64_t FlushedFrames();  // answered as flushed by queue flushes

  static constexpr uint32_t kReplyDelayUs = 20;

 private:
  struct Pending {
    RxPacket packet;
  };
  uint16_t QueueCount() const;
  uint16_t CommandQueue() const;
  uint64_t RingBus(uint16_t q);
  bool IsAggregation(uint16_t q);
  int32_t ByteCount(uint16_t q, uint32_t position);
  uint16_t StationTid(uint16_t q);
  uint32_t ReadPositionRegister(uint16_t q) const;
  void Kick(uint16_t q, uint32_t delay_us);
  void Process(uint16_t q);
  void Flush();
  RxPacket CommandReply(uint16_t q, uint8_t id, uint8_t slot, const std::vector<uint8_t>& payload, bool* send,
                        uint32_t* flush_queues);
  void FlushQueue(uint16_t q);
  void SyncReadPosition(uint16_t q);
  RxPacket TxResponse(uint16_t q, const std::vector<uint8_t>& slots, uint16_t next_position,
                      const FrameAnswer* answer = nullptr, const std::vector<uint8_t>* command = nullptr);
  void ScheduleEvent(uint32_t delay_us, std::function<void()> fn);
  void OnPeripheryWrite(uint32_t address, uint32_t value);

  SimAdapter& dev_;
  ImageLoader* loader_;
  const Family family_;
  CommandResponder responder_;
  FrameResponder frame_responder_;
  AggregateResponder aggregate_responder_;
  std::function<void(const Frame&)> observer_;
  std::function<bool(uint8_t*)> measurement_;
  std::function<void(const std::vector<uint8_t>&, std::vector<uint8_t>&)> power_reading_;
  std::vector<uint32_t> read_, write_, last_readpos_;
  std::vector<int> drop_;
  std::deque<RxPacket> pending_;
  std::vector<Command> commands_;
  std::vector<Frame> frames_;
  std::vector<QueueConfig> queue_configs_;
  std::set<uint64_t> events_;
  bool hold_ = false;
  bool hold_data_ = false;
  uint64_t flushed_ = 0;
  uint32_t aggregate_limit_ = 64;
  // Counts a descriptor the engine could not use and records it on the device (lock held).
  void Breach(SimAdapter::Rule rule, uint64_t where, uint32_t value);
  uint64_t violations_ = 0;
  std::vector<uint32_t> doorbells_;  // write-pointer updates per queue
  std::vector<bool> inactive_;       // status word written with the active bit clear
  std::vector<int64_t> busy_until_;  // ticks: a paced queue's frame is on the air until then
  bool flush_scheduled_ = false;
};

}  // namespace sim::device
