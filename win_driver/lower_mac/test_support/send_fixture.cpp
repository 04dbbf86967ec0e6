/*
 * Builds a lower MAC over a simulated adapter and stands in for the layer above it. The LowerStack
 * constructor installs the accessors, initialises the MAC and runs the clock; OpenDataGate and
 * AddAp then work through the lowerFp that SetLower stored in the context. An Msdu supplies one
 * frame to send, and its completion arrives at hmacAlPtSendComplete. The completion count, the
 * recording vector and the program name are file-wide, so stacks living side by side share them,
 * and building a new stack does not clear the count.
 */
#include "win_driver/lower_mac/test_support/send_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sched/sched.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/test_support/station_rates.h"

namespace {
size_t gCompleted = 0;
std::vector<MacPacket*>* gRecord = nullptr;
const char* gProgram = "lower MAC";
}  // namespace

// ---- The upper MAC's stand-in ----------------------------------------------------------

NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket* packet, ULONG) {
  gCompleted++;
  // Only the pointer is kept, so the vector must outlive the recording or be detached with nullptr
  // first, and an entry is of use only while its packet exists.
  if (gRecord) gRecord->push_back(packet);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue* packets) {
  for (MacPacketLinks* l = packets ? packets->first : nullptr; l; l = l->next) {
    // The cast relies on the links sitting at the very start of MacPacket.
    auto* p = reinterpret_cast<MacPacket*>(l);
    if (p->freeAtOnce) *p->freeAtOnce = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

namespace lmtest {

size_t CompletedCount() { return gCompleted; }
void ClearCompleted() { gCompleted = 0; }
void RecordCompletions(std::vector<MacPacket*>* into) { gRecord = into; }

void Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", gProgram, what);
  std::abort();
}

namespace {

FlowProcessor gUpper{};

Alon* AlonOf(NDIS_HANDLE c) { return c ? static_cast<MiniportAdapterContext*>(c)->alon : nullptr; }
NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a ? a->adapterHandle : nullptr; }
NDIS_HANDLE NoConfig(MiniportAdapterContext*) { return nullptr; }
FlowProcessor* UpperOf(MiniportAdapterContext*) { return &gUpper; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

}  // namespace

// With a body of 100 and qosTid 5 the header is 26 bytes, the frame 26 + 8 + 100 = 134 and the
// payload offset 34; without QoS they are 24, 132 and 32.
Msdu::Msdu(NDIS_HANDLE a, ULONG body, const UCHAR* receiver, int qosTid) : adapter(a) {
  const ULONG header = qosTid >= 0 ? 26 : 24;
  std::vector<uint8_t> frame(header + 8 + body, 0x5A);
  frame[0] = qosTid >= 0 ? 0x88 : 0x08;
  // To DS is set, so address 1 is the receiver, address 2 the source and address 3 the final
  // destination. The `receiver` argument changes address 1 alone; address 3 stays kAp.
  frame[1] = 0x01;
  std::memcpy(&frame[4], receiver, 6);
  std::memcpy(&frame[10], kOwn, 6);
  std::memcpy(&frame[16], kAp, 6);
  frame[22] = frame[23] = 0;
  if (qosTid >= 0) {
    frame[24] = static_cast<uint8_t>(qosTid);
    frame[25] = 0;
  }
  const uint8_t llc[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  std::memcpy(&frame[header], llc, 8);
  length = static_cast<ULONG>(frame.size());
  NdisMAllocateSharedMemory(adapter, length, FALSE, &va, &pa);
  std::memcpy(va, frame.data(), frame.size());
  nbl = std::make_unique<platform::ndis::TestNbl>(std::vector<std::vector<uint8_t>>{frame});
  // The list type ends in an open array with no room of its own, so space for the single element
  // is added.
  sg.assign(sizeof(SCATTER_GATHER_LIST) + sizeof(SCATTER_GATHER_ELEMENT), 0);
  auto* list = reinterpret_cast<SCATTER_GATHER_LIST*>(sg.data());
  list->NumberOfElements = 1;
  list->Elements[0].Address.QuadPart = pa.QuadPart;
  list->Elements[0].Length = length;
  // The head points at info and sg inside this same block, which is why an Msdu can't be copied
  // and must stay in place until its send is over.
  MacTxPacketBlock& b = block;
  b.head.kind = kMacPacketKindNdis;
  b.head.frameCarrier = nbl->nbl();
  b.head.info = &b.info;
  b.head.sgRecord = &b.sg;
  b.sg.list = list;
  b.sg.netBufferList = static_cast<PNET_BUFFER_LIST>(nbl->nbl());
  b.sg.bufferSize = kMacPacketSgBufferBytes;
  b.sg.buffer = b.sgBuffer;
  TxPacketInfo& i = b.info;
  i.size = kTxPacketInfoSize;
  i.payloadOffset = header + 8;
  i.payloadLength = body;
  i.headerCopyCapacity = kTxHeaderCopyBytes;
  i.headerCopyLength = header + 8;
  std::memcpy(i.headerCopy, frame.data(), header + 8);
  i.lifetime = 0xFFFFFFFF;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  i.arrivalTime = static_cast<ULONG64>(now.QuadPart);
}

Msdu::~Msdu() {
  // The length and cache flag must match the allocation, and the adapter must still exist, so
  // destroy each Msdu before its LowerStack.
  if (va) NdisMFreeSharedMemory(adapter, length, FALSE, va, pa);
}

LowerStack::LowerStack(const LowerStackOptions& o) : nic(o.family), lockOwner_(o.lockOwner) {
  gProgram = o.program;
  if (o.resetOnce) {
    // A function-local static is initialised once per process, so later stacks taking this branch
    // skip the reset. A reset made by the other branch isn't remembered here.
    static const bool reset = (sched::Reset(), true);
    (void)reset;
  } else {
    sched::Reset();
  }
  dbgLogConstruct();
  hwtest::InstallBindingEntries(AlonOf);
  // Static, so the address handed over stays valid after the constructor returns.
  static const FlowAdapterAccess flowAccess = {HandleOf, NoConfig};
  fpSetAdapterAccess(&flowAccess);
  static const MmacAdapterAccess access = {HandleOf, UpperOf, SetLower};
  mmacAlSetAdapterAccess(&access);
  context.adapterHandle = adapter.handle();
  if (o.registry) o.registry(adapter.config());
  platform::ndis::AttachDevice(adapter.handle(), &nic.device);
  config = platform::ndis::OpenConfiguration(adapter.config());
  platform::ndis::ResourceList resources(adapter.handle());
  if (mmacAlMpInitialize(&context, config, resources.get()) != NDIS_STATUS_SUCCESS) Fail("the lower MAC did not build");
  Run(200);
}

void LowerStack::OpenDataGate() {
  RxOnParams r{};
  std::memcpy(r.bssid, kAp, 6);
  std::memcpy(r.nodeAddress, kOwn, 6);
  r.deviceType = 3;
  r.rxChainWord = 0x1402;  // chain A, one stream
  r.ofdmBasicRates = 1;
  r.cckBasicRates = 1;
  r.associationId = 5;
  r.flags = 1;  // 2.4 GHz
  r.filterFlags = 0x24;
  r.channel = 6;
  // The event below carries no payload, so the RXON has to be in the table before it is raised.
  mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(r), &r);
  if (fpStartFlowWithEvent(context.lowerFp, MMAC_EV_RXON_CMD_SENT, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
    Fail("the RXON event did not run");
  Run(5);
}

void LowerStack::AddAp(bool ht) {
  Mib* m = mib();
  MibLockRequest request{};
  request.staTable = m->staTable;
  imibAquireTblLock(m, &request, 1, lockOwner_);
  UCHAR isNew = 0, index = 0;
  void* record = nullptr;
  StationRateRecord* field = nullptr;
  mibStaTblAddAP(m->staTable, kAp, 1, 0, &isNew, &record, &index);
  if (record) field = lmtest::SetStationRates(m->staTable, record);
  void* info = nullptr;
  if (ht && record && mibStaTblGetFld(m->staTable, 0, record, &info) == NDIS_STATUS_SUCCESS && info)
    static_cast<MmacStationInfo*>(info)->htFlag = 1;
  imibReleaseTblLock(m, &request, 1, lockOwner_);
  // Checked after the lock is released; field is still null both when no station record came back
  // and when the record got no rates.
  if (!field) Fail("no rate record for the AP");
}

// Pending work runs after every step, so a timer armed in one millisecond can fire in a later one
// of the same call. The clock belongs to the scheduler, so this moves every stack in the process.
void LowerStack::Run(int ms) {
  for (int i = 0; i < ms; i++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
}

}  // namespace lmtest
