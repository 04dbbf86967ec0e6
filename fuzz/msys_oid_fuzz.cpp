// The system service's OID events with any buffer, length, kind and port, and the alive
// and error notifications with any bytes and length, on a lower MAC brought up over the
// simulated adapter (once per process). Each buffer is its own exact allocation, so that
// a read or write past its length is caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

// The upper MAC is not part of this target: what goes up is dropped.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

FlowProcessor g_upper{};

Alon* AlonOf(NDIS_HANDLE c) { return c ? static_cast<MiniportAdapterContext*>(c)->alon : nullptr; }
NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a ? a->adapterHandle : nullptr; }
NDIS_HANDLE NoConfig(MiniportAdapterContext*) { return nullptr; }
FlowProcessor* UpperOf(MiniportAdapterContext*) { return &g_upper; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

struct Stack {
  Stack() : nic(sim::device::Family::CalvexA) {
    sched::Reset();
    dbgLogConstruct();
    hwtest::InstallBindingEntries(AlonOf);
    static const FlowAdapterAccess flowAccess = {HandleOf, NoConfig};
    fpSetAdapterAccess(&flowAccess);
    static const MmacAdapterAccess access = {HandleOf, UpperOf, SetLower};
    mmacAlSetAdapterAccess(&access);
    context.adapterHandle = adapter.handle();
    platform::ndis::AttachDevice(adapter.handle(), &nic.device);
    config = platform::ndis::OpenConfiguration(adapter.config());
    platform::ndis::ResourceList resources(adapter.handle());
    if (mmacAlMpInitialize(&context, config, resources.get()) != NDIS_STATUS_SUCCESS) __builtin_trap();
    for (int i = 0; i < 200; i++) {
      sched::AdvanceUs(1000);
      sched::RunPending();
    }
  }
  platform::ndis::Adapter adapter;
  sim::ucode::SimNic nic;
  MiniportAdapterContext context;
  NDIS_HANDLE config = nullptr;  // open for the adapter's life, as the binding keeps it
};

#ifdef FUZZ_ENTRY_power
// The power target: suspend, the device power states and the hand-over commands, each of
// which may restart the NIC with milliseconds of virtual busy waits (fewer runs).
const ULONG kOids[] = {OID_PNP_SET_POWER, MMAC_CMD_SUSPEND_REQUEST, MMAC_CMD_CHANGE_OWNERSHIP,
                       MMAC_CMD_REGAIN_OWNERSHIP, MMAC_CMD_ME_ALIVE};
#else
const ULONG kOids[] = {
    OID_GEN_HARDWARE_STATUS,       OID_GEN_MEDIA_SUPPORTED,      OID_GEN_MEDIA_IN_USE,
    OID_GEN_MAXIMUM_LOOKAHEAD,     OID_GEN_MAXIMUM_FRAME_SIZE,   OID_GEN_TRANSMIT_BUFFER_SPACE,
    OID_GEN_RECEIVE_BUFFER_SPACE,  OID_GEN_TRANSMIT_BLOCK_SIZE,  OID_GEN_RECEIVE_BLOCK_SIZE,
    OID_GEN_VENDOR_ID,             OID_GEN_VENDOR_DESCRIPTION,   OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_DRIVER_VERSION,        OID_GEN_MAXIMUM_TOTAL_SIZE,   OID_GEN_MAC_OPTIONS,
    OID_GEN_MAXIMUM_SEND_PACKETS,  OID_GEN_VENDOR_DRIVER_VERSION, OID_GEN_PHYSICAL_MEDIUM,
    OID_GEN_RCV_ERROR,             OID_GEN_RCV_NO_BUFFER,        OID_GEN_STATISTICS,
    OID_802_3_MAXIMUM_LIST_SIZE,   OID_802_3_RCV_ERROR_ALIGNMENT, OID_802_3_XMIT_ONE_COLLISION,
    OID_802_3_XMIT_MORE_COLLISIONS, OID_DOT11_CURRENT_ADDRESS,   OID_DOT11_PERMANENT_ADDRESS,
    OID_DOT11_CURRENT_OPERATION_MODE, OID_VOKRA_ADAPTER_STATISTICS, OID_VOKRA_FIRMWARE_VERSION,
    OID_VOKRA_ADAPTER_CONFIGURATION, OID_VOKRA_DEVICE_INFORMATION, OID_VOKRA_ISV_SNIFFER_STATE,
    OID_VOKRA_ISV_PMODE_ENABLE,    OID_VOKRA_ISV_PMODE_DISABLE,  OID_VOKRA_ISV_CHANNEL_LIST,
    OID_VOKRA_ISV_PMODE_BAND_CHANNEL, OID_VOKRA_ISV_PMODE_BAND_CHANNEL_EX,
};
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();
  if (size < 3) return 0;
  FlowProcessor* fp = stack->context.lowerFp;
  const uint8_t which = data[0], mode = data[1] % 5, port = data[2] % 3;
  const size_t length = size - 3;
  std::unique_ptr<UCHAR[]> buffer(length ? new UCHAR[length] : nullptr);
  if (length) std::memcpy(buffer.get(), data + 3, length);
  ULONG written = 0, needed = 0, read = 0;
  const ULONG oid = kOids[which % (sizeof(kOids) / sizeof(kOids[0]))];
  const ULONG n = static_cast<ULONG>(length);
  switch (mode) {
    case 0: mmacAlMpQueryInformationWithPort(fp, oid, buffer.get(), n, &written, &needed, port); break;
    case 1: mmacAlMpSetInformationWithPort(fp, oid, buffer.get(), n, &written, &needed, port); break;
    case 2: mmacAlMpMethodInformationWithPort(fp, oid, buffer.get(), n, &written, &needed, n, &read, port); break;
    case 3:
    case 4:
      // An alive (1) or error (2) notification of any bytes and length.
      if (length) {
        buffer[0] = mode == 3 ? 1 : 2;
        mmacAlCbNotification(fp, buffer.get(), n);
      }
      break;
  }
  if ((mode == 0 || mode == 2) && written > length) __builtin_trap();
  return 0;
}
