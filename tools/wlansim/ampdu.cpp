// The block-ack scenario of wlansim: the lower MAC over a simulated adapter, associated
// with one access point; as recipient it reorders the AP's A-MPDUs, as originator it
// negotiates a session with the commands the QoS service would send.
#include "win_driver/lower_mac/link_quality/tlc.h"
#include "tools/wlansim/ampdu.h"
#include "tools/wlansim/burst.h"
#include "tools/wlansim/upper_standin.h"
#include "tools/wlansim/names.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/ndis/nbl.h"
#include "platform/sched/sched.h"
#include "sim/air/ba_originator.h"
#include "sim/air/medium.h"
#include "sim/ucode/ampdu_model.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/packet.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mrx_reorder.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

namespace {

bool g_setupComplete = false;
const sim::air::Mac kAp = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
constexpr uint8_t kTid = 5;
constexpr uint16_t kChannel = 6;
constexpr uint32_t kApRate = 0x100 | 7;  // the AP's MPDUs: HT MCS 7
constexpr uint32_t kControlRate = 0x0D;  // block-ack request and block ack: 6 Mbit/s OFDM

// The block-ack session's air: what each side aired and the block acks answering it.
class BaAir {
 public:
  explicit BaAir(sim::air::Medium& medium) : medium_(medium) {}
  // The A-MPDU members, in order.
  void Ampdu(const std::vector<std::vector<uint8_t>>& mpdus, uint32_t rate) {
    for (const auto& m : mpdus) medium_.Send(kChannel, rate, m);
  }
  void Bar(const std::vector<uint8_t>& bar) { medium_.Send(kChannel, kControlRate, bar); }
  // A compressed block ack of TID kTid from `from` to `to`: starting sequence number
  // `ssn`, a bit for each of the 64 numbers from it that `received` holds.
  void BlockAck(const sim::air::Mac& from, const sim::air::Mac& to, uint16_t ssn, const std::set<uint16_t>& received) {
    uint64_t bitmap = 0;
    for (uint16_t d = 0; d < 64; d++)
      if (received.count(static_cast<uint16_t>((ssn + d) & 0xFFF))) bitmap |= 1ull << d;
    std::vector<uint8_t> ba = {0x94, 0x00, 0x00, 0x00};
    ba.insert(ba.end(), to.begin(), to.end());
    ba.insert(ba.end(), from.begin(), from.end());
    const uint16_t control = static_cast<uint16_t>(kTid << 12 | 0x0004);  // compressed bitmap
    const uint16_t sc = static_cast<uint16_t>((ssn & 0xFFF) << 4);
    for (uint16_t v : {control, sc}) {
      ba.push_back(static_cast<uint8_t>(v));
      ba.push_back(static_cast<uint8_t>(v >> 8));
    }
    for (int k = 0; k < 8; k++) ba.push_back(static_cast<uint8_t>(bitmap >> (8 * k)));
    medium_.Send(kChannel, kControlRate, ba);
  }

