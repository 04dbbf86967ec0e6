// The IBSS connection service's outside inputs on a lower MAC built once over a simulated
// CalvexC adapter: its commands and OIDs with any length and kind (join, beacon template,
// excluded list, association enumeration, antenna diversity, power-management state),
// well-formed IBSS joins and templates whose elements are arbitrary bytes, received MSDUs
// holding arbitrary frames (often addressed to the IBSS), who-is-awake notifications of
// any length, and its raw events. The clock moves after each step, so peers age.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/device/eeprom_image.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/micnct_internal.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"

#include "fuzz/lower_stand_in.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "micnct_fuzz: %s\n", what);
  std::abort();
}

struct Lower : StandInLower {
  // The spectrum service builds the channel table from the image at start-up: HT allowed,
  // channels valid and not, 40 MHz records of every side, and one pair (52/56) invalid.
  Lower() : StandInLower(sim::device::Family::CalvexC) {
    sim::device::EepromFields image;
    image.fat52[2].flags = 0;
    nic.device.SetEeprom(sim::device::BuildEepromImage(sim::device::Family::CalvexC, image));
    if (!InitializeLower(adapter, nic.device, context)) Fail("the lower MAC did not build");
    Mib* mib = context.lowerFp->mib;
    mibOrdTblSet(mib->ordTable, MIB_SCAN_IDLE, 1);
    if (!AwaitSetupComplete()) Fail("start-up did not complete");
  }
};

struct OidTarget {
  ULONG oid;
  ULONG eventId;
};
constexpr OidTarget kCommands[] = {
    {MMAC_CMD_JOIN, MMAC_EV_JOIN},
    {MMAC_CMD_IBSS_BEACON, MMAC_EV_IBSS_BEACON},
    {MMAC_CMD_EXCLUDED_MAC_LIST, MMAC_EV_EXCLUDED_MAC_LIST},
    {MMAC_CMD_ENUM_ASSOCIATION_INFO, MMAC_EV_ENUM_ASSOCIATION_INFO},
    {OID_VOKRA_ANTENNA_DIVERSITY, MMAC_EV_OID_ANTENNA_DIVERSITY},
    {MMAC_CMD_IBSS_POWER_MGMT_STATE, MMAC_EV_IBSS_POWER_MGMT_STATE},
    {MMAC_CMD_TERMINATION, MMAC_EV_TERMINATION},
};
constexpr ULONG kRawEvents[] = {MMAC_EV_RADIO_OFF,          MMAC_EV_RADIO_ON,         MMAC_EV_RESET_INIT,
                                MMAC_EV_RESET_COMPLETE,     MMAC_EV_SUSPEND,          MMAC_EV_RESUME,
                                MMAC_EV_SETUP,              MMAC_EV_RXON_CMD_UPDATED, MMAC_EV_RXON_CMD_FILL,
                                MMAC_EV_STATION_TABLE_DAEMON, MMAC_EV_ATIM_REQUEST_UPDATED,
                                MMAC_EV_DELETE_STATION,     MMAC_EV_NTF_BEACON_STATUS};
constexpr UCHAR kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

NDIS_STATUS Request(FlowProcessor* fp, const OidTarget& t, void* buffer, size_t n, USHORT kind, bool counters) {
  OidEventRequest request{};
  ULONG written = 0, needed = 0;
  request.oid = t.oid;
  request.buffer = n ? buffer : nullptr;
  request.bufferLength = static_cast<ULONG>(n);
  request.kind = kind;
  request.bytesWritten = counters ? &written : nullptr;
  request.bytesNeeded = counters ? &needed : nullptr;
  const NDIS_STATUS status = fpStartFlowWithEvent(fp, t.eventId, 1, &request, kOidEventRequestLength);
  if (request.buffer && written > request.bufferLength) Fail("more bytes written than the buffer holds");
  return status;
}

// An IBSS join on the fixed BSSID; channel, band and interval from the step's bytes.
void Join(FlowProcessor* fp, const UCHAR* bytes, size_t n) {
  std::vector<UCHAR> j(kJoinRequestLength, 0);
  const ULONG kind = kConnectionKindIbss;
  const USHORT channel = n > 0 ? static_cast<USHORT>(bytes[0] % 16) : 6;
  const USHORT band = n > 1 ? static_cast<USHORT>(bytes[1] % 3) : 0;
  // Short intervals only make the simulated adapter send more beacons.
  const USHORT interval = static_cast<USHORT>(100 + (n > 2 ? bytes[2] : 0));
  std::memcpy(j.data() + kJoinChannelOffset, &channel, 2);
  std::memcpy(j.data() + kJoinBssidOffset, kBssid, 6);
  std::memcpy(j.data() + kJoinKindOffset, &kind, 4);
  std::memcpy(j.data() + kJoinBeaconIntervalOffset, &interval, 2);
  std::memcpy(j.data() + kJoinBandOffset, &band, 2);
  Request(fp, kCommands[0], j.data(), j.size(), kOidKindPrivateSet, true);
}

