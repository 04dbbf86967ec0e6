// Arbitrary bodies of one kind of received notification or response through that kind's
// converter of every chip generation. Built once per kind (FUZZ_ENTRY_txres, _beacon,
// _statistics, _rxphy, _rxframe); fuzz/tools/mhiff_seeds writes each kind's seeds.
#include <cstdint>
#include <cstring>
#include <memory>

#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/mhiff_generic.h"

namespace {

#if defined(FUZZ_ENTRY_txres)
constexpr UCHAR kId = TxCommand;
#elif defined(FUZZ_ENTRY_beacon)
constexpr UCHAR kId = BeaconNotification;
#elif defined(FUZZ_ENTRY_statistics)
constexpr UCHAR kId = StatisticsNotification;
#elif defined(FUZZ_ENTRY_rxphy)
constexpr UCHAR kId = RxPhyNotification;
#elif defined(FUZZ_ENTRY_rxframe)
constexpr UCHAR kId = RxFrameNotification;
#else
#error "FUZZ_ENTRY_<kind> names the converter"
#endif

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
  // The body in a buffer of exactly its size, so that any read past it is caught.
  const size_t length = size > 0xFFFF ? 0xFFFF : size;
  std::unique_ptr<uint8_t[]> body(new uint8_t[length == 0 ? 1 : length]);
  if (length != 0) memcpy(body.get(), data, length);
  for (MhiffGeneration g : kGenerations) {
    const MhiffSourceEntry* e = mhiffFindSourceEntry(g, kId, kMhiffRowReceived);
    if (e == nullptr || e->builder == nullptr) continue;
    AnyRecord record;
    memset(&record, 0, sizeof(record));
    e->builder(body.get(), &record, static_cast<USHORT>(length));
  }
  return 0;
}