 private:
  sim::air::Medium& medium_;
};

uint16_t SequenceOf(const std::vector<uint8_t>& frame) {
  return frame.size() >= 24 ? static_cast<uint16_t>((frame[22] | frame[23] << 8) >> 4) : 0;
}

void PrintSequences(const char* what, const std::vector<int>& v) {
  std::printf("  %-34s", what);
  for (int q : v) std::printf(" %d", q);
  std::printf("\n");
}

SchedAckScheduler* SessionScheduler(Mib* mib) {
  void* record = nullptr;
  void* field = nullptr;
  if (mibStaTblGet(mib->staTable, kAp.data(), 1, &record) != NDIS_STATUS_SUCCESS ||
      mibStaTblGetFld(mib->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS || !field)
    return nullptr;
  auto* r = static_cast<HTBackResourceContext*>(static_cast<StationTxField*>(field)->tid[kTid].baResource);
  return r ? &r->scheduler : nullptr;
}

// The session's traffic: MSDUs of the TID sent as A-MPDUs by the microcode's model, the
// third member of the first A-MPDU lost once and retransmitted, the sixth lost to the retry
// limit (given up); each completes once in order and the AP releases the rest in order.
// 0, or 1 when the counts are not those.
int SessionTraffic(FlowProcessor* fp, sim::ucode::SimNic& nic, NDIS_HANDLE adapter, const sim::air::Mac& own,
                   int macType, BaAir& air) {
  constexpr int kMsdus = 16;
  Mib* mib = fp->mib;
  SchedAckScheduler* a = SessionScheduler(mib);
  if (!a) return 1;
  const auto first = static_cast<uint16_t>(a->nextSequenceControl >> 4);
  sim::ucode::AmpduModel::Config config;
  std::memcpy(config.peer.data(), kAp.data(), 6);
  config.tid = kTid;
  config.statusArray = macType == 1 ? 20 : 32;
  sim::ucode::AmpduModel model(config);
  const auto lose = [first](uint16_t seq, int attempt) {
    return seq == static_cast<uint16_t>(first + 5) || (seq == static_cast<uint16_t>(first + 2) && attempt == 0);
  };
  model.SetLoss(lose);
  nic.dma.SetAggregateResponder([&](uint16_t q, const std::vector<sim::device::TxDma::Frame>& frames) {
    // On the air: the members not yet through, again (with the retry bit) up to the
    // model's retry limit, each round answered by the AP's block ack of what it holds.
    std::vector<std::vector<uint8_t>> pending;
    uint32_t rate = 0;
    for (const auto& f : frames) {
      pending.push_back(sim::air::AiredFrame(f));
      if (f.command.size() >= 16) std::memcpy(&rate, f.command.data() + 12, 4);
    }
    if (!pending.empty()) {
      const uint16_t start = SequenceOf(pending.front());
      std::set<uint16_t> through;
      for (int attempt = 0; attempt < config.retryLimit && !pending.empty(); attempt++) {
        air.Ampdu(pending, rate);
        std::vector<std::vector<uint8_t>> again;
        for (auto& m : pending) {
          if (!lose(SequenceOf(m), attempt)) {
            through.insert(SequenceOf(m));
            continue;
          }
          m[1] |= 0x08;  // retry
          again.push_back(m);
        }
        air.BlockAck(kAp, own, start, through);
        pending = std::move(again);
      }
    }
    auto packets = model.Answer(q, frames);
    std::printf("  A-MPDU of %zu on queue %u", frames.size(), q);
    for (const auto& p : packets)
      if (p.id == 0xC5 && p.body.size() >= 24)
        std::printf("; block-ack report SSC 0x%04X bitmap 0x%016llX new SSN %u",
                    static_cast<unsigned>(p.body[10] | p.body[11] << 8),
                    static_cast<unsigned long long>([&] {
                      uint64_t b = 0;
                      for (int k = 7; k >= 0; k--) b = b << 8 | p.body[12 + k];
                      return b;
                    }()),
                    static_cast<unsigned>(p.body[22] | p.body[23] << 8));
    std::printf("\n");
    return packets;
  });
  int succeeded = 0, failed = 0;
  std::vector<MacPacket*> order;
  wlansim::SetSendCompleteObserver([&](MacPacket* packet, ULONG status) {
    order.push_back(packet);
    (status == NDIS_STATUS_SUCCESS ? succeeded : failed)++;
  });
  const ULONG64 success0 = mibOrdTblGet(mib->ordTable, MIB_TX_SUCCESS_COUNT);
  const ULONG64 failed0 = mibOrdTblGet(mib->ordTable, MIB_TX_FAILED_COUNT);
  std::vector<std::unique_ptr<TxMsdu>> msdus;
  PacketQueue queue{};
  for (int i = 0; i < kMsdus; i++) {
    // One QoS data MSDU of the session's TID to the AP.
    msdus.push_back(std::make_unique<TxMsdu>(
        adapter, DataFrame(kAp.data(), own.data(), 200, static_cast<UCHAR>(i), kTid, 0x88B5), 34));
    packetQueuePushBack(&queue, &msdus.back()->block.head);
    wlansim::HandDown(&msdus.back()->block.head);
  }
  std::printf("  %d MSDUs of TID %u, first sequence number %u (the 3rd lost once, the 6th for good)\n", kMsdus, kTid,
              first);
  mmacAlMpSendPackets(fp, &queue, kMsdus);
  wlansim::Run(50000);
  bool inOrder = order.size() == msdus.size();
  for (size_t i = 0; inOrder && i < order.size(); i++) inOrder = order[i] == &msdus[i]->block.head;
  std::vector<int> released(model.Released().begin(), model.Released().end());
  PrintSequences("the AP released in order", released);
  std::printf("  %u A-MPDUs, %u transmissions; %d completed with success, %d failed, %s; outstanding %d\n",
              model.Aggregates(), model.Transmissions(), succeeded, failed, inOrder ? "in order" : "OUT OF ORDER",
              static_cast<int>(a->outstanding.count));
  std::printf("  MIB: %llu transmitted, %llu failed\n",
              static_cast<unsigned long long>(mibOrdTblGet(mib->ordTable, MIB_TX_SUCCESS_COUNT) - success0),
              static_cast<unsigned long long>(mibOrdTblGet(mib->ordTable, MIB_TX_FAILED_COUNT) - failed0));
  nic.dma.SetAggregateResponder(nullptr);
  wlansim::SetSendCompleteObserver(nullptr);
  const bool ok = inOrder && succeeded == kMsdus - 1 && failed == 1 && released.size() == kMsdus - 1 &&
                  a->outstanding.count == 0 && wlansim::OutstandingPackets() == 0 && wlansim::StrayCompletions() == 0;
  return ok ? 0 : 1;
}

}  // namespace

int RunAmpduScenario(sim::device::Family family, const std::string& capture) {
  sim::air::Medium medium;
  if (!capture.empty() && !medium.CaptureTo(capture)) {
    std::fprintf(stderr, "wlansim: cannot write %s\n", capture.c_str());
    return 1;
  }
  BaAir air(medium);
  int delbas = 0, addbaSends = 0;
  UCHAR token = 0;
  wlansim::SetStatusObserver([&](ULONG code, const void* data, ULONG length) {
    if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) g_setupComplete = true;
    if (code == MMAC_STATUS_DELBA && length == sizeof(DelbaIndication)) {
      DelbaIndication d;
      std::memcpy(&d, data, sizeof(d));
      std::printf("  status DELBA          TID %u  reason %s  initiator %u  established %u  send DELBA %u\n",
                  d.parameterSet >> 12, wlansim::ReasonText(d.reason).c_str(), (d.parameterSet >> 11) & 1, static_cast<unsigned>(d.agreement),
                  static_cast<unsigned>(d.sendDelba));
      delbas++;
    }
    if (code == MMAC_STATUS_HT_ADDBA_SEND && length == sizeof(HtAddbaSendIndication)) {
      HtAddbaSendIndication a;
      std::memcpy(&a, data, sizeof(a));
      token = a.dialogToken;
      std::printf("  status HT_ADDBA_SEND  TID %u  SSC 0x%04X  dialog token %u\n", (a.parameterSet >> 2) & 0xF,
                  a.sequenceControl, a.dialogToken);
      addbaSends++;
    }
  });
  std::vector<int> released;
  wlansim::SetReceiveObserver([&](const MacPacket& p) {
    const auto* info = static_cast<const RxPacketInfo*>(p.info);
    if (!info) return;
    std::vector<uint8_t> frame(info->frame, info->frame + info->frameLength);
    released.push_back(sim::air::BaOriginator::SequenceOf(frame));
  });
  const int result = wlansim::RunLowerMac(family, {}, [&](wlansim::LowerMac& mac) {
    int rc = 0;
    FlowProcessor* fp = mac.fp;
    sim::ucode::SimNic& nic = mac.nic;
    Mib* mib = fp->mib;
    wlansim::WaitForSetup(g_setupComplete);
    const int macType = static_cast<int>(mibOrdTblGet(mib->ordTable, MIB_MAC_TYPE));
    sim::air::Mac own{};
    mibOrdVarLenTblGetLocked(mib, MIB_VL_MAC_ADDRESS, 6, own.data());
    RxOnParams r{};
    std::memcpy(r.bssid, kAp.data(), 6);
    std::memcpy(r.nodeAddress, own.data(), 6);
    r.deviceType = 3;
    r.filterFlags = 0x24;
    r.rxChainWord = 0x1402;
    r.ofdmBasicRates = 1;
    r.cckBasicRates = 1;
    r.associationId = 5;
    r.flags = 1;
    r.channel = 6;
    mibOrdVarLenTblSetLocked(mib, MIB_VL_RXON_SENT, sizeof(r), &r);
    // An associated RXON opens the transmit service's data gate.
    if (fpStartFlowWithEvent(fp, MMAC_EV_RXON_CMD_SENT, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) rc = 1;
    wlansim::Run(5000);
    MibLockRequest request{};
    request.staTable = mib->staTable;
    imibAquireTblLock(mib, &request, 1, "wlansim");
    UCHAR isNew = 0, index = 0;
    void* record = nullptr;
    void* rate = nullptr;
    mibStaTblAddAP(mib->staTable, kAp.data(), 1, 0, &isNew, &record, &index);
    // Link quality is not built: its rates for the AP, 54 Mbit/s data, 6 Mbit/s control.
    if (record && mibStaTblGetFld(mib->staTable, kMmacStaFieldRate, record, &rate) == NDIS_STATUS_SUCCESS && rate)
      *mLinkQualCommitRecord(rate) = {0, 0, 3, 13};
    imibReleaseTblLock(mib, &request, 1, "wlansim");
    if (!rate) rc = 1;
    std::printf("block ack on %s (MAC type %d) with %02X:%02X:%02X:%02X:%02X:%02X, TID %u\n",
                sim::device::FamilyName(family), macType, kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], kAp[5], kTid);

    std::printf("recipient: the AP's ADDBA request (window 64, SSN 4090, timeout 100 TU)\n");
    AddbaRequestParams addba{static_cast<USHORT>(64 << 6 | kTid << 2 | 2), 100, static_cast<USHORT>(4090 << 4), {}};
    std::memcpy(addba.peer, kAp.data(), 6);
    if (wlansim::Command(fp, MMAC_CMD_ADDBA_REQUEST, &addba, sizeof(addba)) != NDIS_STATUS_SUCCESS) rc = 1;
    const sim::air::BaOriginator peer(kAp, own, kTid);
    // What the adapter has received of the AP's TID, for its block acks on the air.
    std::set<uint16_t> received;
    auto aggregate = [&](const std::vector<int>& sequences, bool retry) {
      std::vector<std::vector<uint8_t>> mpdus;
      for (int q : sequences) mpdus.push_back(peer.Mpdu(static_cast<uint16_t>(q), retry));
      air.Ampdu(mpdus, kApRate);
      for (int q : sequences) received.insert(static_cast<uint16_t>(q));
      air.BlockAck(own, kAp, static_cast<uint16_t>(sequences.front()), received);
      if (!nic.device.DeliverRx(peer.Ampdu(macType, mpdus))) rc = 1;
      wlansim::Run(1000);
    };
    PrintSequences("A-MPDU", {4091, 4093, 4094});
    aggregate({4091, 4093, 4094}, false);
    PrintSequences("A-MPDU (retransmissions first)", {4090, 4091, 0, 1});
    aggregate({4090, 4091, 0, 1}, true);
    PrintSequences("A-MPDU", {3, 4});
    aggregate({3, 4}, false);
    std::printf("  block-ack request, SSN 3 (4092, 4095 and 2 are lost)\n");
    air.Bar(peer.Bar(3));
    air.BlockAck(own, kAp, 3, received);
    if (!nic.device.DeliverRx(peer.Single(macType, peer.Bar(3)))) rc = 1;
    wlansim::Run(1000);
    PrintSequences("released in order", released);
    const std::vector<int> expected = {4090, 4091, 4093, 4094, 0, 1, 3, 4};
    if (released != expected) rc = 1;
    std::printf("  inactivity: 5 ticks of 32 ms without a frame\n");
    wlansim::Run(5 * 32000 + 1000);
    UCHAR delba[kDelbaCommandBytes] = {};
    delba[1] = static_cast<UCHAR>(kTid << 4);
    std::memcpy(delba + 4, kAp.data(), 6);
    std::printf("  the QoS service tears the agreement down\n");
    if (wlansim::Command(fp, MMAC_CMD_RECIPIENT_DELBA, delba, sizeof(delba)) != NDIS_STATUS_SUCCESS) rc = 1;

    std::printf("originator: the link-quality service asks for a session\n");
    UCHAR ht[12] = {};
    ht[0] = static_cast<UCHAR>(kTid << 2);
    std::memcpy(ht + 6, kAp.data(), 6);
    fpStartFlowWithEvent(fp, MMAC_EV_HT_ADDBA, 0, ht, sizeof(ht));
    wlansim::Run(2000);
    UCHAR response[kAddbaResponseBytes] = {};
    const USHORT ps = static_cast<USHORT>(32 << 6 | kTid << 2 | 2);
    std::memcpy(response + 2, &ps, 2);
    response[6] = token;
    std::memcpy(response + 7, kAp.data(), 6);
    std::printf("  the AP accepts (window 32, dialog token %u)\n", token);
    if (wlansim::Command(fp, MMAC_CMD_ADDBA_RESPONSE, response, sizeof(response)) != NDIS_STATUS_SUCCESS) rc = 1;
    for (const auto& c : nic.dma.QueueConfigs())
      if (c.queue >= (macType >= 2 ? 10 : 7))
        std::printf("  aggregation queue %u: SSN %u, window %u, station/TID 0x%03X\n", c.queue, c.start_position,
                    c.window, c.station_tid);
    if (macType >= 1) {
      if (SessionTraffic(fp, nic, mac.adapter.handle(), own, macType, air) != 0) rc = 1;
    } else {
      std::printf("  no aggregation on MAC type 0: no traffic\n");
    }
    UCHAR teardown[kDelbaRecordBytes] = {};
    const USHORT dps = static_cast<USHORT>(kTid << 12);
    std::memcpy(teardown, &dps, 2);
    std::memcpy(teardown + 4, kAp.data(), 6);
    std::printf("  the AP ends the session\n");
    if (wlansim::Command(fp, MMAC_CMD_RECIPIENT_DELBA_RECEIVED, teardown, sizeof(teardown)) != NDIS_STATUS_SUCCESS)
      rc = 1;
    std::printf("  %zu MSDUs indicated, %d DELBA and %d HT_ADDBA_SEND indications\n", released.size(), delbas,
                addbaSends);
    if (delbas != 2 || addbaSends != 1) rc = 1;
    if (!capture.empty()) std::printf("  capture written to %s\n", capture.c_str());
    return rc;
  });
  wlansim::SetStatusObserver(nullptr);
  wlansim::SetReceiveObserver(nullptr);
  return result;
}
