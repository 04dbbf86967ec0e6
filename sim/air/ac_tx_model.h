// The microcode's sending side on the older generations (Brisel: 52-byte TxCommand, the
// header from byte 52; Tolvar: 56 bytes, the header from byte 56). Its own decoder reads
// each command's length, flags, rate, time limit, retry limit, the next-frame fields and
// the burst duration, records them per descriptor, and airs the frame as TransmitModel
// does (retrying while no ACK comes; status 1, 131 or 135).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "sim/air/medium.h"

namespace sim::air {

struct AcTxFields {
  uint16_t frame_length = 0;
  uint32_t flags = 0;
  uint32_t rate = 0;
  uint8_t station = 0;
  uint8_t security = 0;
  uint32_t time_limit = 0;
  uint8_t retry_limit = 0;
  uint16_t burst = 0;  // the word after the frame class
  // Next-frame fields as the generation's form carries them.
  uint16_t next_length = 0;
  uint16_t next_station = 0;  // Brisel: 8 bits of the packed word; Tolvar: its high byte
  uint8_t next_security = 0;  // bits 0-2
  uint8_t next_flags = 0;     // Brisel: the whole byte; Tolvar: bits 3-7
  uint8_t next_rate = 0;      // Brisel only
  size_t header_at = 0;
};

// The fields of a command of either form; false when it is too short for its form.
bool DecodeAcTxCommand(bool brisel, const std::vector<uint8_t>& command, AcTxFields* out);

class AcTransmitModel {
 public:
  struct Record {
    uint16_t queue = 0;
    uint16_t position = 0;
    AcTxFields fields;
    std::vector<uint8_t> frame;  // as aired
    uint8_t status = 0;
    // Frames sent from a table or chain: the rate of the last attempt and the attempts made.
    uint32_t final_rate = 0;
    uint32_t attempts = 0;
  };
  AcTransmitModel(Medium& medium, std::function<uint16_t()> channel, bool brisel)
      : medium_(medium), channel_(std::move(channel)), brisel_(brisel) {}
  device::TxDma::FrameAnswer Answer(const device::TxDma::Frame& frame);
  // Frames are encrypted by `cipher` before they are aired (Brisel: security control wire
  // 11, key field wire 12, 24 bytes; Tolvar: wire 17, wire 20, 16 bytes).
  void SetCipher(TxCipher cipher);
  // Tolvar: frames whose command takes its rate from the station's table are sent from it
  // as TransmitModel::SetRateTable says; their answers give no table index, and the rate
  // word is the first attempt's. Brisel: every frame whose rate the table's chain holds
  // (sim/ucode/lq_tx_model.h RateScaleWalkOf) is sent down it, up to its data retry limit
  // (wire 46), answered with 1, 0x83 or 0x82 (RTS asked), the retries, the command's rate
  // code and the media time (each attempt's frame, SIFS and acknowledgement).
  void SetRateTable(TransmitModel::RateTable table);
  void SetLink(LinkModel* link);
  std::vector<Record> Records();
  void Clear();

 private:
  Medium& medium_;
  std::function<uint16_t()> channel_;
  bool brisel_;
  std::mutex mu_;
  std::vector<Record> records_;
  TxCipher cipher_;
  TransmitModel::RateTable table_;
  LinkModel* link_ = nullptr;
};

}  // namespace sim::air
