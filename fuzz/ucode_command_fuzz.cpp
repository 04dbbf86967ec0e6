// A sequence of arbitrary host commands through one microcode model per input, so that a
// decoder that depends on earlier commands (the associated RXON update after an RXON, a
// channel switch's completion) is reached.
//
// Input: byte 0 the generation; then records {u8 id, u8 length, length bytes}; a record
// cut short by the end of the input takes what is left.
#include <cstdint>
#include <cstring>
#include <memory>

#include "sim/ucode/command_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const sim::ucode::Generation kGenerations[] = {
      sim::ucode::Generation::Brisel, sim::ucode::Generation::Tolvar, sim::ucode::Generation::CalvexA,
      sim::ucode::Generation::CalvexB, sim::ucode::Generation::CalvexC};
  const sim::ucode::Generation g = kGenerations[data[0] % 5];
  sim::ucode::CommandModel model;
  size_t at = 1;
  while (at + 2 <= size) {
    const uint8_t id = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    at += 2;
    // The command in a buffer of exactly its length, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length == 0 ? 1 : length]);
    if (length) memcpy(bytes.get(), data + at, length);
    at += length;
    model.Apply(g, id, std::span<const uint8_t>(bytes.get(), length));
    if (id == sim::ucode::cmd::kChanSwitch) model.CompleteChannelSwitch();
  }
  return 0;
}
