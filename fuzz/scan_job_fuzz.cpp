// Scan job buffers of any length and content through the scan service's reader. Each
// buffer is its own exact allocation; every byte the view names is read, so that a view
// reaching past the buffer is caught, and the command it implies must fit its slot.
#include <cstdint>
#include <cstring>
#include <memory>

#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mscan.h"

// The libraries' calls into the upper MAC; none is reached from the reader.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<UCHAR[]> job(size ? new UCHAR[size] : nullptr);
  if (size) std::memcpy(job.get(), data, size);
  for (ULONG fixed : {760u, 764u}) {
    ScanJobRequest v{};
    if (mscnParseScanJob(job.get(), static_cast<ULONG>(size), fixed, &v) != NDIS_STATUS_SUCCESS) continue;
    UCHAR sink = 0;
    for (ULONG i = 0; i < v.channelCount * kScanJobChannelEntry; i++) sink ^= v.channels[i];
    for (ULONG i = 0; i < v.ssidCount; i++) {
      const UCHAR* e = v.ssids + i * kScanJobSsidEntry;
      ULONG length = 0;
      std::memcpy(&length, e, 4);
      if (length > 32) __builtin_trap();
      for (ULONG k = 0; k < length; k++) sink ^= e[4 + k];
    }
    for (ULONG i = 0; i < v.probeLength; i++) sink ^= v.probe[i];
    if (v.total > kScanCommandSlot || v.included > v.channelCount || v.ssidCount > kScanSsidSlots) __builtin_trap();
    // Keeps the reads.
    asm volatile("" : : "r"(sink));
  }
  return 0;
}
