// Arbitrary firmware memory for the SMBIOS search: the entry-point scan and the
// structure walk over the input itself (an exact-size copy, so a read past it is
// caught), and the whole search through physical memory with a valid entry point that
// places the input as the table at an address and with a length the input picks (the
// table may run past the mapped window).
//   byte 0      structure type searched (bit 7: with a second pattern)
//   bytes 1-2   table length the entry point states
//   bytes 3-4   table address: 0xF0010 + 4 * this (behind the entry point at 0xF0000)
//   the rest    the table
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/kernel/kernel.h"
#include "win_driver/lower_mac/core/msys_internal.h"
#include "win_driver/lower_mac/core/msys_led.h"

namespace {

const UCHAR kFirst[] = {'A', 'r', 'd', 'u', 'n', 'e'};
const UCHAR kSecond[] = {'Z', 'e', 'l', 'k'};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<UCHAR[]> copy(new UCHAR[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const ULONG length = static_cast<ULONG>(size);

  MsysSmbiosTable table{};
  if (prvmSysSmbiosFindEntryPoint(copy.get(), length, &table) == NDIS_STATUS_SUCCESS) Check(length >= 15);
  for (UCHAR type : {UCHAR{1}, UCHAR{5}, UCHAR{15}, size ? static_cast<UCHAR>(data[0]) : UCHAR{0}}) {
    ULONG found = 9;
    Check(prvmSysSmbiosWalk(copy.get(), length, type, kFirst, sizeof(kFirst), kSecond, sizeof(kSecond), &found) ==
          NDIS_STATUS_SUCCESS);
    Check(found <= 1);
  }

  if (size < 5) return 0;
  const UCHAR type = data[0] & 0x7F;
  const USHORT stated = static_cast<USHORT>(data[1] | (data[2] << 8));
  const ULONG address = 0xF0010 + static_cast<ULONG>(data[3] | (data[4] << 8)) * 4;
  platform::PhysicalMemoryClear();
  UCHAR ep[16] = {'_', 'D', 'M', 'I', '_', 0};
  ep[6] = static_cast<UCHAR>(stated);
  ep[7] = static_cast<UCHAR>(stated >> 8);
  for (int i = 0; i < 4; i++) ep[8 + i] = static_cast<UCHAR>(address >> (8 * i));
  ep[14] = 0x24;
  UCHAR sum = 0;
  for (int i = 0; i < 15; i++) sum = static_cast<UCHAR>(sum + ep[i]);
  ep[5] = static_cast<UCHAR>(-sum);
  platform::PhysicalMemoryWrite(0xF0000, ep, sizeof(ep));
  platform::PhysicalMemoryWrite(address, data + 5, size - 5);
  ULONG found = 9;
  Check(prvmSysFindSmbiosStrings(type, kFirst, sizeof(kFirst), (data[0] & 0x80) ? kSecond : nullptr,
                                 sizeof(kSecond), &found) == NDIS_STATUS_SUCCESS);
  Check(found <= 1);
  Check(platform::PhysicalMappingCount() == 0);
  return 0;
}
