#include "win_driver/lower_mac/link_quality/tlc.h"
#include "tools/wlansim/burst.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/ndis/nbl.h"
#include "platform/sched/sched.h"
#include "sim/air/ac_tx_model.h"
#include "sim/air/medium.h"
#include "tools/wlansim/upper_standin.h"
#include "tools/wlansim/names.h"
#include "win_driver/framework/packet.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mtx.h"

std::vector<uint8_t> DataFrame(const unsigned char* bssid, const unsigned char* own, ULONG body, UCHAR fill, int tid,
                               uint16_t ethertype) {
  // A `tid` of 0 already makes a QoS frame; only a negative one drops the two bytes of QoS
  // control. A plain frame with a 100-byte body is 24 + 8 + 100 = 132 bytes.
  const size_t header = tid >= 0 ? 26 : 24;
  std::vector<uint8_t> frame(header + 8 + body, fill);
  frame[0] = tid >= 0 ? 0x88 : 0x08;
  // With only To DS set, the addresses are BSSID, source, destination; the last is the BSSID
  // again, so the access point itself is the final receiver.
  frame[1] = 0x01;
  std::memcpy(&frame[4], bssid, 6);
  std::memcpy(&frame[10], own, 6);
  std::memcpy(&frame[16], bssid, 6);
  frame[2] = frame[3] = 0;  // duration: the driver writes its own
  // The vector starts out full of `fill`, so the sequence control has to be cleared or the pattern
  // would stand in it.
  frame[22] = frame[23] = 0;
  if (tid >= 0) {
    frame[24] = static_cast<uint8_t>(tid);
    frame[25] = 0;
  }
  const uint8_t llc[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<uint8_t>(ethertype >> 8),
                          static_cast<uint8_t>(ethertype)};
  std::memcpy(&frame[header], llc, 8);
  return frame;
}

// The block points into itself and at `nbl` and `sg`, so the object must stay at one address while
// the driver holds it. `header` must fit both the frame and the header copy.
TxMsdu::TxMsdu(NDIS_HANDLE a, const std::vector<uint8_t>& frame, ULONG header) : adapter(a) {
  length = static_cast<ULONG>(frame.size());
  NdisMAllocateSharedMemory(adapter, length, FALSE, &va, &pa);
  std::memcpy(va, frame.data(), frame.size());
  nbl = std::make_unique<platform::ndis::TestNbl>(std::vector<std::vector<uint8_t>>{frame});
  sg.assign(sizeof(SCATTER_GATHER_LIST) + sizeof(SCATTER_GATHER_ELEMENT), 0);
  auto* list = reinterpret_cast<SCATTER_GATHER_LIST*>(sg.data());
  list->NumberOfElements = 1;
  // The single element covers the whole frame, header included; `payloadOffset` marks where the
  // payload starts. A 132-byte frame with a 32-byte header leaves 100 bytes of payload.
  list->Elements[0].Address.QuadPart = pa.QuadPart;
  list->Elements[0].Length = length;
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
  i.payloadOffset = header;
  i.payloadLength = length - header;
  i.headerCopyCapacity = kTxHeaderCopyBytes;
  i.headerCopyLength = header;
  std::memcpy(i.headerCopy, frame.data(), header);
  i.lifetime = 0xFFFFFFFF;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  i.arrivalTime = static_cast<ULONG64>(now.QuadPart);
}

TxMsdu::~TxMsdu() {
  if (va) NdisMFreeSharedMemory(adapter, length, FALSE, va, pa);
}

