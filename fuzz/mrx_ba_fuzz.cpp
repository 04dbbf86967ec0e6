// Block ack in both directions from outside: the QoS service's ADDBA and DELBA command
// buffers (recipient and originator), block-ack requests and aggregated MPDUs through the
// receive road, the firmware's block-ack reports (0xC5) and the link-quality service's
// session request, in any order, with the inactivity ticks between them, on a lower MAC
// brought up over the simulated adapter (once per process) with one access point. The
// access point is removed and added again after each input, so that whatever an input's
// agreements held is released.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/air/rx_source.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"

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
UCHAR g_own[6] = {};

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
    mibOrdVarLenTblGetLocked(mib, MIB_VL_MAC_ADDRESS, 6, g_own);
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

namespace {

// Lent packets stay valid as a ring buffer would, until the input's end has dropped what
// the reorder buffers held.
std::vector<std::unique_ptr<std::vector<UCHAR>>> g_lent;

void Receive(FlowProcessor* fp, std::vector<UCHAR> packet) {
  g_lent.push_back(std::make_unique<std::vector<UCHAR>>(std::move(packet)));
  std::vector<UCHAR>& p = *g_lent.back();
  AlonRxIndication ind{};
  ind.packet = p.data();
  ind.packetLength = static_cast<ULONG>(p.size());
  mmacAlCbReceiveComplete(fp, &ind);
}

std::vector<UCHAR> Notification(UCHAR id, const std::vector<uint8_t>& body) {
  std::vector<UCHAR> p(4, 0);
  p[0] = id;
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

void Command(FlowProcessor* fp, ULONG oid, const uint8_t* bytes, size_t n) {
  std::vector<UCHAR> buffer(bytes, bytes + n);
  ULONG read = 0, needed = 0;
  mmacAlMpSetInformation(fp, oid, n ? buffer.data() : nullptr, static_cast<ULONG>(n), &read, &needed);
}

}  // namespace

// Input: byte 0 the MAC type (low 2 bits, of the generations that aggregate: 1-3); then
// records {byte operation, byte length, that many bytes}. Operations (low 4 bits):
// 0 ADDBA request, 1 recipient DELBA, 2 recipient DELBA OID, 3 ADDBA response, 4 DELBA
// received, 5 HT ADDBA event, 6 initiator DELBA event, 7 a frame as an aggregated MPDU
// (0xC0 then 0xC1), 8 a frame as a lone MPDU, 9 a 0xC5 report, 10 one 32 ms tick; bits 7
// and 6 of 7 and 8 put this station's and the access point's addresses into the frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();
  if (size < 1) return 0;
  FlowProcessor* fp = stack->context.lowerFp;
  const int macType = 1 + (data[0] % 3);
  mibOrdTblSet(fp->mib->ordTable, MIB_MAC_TYPE, static_cast<ULONG>(macType));
  g_hold = false;
  size_t at = 1;
  while (at + 2 <= size) {
    const uint8_t op = data[at] & 0xF;
    const size_t n = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
    const uint8_t* b = data + at + 2;
    at += 2 + n;
    switch (op) {
      case 0: Command(fp, MMAC_CMD_ADDBA_REQUEST, b, n); break;
      case 1: Command(fp, MMAC_CMD_RECIPIENT_DELBA, b, n); break;
      case 2: Command(fp, OID_ZWLAN_RECIPIENT_DELBA_REQ, b, n); break;
      case 3: Command(fp, MMAC_CMD_ADDBA_RESPONSE, b, n); break;
      case 4: Command(fp, MMAC_CMD_RECIPIENT_DELBA_RECEIVED, b, n); break;
      case 5:
      case 6: {
        std::vector<UCHAR> d(b, b + n);
        fpStartFlowWithEvent(fp, op == 5 ? MMAC_EV_HT_ADDBA : MMAC_EV_INITIATOR_DELBA, 0, n ? d.data() : nullptr,
                             static_cast<ULONG>(n));
        break;
      }
      case 7:
      case 8: {
        sim::air::Reception r;
        r.aggregated = op == 7;
        std::vector<uint8_t> frame(b, b + n);
        // Bits 6 and 7 of the operation address the frame from the access point to us.
        if ((data[at - 2 - n] & 0x80) && frame.size() >= 10) std::memcpy(frame.data() + 4, g_own, 6);
        if ((data[at - 2 - n] & 0x40) && frame.size() >= 16) std::memcpy(frame.data() + 10, kAp, 6);
        if (macType == 1) {
          Receive(fp, Notification(0xC3, sim::air::RxFrame(1, r, frame)));
        } else {
          Receive(fp, Notification(0xC0, sim::air::RxPhy(macType, r)));
          Receive(fp, Notification(0xC1, sim::air::RxMpdu(frame, r.status)));
        }
        break;
      }
      case 9: {
        std::vector<UCHAR> packet = Notification(0xC5, std::vector<uint8_t>(b, b + n));
        mmacAlCbSequenceReport(fp, packet.data(), static_cast<ULONG>(packet.size()));
        break;
      }
      default:
        sched::AdvanceUs(32000);
        sched::RunPending();
        break;
    }
    sched::AdvanceUs(200);
    sched::RunPending();
  }
  for (MacPacket* p : g_held) mmacAlMpReturnPacket(fp, p);
  g_held.clear();
  stack->SetStation(false);
  stack->SetStation(true);
  g_lent.clear();
  return 0;
}
