// Arbitrary receive packets through the lower MAC's receive-complete upcall: any id and
// lengths, several packets laid one after the other in one buffer, lendable or
// copy-required, under every MAC type, on a lower MAC brought up over the simulated
// adapter (once per process), associated with one access point. Each input's buffer is
// its own exact allocation, so that a read past a packet is caught; what the upper side
// holds is returned at the end of the input, and the station's partial MSDUs are cleared,
// so that a lost descriptor or buffer shows as a leak.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/rx_queue.h"

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/framework/packet.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/data_path/mrx_special.h"

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

// The upper MAC is not part of this target: what goes up is dropped.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
std::vector<MacPacket*> g_held;
bool g_hold = false;
// Keeps what it is given when the input asks for it, else frees at once.
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue* packets) {
  for (MacPacketLinks* l = packets ? packets->first : nullptr, *next = nullptr; l; l = next) {
    next = l->next;
    auto* p = reinterpret_cast<MacPacket*>(l);
    if (g_hold)
      g_held.push_back(p);
    else if (p->freeAtOnce)
      *p->freeAtOnce = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

namespace {

FlowProcessor g_upper{};
const UCHAR kAp[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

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
    Mib* mib = context.lowerFp->mib;
    RxOnParams r{};
    std::memcpy(r.bssid, kAp, 6);
    r.deviceType = 3;
    r.filterFlags = 0x24;
    mibOrdVarLenTblSetLocked(mib, MIB_VL_RXON_SENT, sizeof(r), &r);
    SetStation(true);
  }
  // Adds the access point, or deletes it (its receive part then drops what it collected).
  void SetStation(bool add) {
    Mib* mib = context.lowerFp->mib;
    MibLockRequest request{};
    request.staTable = mib->staTable;
    imibAquireTblLock(mib, &request, 1, "fuzz");
    UCHAR isNew = 0, index = 0;
    void* record = nullptr;
    if (add)
      mibStaTblAdd(mib->staTable, kAp, 0, 0, &isNew, &record, &index);
    else
      mibStaTblDelete(mib->staTable, kAp);
    imibReleaseTblLock(mib, &request, 1, "fuzz");
  }
  platform::ndis::Adapter adapter;
  sim::ucode::SimNic nic;
  MiniportAdapterContext context;
  NDIS_HANDLE config = nullptr;  // open for the adapter's life, as the binding keeps it
};

}  // namespace

// Input: byte 0 the MAC type (low 2 bits), copy-required (bit 2), holding (bit 3), the
// promiscuous mode (bits 4-5), the promiscuous and raw filter bits (bit 6) and the
// receive-header mode (bit 7);
// then packets, each a u16 length and that many bytes, laid one after the other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();
  if (size < 1) return 0;
  FlowProcessor* fp = stack->context.lowerFp;
  mibOrdTblSet(fp->mib->ordTable, MIB_MAC_TYPE, data[0] & 3);
  const bool copyRequired = data[0] & 4;
  g_hold = data[0] & 8;
  // Bits 4-5: the promiscuous mode (3 off); bit 6: promiscuous packet filter bits.
  static ULONG mode = kMrxPmodeOff;
  const MrxPmodeChange change{mode, static_cast<ULONG>((data[0] >> 4) & 3)};
  if (change.next != mode) fpStartFlowWithEvent(fp, MMAC_EV_ISV_PMODE_STATE_CHANGE, 0, &change, sizeof(change));
  mode = change.next;
  MrxService* rx = mrxOf(fpGetServiceName(fp, "MmacRxService"));
  // Bit 6 also asks for raw data frames (raw copies of fragments and protected frames).
  constexpr ULONG kFilterBits = 0x00210020;
  if (rx) rx->packetFilter = (data[0] & 0x40) ? (rx->packetFilter | kFilterBits) : (rx->packetFilter & ~kFilterBits);
  // Bit 7: receive-header mode with sequence stamping, switched through its OID.
  ULONG rxHdr = (data[0] & 0x80) ? 3 : 0;
  ULONG rxHdrRead = 0, rxHdrNeeded = 0;
  OidEventRequest rxHdrRequest{};
  rxHdrRequest.buffer = &rxHdr;
  rxHdrRequest.bufferLength = sizeof(rxHdr);
  rxHdrRequest.bytesWritten = &rxHdrRead;
  rxHdrRequest.bytesNeeded = &rxHdrNeeded;
  rxHdrRequest.kind = 1;
  fpStartFlowWithEvent(fp, MMAC_EV_OID_SV_RX_HDR_MODE, 1, &rxHdrRequest, sizeof(rxHdrRequest));
  const size_t length = size - 1;
  std::unique_ptr<UCHAR[]> buffer(new UCHAR[length ? length : 1]);
  if (length) std::memcpy(buffer.get(), data + 1, length);
  size_t at = 0;
  while (at + 2 <= length) {
    const size_t n = buffer[at] | (buffer[at + 1] << 8);
    at += 2;
    const size_t bytes = n < length - at ? n : length - at;
    if (bytes == 0) break;
    AlonRxIndication ind{};
    ind.returnNow = copyRequired ? 1 : 0;
    ind.packet = buffer.get() + at;
    ind.packetLength = static_cast<ULONG>(bytes);
    mmacAlCbReceiveComplete(fp, &ind);
    // The sequence notification (196) comes through the notification upcall.
    if (ind.packet[0] == 0xC4) mmacAlCbNotification(fp, ind.packet, ind.packetLength);
    at += bytes;
  }
  for (MacPacket* p : g_held) mmacAlMpReturnPacket(fp, p);
  g_held.clear();
  stack->SetStation(false);
  stack->SetStation(true);
  return 0;
}