int RunBurst(FlowProcessor* fp, sim::ucode::SimNic& nic, NDIS_HANDLE adapter, sim::device::Family family,
             const unsigned char* bssid, unsigned short channel, int count, sim::air::Medium& medium,
             const std::string& capture) {
  sim::air::Mac apAddress{};
  std::memcpy(apAddress.data(), bssid, 6);
  sim::air::AccessPoint ap(apAddress);
  // The transmit command's form is the family's: Brisel's header starts at byte 52,
  // Tolvar's and Calvex's at 56.
  sim::air::TransmitModel calvex(medium, [channel] { return channel; });
  const bool older = family == sim::device::Family::Brisel || family == sim::device::Family::Tolvar;
  sim::air::AcTransmitModel ac(medium, [channel] { return channel; }, family == sim::device::Family::Brisel);
  calvex.SetCipher(nic.microcode.cipher().TransmitHook());
  ac.SetCipher(nic.microcode.cipher().TransmitHook());
  // The medium may already hold earlier traffic, so this count is subtracted from the final one.
  const size_t aired = medium.Capture().size();
  medium.Add(channel, &ap);
  nic.dma.SetFrameResponder([&](const sim::device::TxDma::Frame& f) { return older ? ac.Answer(f) : calvex.Answer(f); });
  Mib* mib = fp->mib;
  // Link quality is not built: its rates for the AP, 54 Mbit/s data, 6 Mbit/s management.
  MibLockRequest request{};
  request.staTable = mib->staTable;
  // `record` and `field` are looked up and the rates written under one hold of the table lock; the
  // field lookup needs the record found just before it.
  imibAquireTblLock(mib, &request, 1, "wlansim");
  void* record = nullptr;
  void* field = nullptr;
  if (mibStaTblGet(mib->staTable, bssid, 1, &record) == NDIS_STATUS_SUCCESS &&
      mibStaTblGetFld(mib->staTable, kMmacStaFieldRate, record, &field) == NDIS_STATUS_SUCCESS && field)
    *mLinkQualCommitRecord(field) = {0, 0, 3, 13};
  imibReleaseTblLock(mib, &request, 1, "wlansim");
  RxOnParams rxon{};
  mibOrdVarLenTblGetLocked(mib, MIB_VL_RXON_SENT, sizeof(rxon), &rxon);

  std::map<ULONG, int> completions;
  int completed = 0;
  wlansim::SetSendCompleteObserver([&](MacPacket*, ULONG status) {
    completions[status]++;
    completed++;
  });
  // Holding the MSDUs by pointer lets the vector grow without moving blocks that the queue already
  // links.
  std::vector<std::unique_ptr<TxMsdu>> msdus;
  PacketQueue queue{};
  for (int i = 0; i < count; i++) {
    // Bodies cycle through 100 to 170 bytes: MSDU 9 gets 110.
    const ULONG body = 100 + 10 * (i % 8);
    msdus.push_back(std::make_unique<TxMsdu>(
        adapter, DataFrame(bssid, rxon.nodeAddress, body, static_cast<UCHAR>(i), -1, 0x88B5), 32));
    packetQueuePushBack(&queue, &msdus.back()->block.head);
    wlansim::HandDown(&msdus.back()->block.head);
  }
  const sched::Ticks start = sched::Now();
  mmacAlMpSendPackets(fp, &queue, static_cast<ULONG>(count));
  // The number of rounds is bounded, so a lost completion ends in a failure report, not a hang.
  for (int ms = 0; ms < 1000 && completed < count; ms++) wlansim::Run(1000);
  std::printf("%-28s %d MSDUs  (%.3f ms virtual)\n", "burst", count,
              static_cast<double>(sched::Now() - start) / sched::kTicksPerMs);
  for (const auto& [status, n] : completions)
    std::printf("  -> completed %s x%d\n", wlansim::StatusText(status).c_str(), n);
  const size_t stray = wlansim::StrayCompletions(), outstanding = wlansim::OutstandingPackets();
  if (stray || outstanding) std::printf("  completed more than once: %zu, never completed: %zu\n", stray, outstanding);
  std::printf("  AP received %zu MSDUs, %zu frames on the air\n", ap.Msdus().size(), medium.Capture().size() - aired);
  const struct {
    const char* name;
    ULONG ordinal;
  } counters[] = {{"sent", MIB_TX_SUCCESS_COUNT},     {"failed", MIB_TX_FAILED_COUNT},
                  {"dropped", MIB_TX_DROPPED_COUNT},  {"fragments", MIB_TX_FRAGMENT_COUNT},
                  {"bytes", MIB_TX_BYTES},            {"retried", MIB_TX_ERROR_COUNT}};
  std::printf("  statistics:");
  for (const auto& c : counters) std::printf(" %s %u", c.name, static_cast<unsigned>(mibOrdTblGet(mib->ordTable, c.ordinal)));
  std::printf("\n");
  if (!capture.empty()) std::printf("  capture written to %s\n", capture.c_str());
  // The observer and the responder capture locals by reference, and the medium holds a pointer to
  // `ap`; all three are detached before those locals die.
  wlansim::SetSendCompleteObserver(nullptr);
  nic.dma.SetFrameResponder(nullptr);
  medium.Remove(&ap);
  // The status of a completion is only printed and does not affect the result.
  return completed == count && !stray && !outstanding ? 0 : 1;
}
