// Arbitrary frames to the serving access point: its decoders, its per-station state and
// its answers, with the virtual clock moved between frames so that answers go out.
//
// Input: byte 0 the answer configuration (bit 0 shared-key challenge refused, bit 1
// association refused, bit 2 no class-error notices, bit 3 answers never sent); then
// records {u8 length, length bytes}, each one frame to the AP (its address 1 forced to
// the BSSID when the record is 10 bytes or longer); a record cut short takes what is left.
#include <cstdint>
#include <vector>

#include "platform/sched/sched.h"
#include "sim/air/sim_ap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ::sched::Reset();
  sim::air::Medium medium;
  sim::air::ApAnswers answers;
  if (data[0] & 1) answers.auth4Status = sim::air::kStatusChallengeFailure;
  if (data[0] & 2) answers.assocStatus = sim::air::kStatusApFull;
  answers.noticeClassErrors = !(data[0] & 4);
  answers.auth2.never = answers.assoc.never = (data[0] & 8) != 0;
  sim::air::ServingAp ap(medium, sim::air::ApConfig{}, answers);
  const sim::air::Mac bssid = ap.Bssid();
  size_t at = 1;
  while (at < size) {
    const size_t length = std::min<size_t>(data[at], size - at - 1);
    at++;
    std::vector<uint8_t> frame(data + at, data + at + length);
    at += length;
    if (frame.size() >= 10)
      for (int i = 0; i < 6; i++) frame[4 + i] = bssid[i];
    medium.Send(ap.Channel(), 0x0D, frame);
    ::sched::AdvanceUs(2000);
    ::sched::RunPending();
  }
  for (const auto& h : ap.Heard()) (void)h.frame.size();
  return 0;
}
