// Arbitrary notification and response payloads through the converters of every chip
// generation, and arbitrary command bytes through the microcode model.
#include <cstdint>
#include <cstring>
#include <memory>

#include "sim/ucode/command_model.h"
#include "win_driver/hardware/mhiff.h"

namespace {

constexpr MhiffGeneration kGenerations[] = {MhiffGeneration::Brisel, MhiffGeneration::Tolvar,
                                            MhiffGeneration::CalvexA, MhiffGeneration::CalvexB,
                                            MhiffGeneration::CalvexC};

union AnyRecord {
  TxResSpecifics tx;
  BeaconStatus beacon;
  StatisticsParams statistics;
  RxPhyParams phy;
  RxFrameInfo frame;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The payload in a buffer of exactly its size, so that any read past it is caught.
  const size_t length = size > 0xFFFF ? 0xFFFF : size;
  std::unique_ptr<uint8_t[]> payload(new uint8_t[length == 0 ? 1 : length]);
  if (length != 0) memcpy(payload.get(), data, length);

  for (MhiffGeneration g : kGenerations) {
    const MhiffCardSpec* card = mhiffGetCardSpec(g);
    for (ULONG i = 0; i < card->commandCount; ++i) {
      const MhiffSourceEntry& e = card->commands[i];
      if (e.row != kMhiffRowReceived || e.builder == nullptr) continue;
      AnyRecord record;
      memset(&record, 0, sizeof(record));
      e.builder(payload.get(), &record, static_cast<USHORT>(length));
    }
  }

  if (size >= 1) {
    // First byte: generation and command id of a command for the microcode model.
    static const sim::ucode::Generation kSim[] = {sim::ucode::Generation::Brisel, sim::ucode::Generation::Tolvar,
                                                  sim::ucode::Generation::CalvexA, sim::ucode::Generation::CalvexB,
                                                  sim::ucode::Generation::CalvexC};
    static const uint8_t kIds[] = {0x10, 0x11, 0x18, 0x19, 0x1C, 0x4E, 0x71, 0x72, 0x74,
                                   0x77, 0x80, 0x91, 0x98, 0xA9, 0xB3, 0xB6};
    sim::ucode::CommandModel model;
    const uint8_t selector = data[0];
    model.Apply(kSim[(selector >> 4) % 5], kIds[selector & 0xF],
                std::span<const uint8_t>(payload.get() + 1, length - 1));
  }
  return 0;
}
