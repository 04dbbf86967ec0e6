// A lower MAC on a simulated adapter for the spectrum and radar services, with recorders
// in the places of the neighbours that are not built yet (calibration, measurement); the
// connection service is the real one.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include "sim/device/eeprom_image.h"
#include "win_driver/lower_mac/core/mspctrm_internal.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"

namespace mmactest {

// Events the services post for neighbours, with a copy of their data.
struct SpectrumPosted {
  ULONG id;
  std::vector<UCHAR> data;
};
std::vector<SpectrumPosted>& PostedEvents();
NDIS_STATUS RecordPosted(MacService*, FlowContext*, MacEvent* event);

class SpectrumTest : public McnctTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Records what calibration and measurement would receive, and the RXON updates.
  void Subscriptions() override;

  SpectrumService* Spectrum() { return reinterpret_cast<SpectrumService*>(fp()->services->slots[kMspctrmServiceId - 1]); }
  MibChannelRecord& Rec(ULONG band, ULONG channel) { return mib()->chTable->records[band][channel]; }
  UCHAR EepFlags(ULONG band, ULONG channel) { return Rec(band, channel).eepromInfo[kChEepFlags]; }
  UCHAR Flags(ULONG band, ULONG channel) { return Rec(band, channel).currentInfo[kChInfoFlags]; }
  UCHAR Limit(ULONG band, ULONG channel) { return Rec(band, channel).currentInfo[kChInfoLimit]; }
  // A registry integer the driver wrote; 0xFFFFFFFF when none.
  ULONG RegistryInt(const char* name);

  // OID-raised requests through the lower MAC's entries; the buffer stays in buffer_.
  NDIS_STATUS Query(ULONG oid, std::vector<UCHAR> bytes);
  NDIS_STATUS Set(ULONG oid, std::vector<UCHAR> bytes);
  // One flow of an event with a copy of the bytes as data.
  NDIS_STATUS Post(ULONG eventId, const void* data = nullptr, ULONG length = 0);

  // The prepared (slot 6) and last-sent (slot 7) RXON records.
  void SetRxon(ULONG slot, const RxOnParams& rxon);
  RxOnParams Rxon(ULONG slot);

  size_t PostedCount(ULONG id) const;

  std::vector<UCHAR> buffer_;
  ULONG written_ = 0, needed_ = 0;
};

// Little-endian building of request buffers.
inline void Put32(std::vector<UCHAR>& b, size_t at, ULONG v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}
inline void Put16(std::vector<UCHAR>& b, size_t at, USHORT v) {
  b[at] = static_cast<UCHAR>(v);
  b[at + 1] = static_cast<UCHAR>(v >> 8);
}
inline ULONG Get32(const std::vector<UCHAR>& b, size_t at) {
  ULONG v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline USHORT Get16(const std::vector<UCHAR>& b, size_t at) {
  USHORT v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

}  // namespace mmactest