// A beacon template: the step's bytes as fixed fields and elements, each element that
// fits listed as the upper MAC lists it.
void Template(FlowProcessor* fp, const UCHAR* bytes, size_t n) {
  std::unique_ptr<UCHAR[]> storage(new UCHAR[n + 1]);
  if (n) std::memcpy(storage.get(), bytes, n);
  MgmtFrameDescriptor d{};
  d.header.frameControl = 0x0080;
  std::memset(d.header.address1, 0xFF, 6);
  std::memcpy(d.header.address3, kBssid, 6);
  d.fixedFields = storage.get();
  d.fixedFieldsLength = n < kIbssFixedFieldsLength ? static_cast<ULONG>(n) : kIbssFixedFieldsLength;
  d.writePosition = storage.get() + n;
  UCHAR* e = storage.get();
  for (size_t at = d.fixedFieldsLength; at + 2 <= n && at + 2 + e[at + 1] <= n; at += 2 + e[at + 1]) {
    IeList* list = &d.ie.lists[IeKindTable[e[at]]];
    if (list->count < kIeListMaxElements) utilAppendAnIePtrIntoIeDesc(nullptr, list, e + at);
  }
  Request(fp, kCommands[1], &d, sizeof(d), kOidKindPrivateSet, true);
  utilClearIeDesc(&d.ie);
}

// A received MSDU of the step's bytes; the flags put the IBSS's BSSID in address 3 and
// make it a beacon, so that most frames get past the first checks.
void Receive(FlowProcessor* fp, uint8_t selector, const UCHAR* bytes, size_t n) {
  std::unique_ptr<UCHAR[]> frame(new UCHAR[n ? n : 1]);
  if (n) std::memcpy(frame.get(), bytes, n);
  if ((selector & 0x08) && n >= 22) std::memcpy(frame.get() + 16, kBssid, 6);
  if ((selector & 0x10) && n >= 2) {
    frame[0] = 0x80;
    frame[1] &= 0x7C;
  }
  MsduDesc msdu{};
  msdu.data = (selector & 0x20) ? nullptr : frame.get();
  msdu.length = static_cast<USHORT>(n);
  MrxMsduEventRecord record{(selector & 0x40) ? nullptr : &msdu, static_cast<UCHAR>((selector & 0x80) ? 1 : 0)};
  const ULONG recordLength = (selector & 0x04) ? 8 : sizeof(record);
  fpStartFlowWithEvent(fp, MMAC_EV_RX_MSDU_READY, 0, &record, recordLength);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLowerStandIn();
  return 0;
}

// Steps: a selector byte, a length byte, then that many bytes (cut at the input's end).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Lower* lower = new Lower();
  FlowProcessor* fp = lower->context.lowerFp;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t selector = data[at];
    size_t n = data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    // Exact-size copies: a read past the step's bytes is caught.
    std::unique_ptr<UCHAR[]> bytes(new UCHAR[n ? n : 1]);
    if (n) std::memcpy(bytes.get(), data + at, n);
    at += n;
    ULONG64 advanceUs = static_cast<ULONG64>(selector) * 100;
    switch (selector % 7) {
      case 0: {  // a command or OID, any bytes, length and kind
        if (n < 1) break;
        const OidTarget& t = kCommands[bytes[0] % (sizeof(kCommands) / sizeof(kCommands[0]))];
        Request(fp, t, bytes.get() + 1, n - 1, static_cast<USHORT>((selector >> 3) % 8), !(selector & 0x80));
        break;
      }
      case 1:
        Join(fp, bytes.get(), n);
        break;
      case 2:
        Template(fp, bytes.get(), n);
        break;
      case 3:
        Receive(fp, selector, bytes.get(), n);
        break;
      case 4: {  // a who-is-awake notification of any length; the record itself cut or not
        MmacNotificationRecord note{(selector & 0x08) ? nullptr : bytes.get(), static_cast<ULONG>(n)};
        fpStartFlowWithEvent(fp, MMAC_EV_NTF_WHO_IS_AWAKE, 0, &note, (selector & 0x10) ? 8 : sizeof(note));
        break;
      }
      case 5: {  // a raw event with any data
        if (n < 1) break;
        const ULONG id = kRawEvents[bytes[0] % (sizeof(kRawEvents) / sizeof(kRawEvents[0]))];
        if (id == MMAC_EV_NTF_BEACON_STATUS) {
          MmacNotificationRecord note{bytes.get() + 1, static_cast<ULONG>(n - 1)};
          fpStartFlowWithEvent(fp, id, 0, &note, sizeof(note));
        } else {
          fpStartFlowWithEvent(fp, id, 0, n > 1 ? bytes.get() + 1 : nullptr, static_cast<ULONG>(n - 1));
        }
        break;
      }
      case 6:  // an ageing tick comes due
        advanceUs = kIbssAgeingTickMs * 1000;
        break;
    }
    sched::AdvanceUs(advanceUs);
    sched::RunPending();
  }
  return 0;
}
