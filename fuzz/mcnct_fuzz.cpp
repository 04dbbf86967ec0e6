// The connection service's outside inputs on a lower MAC built once over a simulated
// CalvexC adapter: every event it handles with arbitrary buffers (internal commands
// with any length and kind, raw events with any data), ParsedBeacons whose elements are
// arbitrary bytes, replies of any status and flags to its callbacks, and the
// microcode's refusals and lost replies. The clock moves after each step.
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
#include "win_driver/lower_mac/core/mcnct_internal.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"

#include "fuzz/lower_stand_in.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "mcnct_fuzz: %s\n", what);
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
    {MMAC_CMD_ADD_LINK, MMAC_EV_ADD_LINK},
    {MMAC_CMD_REMOVE_LINK, MMAC_EV_REMOVE_LINK},
    {MMAC_CMD_POST_JOIN, MMAC_EV_POST_JOIN},
    {MMAC_CMD_TERMINATION, MMAC_EV_TERMINATION},
    {MMAC_CMD_PREAMBLE_MODE, MMAC_EV_PREAMBLE_MODE},
    {MMAC_CMD_PRE_JOIN, MMAC_EV_PRE_JOIN},
    {MMAC_CMD_HT_ACTION_RECEIVED, MMAC_EV_HT_ACTION_RECEIVED},
    {OID_ZWLAN_SEND_MIMO_PS_HT_ACTION, MMAC_EV_OID_SEND_MIMO_PS_HT_ACTION},
    {MMAC_CMD_APSD, MMAC_EV_APSD},
    {OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, MMAC_EV_OID_QOS_UAPSD_DEEP_SLEEP_MODE},
    {OID_SV_RLC_PARAMETERS, MMAC_EV_OID_SV_RLC_PARAMETERS},
    {MMAC_CMD_BSS_ACTIVE_ENTRY_CHANGED, MMAC_EV_BSS_ACTIVE_ENTRY_CHANGED},
    {MMAC_CMD_BEACON_ORDINAL_UPDATED, MMAC_EV_BEACON_ORDINAL_UPDATED},
};
constexpr ULONG kRawEvents[] = {MMAC_EV_RXON_CMD_UPDATED, MMAC_EV_RXON_CMD_UPDATED_SV, MMAC_EV_DELETE_STATION,
                                MMAC_EV_RESUME,           MMAC_EV_RESET_COMPLETE,      MMAC_EV_WOW_CONFIG,
                                MMAC_EV_WOW_CONFIG_COMPLETE, MMAC_EV_RADIO_OFF,        MMAC_EV_RADIO_ON,
                                MMAC_EV_ANTENNA_STATUS,   MMAC_EV_CAM_POWER_STATE,     MMAC_EV_RX_CRC_OK,
                                MMAC_EV_SETUP,            MMAC_EV_RXON_CMD_FILL};
constexpr ULONG kKnobs[] = {MIB_HT_MODE,          MIB_SM_POWER_SAVE,          MIB_RLC_CAM_STATE,
                            MIB_CHAIN_NOISE_RX_CHAINS, MIB_APSD_ENABLED,      MIB_SCAN_IDLE,
                            MIB_DIVERSITY_11G,    MIB_DIVERSITY_11A,          MIB_SV_RXON_OVERRIDE,
                            MIB_CURRENT_OPERATION_MODE, MIB_SNIFFER_CHANNEL,  MIB_SNIFFER_BAND,
                            MIB_CHANNEL_WIDTH_24, MIB_CHANNEL_WIDTH_52,       MIB_PREAMBLE_MODE,
                            MIB_RADIO_OFF};

