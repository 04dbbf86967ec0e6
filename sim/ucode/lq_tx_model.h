// The microcode's rate selection from the link-quality tables (host command 78, the last
// one per station id) and what depends on the link: the transmit models' table walk, the
// A-MPDU model's per-MPDU draws and the statistics notifications' radio fields.
//
// Brisel has no such table: each command carries its rate code, and the microcode falls
// back from it along the chain of its rate-scaling table (command 71).
//
// A TxCommand (Tolvar and Calvex form) takes its rate from its station's table when its
// transmit flags have bit 4 (the rate comes from the station's record) or its rate word is
// 0xFFFFFFFF (block-ack MPDUs): the first attempt goes at the entry of the command's rate
// index (wire 18, at most 15), each further one at the next entry, the last entry
// repeating. The table's generation is command 78's byte 4 bits 1-3 (Calvex; 0 on Tolvar).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/air/link_model.h"
#include "sim/air/medium.h"
#include "sim/device/dma_tx.h"
#include "sim/ucode/ampdu_model.h"
#include "sim/ucode/command_model.h"
#include "sim/ucode/hcmd_decode.h"

namespace sim::ucode {

// The table walk of one command, when it takes its rate from a table the model holds
// (the command bytes from the TxCommand on).
std::optional<air::RateSeries> TableWalkOf(Generation g, const std::map<uint8_t, LinkQuality>& tables,
                                           const std::vector<uint8_t>& command);
// Brisel's walk of one command (the 52-byte TxCommand on) down the fall-back chain of the
// rate-scaling table `table` (the last command 71): from the entry of the command's rate
// code (wire 8), as many attempts at each rate as its try count, then on to its next
// index, for 1 + the data retry limit (wire 46) attempts; entries with no tries are
// passed over, and a chain that reaches only such entries keeps its last rate tried (the
// command's own when there was none). None without a table or for a rate code the table
// does not hold: every attempt goes at the command's rate.
std::optional<air::RateSeries> RateScaleWalkOf(const RateScale* table, const std::vector<uint8_t>& command);
// The transmit models' table from the microcode's commands (command 78's per station on
// Tolvar and Calvex, the last command 71 on Brisel); called with the device lock held (as
// the transmit DMA engine answers frames).
air::TransmitModel::RateTable TableOf(CommandModel& commands, Generation g);

// The link's medium access from the microcode's commands: the slot of the main RXON (flag
// 0x10 short, 9 µs, else 20) and the AIFSN and contention window of the frame's access
// category from the last command 19 (none: DIFS and best effort's 15-1,023).
air::LinkModel::ContentionSource ContentionOf(const CommandModel& commands);

// A transmit block-ack session as the microcode runs it over a link: AmpduModel's
// window and reports, each MPDU attempt drawn by the link model at the rate of its round
// (round n at the walk's entry n of its first member's command). The aggregate response
// carries the last round's rate (wire 4), the media time (wire 8) and on Calvex the
// table generation (wire 28 bits 4-6); its block-ack report the station id (byte 8) and on
// Calvex the MPDUs sent and acknowledged (bytes 24 and 25). The air time of each round is
// counted.
class LinkAmpduModel {
 public:
  LinkAmpduModel(CommandModel& commands, Generation g, air::LinkModel& link, const AmpduModel::Config& config);
  std::vector<device::RxPacket> Answer(uint16_t queue, const std::vector<device::TxDma::Frame>& frames);
  uint32_t Aggregates();

 private:
  CommandModel& commands_;
  Generation generation_;
  air::LinkModel& link_;
  std::mutex mu_;
  AmpduModel ampdu_;
  AmpduModel::Config config_;
};

// The statistics notification (0x9D, 480 bytes) of a link heard at `levelDbm` over the
// noise floor `noiseDbm`: the microcode's µs clock, the three chains' SNR, signal and
// silence (chain A at the level, B and C 3 and 6 dB below), the statistics marked valid
// and the channel in the flags word. Offsets as the driver reads the record.
std::vector<uint8_t> LinkStatistics(int levelDbm, int noiseDbm, uint16_t channel, uint32_t clockUs);
// Brisel's 240-byte form of a 480-byte statistics record (LinkStatistics): wire 0-63 ←
// 0-63, 64-123 ← 84-143, 124-143 ← 164-183, 144-179 ← 288-323, 180 ← 392 and 184-239 ←
// 400-455; a shorter record gives zeros where it ends.
std::vector<uint8_t> BriselStatistics(const std::vector<uint8_t>& record);
namespace stats {
constexpr size_t kFlags = 0;
constexpr size_t kChainNoise = 288;
constexpr size_t kValid = 300;
constexpr size_t kChainSignal = 308;
constexpr size_t kChainSilence = 400;
constexpr size_t kChainSnr = 412;
constexpr size_t kClock = 436;
constexpr size_t kLength = 480;
}  // namespace stats

}  // namespace sim::ucode