// A beacon update whose buffer holds the step's bytes, listed as the management-frame
// service lists a frame's elements; the fixed fields come from the first bytes.
void SendBeacon(FlowProcessor* fp, ULONG index, const UCHAR* bytes, size_t n) {
  std::vector<ULONG64> storage((kBeaconUpdateLength + 7) / 8, 0);
  auto* data = reinterpret_cast<UCHAR*>(storage.data());
  std::memcpy(data, &index, sizeof(index));
  auto* b = reinterpret_cast<ParsedBeacon*>(data + kBeaconUpdateRecordOffset);
  const size_t fixed = n < 18 ? n : 18;
  std::memcpy(reinterpret_cast<UCHAR*>(b) + 6, bytes, fixed);
  b->elements = b->buffer;
  const size_t e = n - fixed < kParsedBeaconBufferLength ? n - fixed : kParsedBeaconBufferLength;
  std::memcpy(b->buffer, bytes + fixed, e);
  IeDescriptor ie{};
  for (size_t at = 0; at + 2 <= e && at + 2 + b->buffer[at + 1] <= e; at += 2 + b->buffer[at + 1]) {
    UCHAR* element = b->buffer + at;
    ULONG list = IeKindTable[element[0]];
    if (element[0] == kIeIdVendor) list = element[1] >= 1 ? 36 + element[2] % 13 : 0;
    if (ie.lists[list].count < kIeListMaxElements) utilAppendAnIePtrIntoIeDesc(nullptr, &ie.lists[list], element);
  }
  std::memcpy(&b->ie, &ie, sizeof(ie));
  OidEventRequest request{};
  ULONG written = 0, needed = 0;
  request.oid = MMAC_CMD_BEACON_ORDINAL_UPDATED;
  request.buffer = data;
  request.bufferLength = kBeaconUpdateLength;
  request.kind = kOidKindPrivateSet;
  request.bytesWritten = &written;
  request.bytesNeeded = &needed;
  fpStartFlowWithEvent(fp, MMAC_EV_BEACON_ORDINAL_UPDATED, 1, &request, kOidEventRequestLength);
  utilClearIeDesc(&ie);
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
  Mib* mib = fp->mib;
  auto& model = lower->nic.microcode.commands().Conn();
  auto* service = reinterpret_cast<ConnectionService*>(fp->services->slots[kMcnctServiceId - 1]);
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
    switch (selector % 6) {
      case 0: {  // an internal command or OID, any length, kind and pointers
        if (n < 1) break;
        const OidTarget& t = kCommands[bytes[0] % (sizeof(kCommands) / sizeof(kCommands[0]))];
        OidEventRequest request{};
        ULONG written = 0, needed = 0;
        request.oid = t.oid;
        request.buffer = n > 1 ? bytes.get() + 1 : nullptr;
        request.bufferLength = n > 1 ? static_cast<ULONG>(n - 1) : 0;
        request.kind = static_cast<USHORT>((selector >> 3) % 8);
        request.bytesWritten = selector & 0x40 ? nullptr : &written;
        request.bytesNeeded = selector & 0x80 ? nullptr : &needed;
        fpStartFlowWithEvent(fp, t.eventId, 1, &request, kOidEventRequestLength);
        if (request.buffer && written > request.bufferLength) Fail("more bytes written than the buffer holds");
        break;
      }
      case 1: {  // a raw event with any data
        if (n < 1) break;
        const ULONG id = kRawEvents[bytes[0] % (sizeof(kRawEvents) / sizeof(kRawEvents[0]))];
        if (id == MMAC_EV_RX_CRC_OK) {
          MpduDesc mpdu{};
          RtlCopyMemory(&mpdu.phy, bytes.get(), n < sizeof(mpdu.phy) ? n : sizeof(mpdu.phy));
          MrxCrcRecord record{nullptr, (selector & 0x10) ? &mpdu : nullptr, 1, 0};
          fpStartFlowWithEvent(fp, id, 0, &record, (selector & 0x20) ? sizeof(record) : 16);
        } else {
          fpStartFlowWithEvent(fp, id, 0, n > 1 ? bytes.get() + 1 : nullptr, static_cast<ULONG>(n - 1));
        }
        break;
      }
      case 2: {  // a beacon with arbitrary elements, then a join or an entry change with it
        const ULONG index = (selector & 0x40) ? MIB_VL_ACTIVE_BEACON : MIB_VL_CANDIDATE_BEACON;
        SendBeacon(fp, (selector & 0x18) == 0x18 ? (selector & 7) : index, bytes.get(), n);
        break;
      }
      case 3:  // the microcode refuses, loses or answers with another add-station status
        if (n >= 2) {
          if (bytes[0] & 1) model.RefuseNext(bytes[1], 1);
          if (bytes[0] & 2) lower->nic.microcode.commands().DropReplies(bytes[1], 1);
          if (bytes[0] & 4) model.SetAddStaStatus(bytes[1] % 6);
        }
        break;
      case 4: {  // a reply of any bytes to one of the service's callbacks
        if (n < 1) break;
        TxReply reply{bytes.get(), static_cast<ULONG>(n), static_cast<BOOLEAN>(selector & 0x20 ? 1 : 0)};
        void* record = mibStaTblGetByIdx(mib->staTable, 0);
        PVOID pair[2] = {(selector & 0x40) ? nullptr : record, nullptr};
        const TxCompletionCallback callbacks[] = {mcnctCbRxOnCmd, mcnctCbRxOnAssocCmd, mcnctCbRxOnCmdSV,
                                                  mcnctCbAddStaCmd, mcnctCbAddStaCmdBrdcstAddr};
        callbacks[(selector >> 3) % 5](service, &reply, pair);
        break;
      }
      case 5:  // one of the neighbours' ordinals
        if (n >= 5) {
          ULONG value = 0;
          std::memcpy(&value, bytes.get() + 1, 4);
          mibOrdTblSet(mib->ordTable, kKnobs[bytes[0] % (sizeof(kKnobs) / sizeof(kKnobs[0]))], value);
        }
        break;
    }
    sched::AdvanceUs(static_cast<uint64_t>(selector) * 100);
    sched::RunPending();
  }
  return 0;
}
