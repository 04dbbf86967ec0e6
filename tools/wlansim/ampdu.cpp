// wlansim --ampdu: block ack both ways. As recipient through the whole stack: wlanmp6
// loaded by file name into the NDIS host over a simulated adapter, connected as the OS
// connects to an HT WMM access point; the AP's ADDBA request is answered on the air, its
// A-MPDUs (holes, retransmissions, a block-ack request) are indicated in order until the
// agreement times out and the station's DELBA goes out, each exchange printed as the AP
// decoded it (sim/air/ap_block_ack.h). As originator on the lower MAC alone: the session
// asked for with OID_ZWLAN_MMAC_ADDBA, and the AP's response as the QoS service's command
// would carry it; the MPDUs
// go as A-MPDUs by the microcode's model, complete in order, and the AP ends the session.
#include "tools/wlansim/ampdu.h"

#include "win_driver/lower_mac/link_quality/tlc.h"
#include "tools/wlansim/burst.h"
#include "tools/wlansim/upper_standin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ndis/host/dot11_connect.h"
#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/air/ba_originator.h"
#include "sim/air/sim_ap.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/ampdu_model.h"
#include "sim/ucode/scan_model.h"
#include "tools/wlansim/scan_peer.h"
#include "tools/wlansim/air_models.h"
#include "tools/wlansim/names.h"
#include "tools/wlansim/wlansim.h"
#include "platform/ndis/miniport.h"
#include "platform/ndis/nbl.h"
#include "sim/air/medium.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/packet.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mrx_reorder.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

namespace {

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::air::BlockAckAction;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;
namespace dot11 = platform::ndis::host::dot11;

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

constexpr char kSsid[] = "ampdu";
constexpr uint16_t kApWindow = 32;          // the AP's buffer as recipient

std::string MacText(const uint8_t* a) {
  char text[24];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

// One block-ack action as the AP decoded it.
void PrintAction(const char* who, const BlockAckAction& a) {
  const sim::air::BaParameters p = a.Parameters();
  switch (a.action) {
    case sim::air::kAddbaRequestAction:
      std::printf("  %-26s TID %u, window %u, SSN %u, timeout %u TU, A-MSDU %u, dialog token %u\n", who, p.tid,
                  p.bufferSize, a.StartingSequence(), a.timeout, p.amsdu ? 1 : 0, a.dialogToken);
      break;
    case sim::air::kAddbaResponseAction:
      std::printf("  %-26s status %u, TID %u, window %u, timeout %u TU, A-MSDU %u, dialog token %u\n", who, a.status,
                  p.tid, p.bufferSize, a.timeout, p.amsdu ? 1 : 0, a.dialogToken);
      break;
    default:
      std::printf("  %-26s TID %u, %s, reason %s\n", who, a.Tid(), a.Initiator() ? "originator" : "recipient",
                  wlansim::ReasonText(a.reason).c_str());
      break;
  }
}

// The originator half on the lower MAC alone, the upper MAC stood in for: the session
// asked for with OID_ZWLAN_MMAC_ADDBA and the AP's response as the command the QoS service
// sends for it; its air continues the
// capture `capture` (when not empty) `fromUs` after the first scene. 0, or 1.
int RunLowerOriginator(sim::device::Family family, const std::string& capture, uint64_t fromUs) {
  sim::air::Medium medium;
  if (!capture.empty() && !medium.CaptureAfter(capture, fromUs)) {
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
  wlansim::LowerMacOptions options;
  // Sessions by hand: the link-quality service refuses them while aggregation is automatic.
  options.prepare = [](sim::ucode::SimNic&, platform::ndis::Adapter& adapter) {
    adapter.config().SetInt("tlcAutoAggregation", 0);
  };
  const int result = wlansim::RunLowerMac(family, options, [&](wlansim::LowerMac& mac) {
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
    imibReleaseTblLock(mib, &request, 1, "wlansim");
    // The link-quality service starts the AP's rate scaling (its session results need it);
    // the station's information is not filled here, so its rates for the scenario follow:
    // 54 Mbit/s data, 6 Mbit/s control.
    UCHAR added[kNewStationEventLength] = {};
    std::memcpy(added, kAp.data(), 6);
    added[6] = 1;  // lookup: the record stored under the address
    if (fpStartFlowWithEvent(fp, MMAC_EV_NEW_STATION_ADDED, 0, added, sizeof(added)) != NDIS_STATUS_SUCCESS) rc = 1;
    wlansim::Run(2000);
    imibAquireTblLock(mib, &request, 1, "wlansim");
    if (record && mibStaTblGetFld(mib->staTable, kMmacStaFieldRate, record, &rate) == NDIS_STATUS_SUCCESS && rate)
      *mLinkQualCommitRecord(rate) = {0, 0, 3, 13};
    imibReleaseTblLock(mib, &request, 1, "wlansim");
    if (!rate) rc = 1;
    std::printf("originator on the lower MAC alone (MAC type %d): OID_ZWLAN_MMAC_ADDBA asks for a session\n",
                macType);

    // OID_ZWLAN_MMAC_ADDBA: u16 block-ack parameter set (TID in bits 2-5), the peer at 6.
    UCHAR addba[12] = {};
    addba[0] = static_cast<UCHAR>(kTid << 2);
    std::memcpy(addba + 6, kAp.data(), 6);
    const NDIS_STATUS asked = wlansim::Command(fp, OID_ZWLAN_MMAC_ADDBA, addba, sizeof(addba));
    if (macType == 0) {
      // MAC type 0 has no rate-scaling manager to ask: no session is started by hand.
      std::printf("  refused on MAC type 0 (0x%08X): no session\n", static_cast<unsigned>(asked));
      return asked == NDIS_STATUS_SUCCESS ? 1 : rc;
    }
    if (asked != NDIS_STATUS_SUCCESS) {
      std::printf("  OID_ZWLAN_MMAC_ADDBA failed: 0x%08X\n", static_cast<unsigned>(asked));
      rc = 1;
    }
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
    if (SessionTraffic(fp, nic, mac.adapter.handle(), own, macType, air) != 0) rc = 1;
    UCHAR teardown[kDelbaRecordBytes] = {};
    const USHORT dps = static_cast<USHORT>(kTid << 12);
    std::memcpy(teardown, &dps, 2);
    std::memcpy(teardown + 4, kAp.data(), 6);
    std::printf("  the AP ends the session\n");
    if (wlansim::Command(fp, MMAC_CMD_RECIPIENT_DELBA_RECEIVED, teardown, sizeof(teardown)) != NDIS_STATUS_SUCCESS)
      rc = 1;
    std::printf("  %d DELBA and %d HT_ADDBA_SEND indications\n", delbas, addbaSends);
    if (delbas != 1 || addbaSends != 1) rc = 1;
    return rc;
  });
  wlansim::SetStatusObserver(nullptr);
  return result;
}

}  // namespace

int RunAmpduScenario(sim::device::Family family, const std::string& driver_path, const std::string& capture) {
  SimAdapterOptions options;
  auto driver = wlansim::LoadDriver(driver_path, family, "", &options);
  if (!driver) return 1;
  options.registry = [open = options.registry](ConfigStore& c) {
    if (open) open(c);
    c.SetInt("TGeEnableBits", 0x17);  // QoS, both block-ack kinds, U-APSD
  };
  wlansim::AirModels* models = nullptr;
  options.device_models = wlansim::ModelsInto(&models, family);
  int rc = 0;
  uint64_t captureEnd = 0;
  {
    SimHostAdapter adapter(*driver, options);
    if (!wlansim::StartOnAir(adapter, *driver, models, capture)) return 1;
    auto run = [](uint64_t ms) {
      for (uint64_t i = 0; i < ms * 10; i++) {
        sched::AdvanceUs(100);
        sched::RunPending();
      }
    };
    auto wait = [](const std::function<bool()>& done, uint64_t ms) {
      for (uint64_t i = 0; i < ms * 10; i++) {
        if (done()) return true;
        sched::AdvanceUs(100);
        sched::RunPending();
      }
      return done();
    };
    run(200);
    if (adapter.state() != AdapterState::Running) adapter.Restart();

    sim::air::ApConfig c = sim::air::NamedAp(kSsid, kAp, kChannel);
    c.ht = 1;
    c.qos.dialect = sim::air::ApQosDialect::kWmm;
    sim::air::ApAnswers answers;
    answers.addba.kind = sim::air::ApAnswers::AddbaAnswer::Kind::kAccept;
    answers.addba.bufferSize = kApWindow;
    sim::air::ServingAp ap(models->medium, c, answers);
    sim::ucode::Microcode& microcode = models->microcode;
    auto& scanner = microcode.commands().Scanner();
    scanner.ClearPeers();
    wlansim::ServeApToScanner(scanner, ap, kAp, kChannel, kSsid, -50);
    std::printf("block ack on %s with %s \"%s\" (HT, WMM), TID %u\n", sim::device::FamilyName(family),
                MacText(kAp.data()).c_str(), kSsid, kTid);

    dot11::OsConnectOptions o;
    o.ssid = kSsid;
    o.wait = wait;
    const dot11::OsConnectResult r = dot11::RunOsConnect(adapter, o);
    const auto done = r.status == NDIS_STATUS_SUCCESS
                          ? dot11::WaitForConnectionCompletion(adapter, r.connectMark, 5000, wait)
                          : std::nullopt;
    sim::air::Mac own{};
    if (const auto& rxon = microcode.commands().Conn().RxOnSlot(0)) std::memcpy(own.data(), rxon->node.data(), 6);
    size_t heard = 0;
    // The block-ack actions the AP heard since the last call.
    auto fresh = [&] {
      const auto all = ap.BlockAcksHeard();
      std::vector<BlockAckAction> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(heard, all.size())), all.end());
      heard = all.size();
      return out;
    };
    if (!done || done->status != 0) {
      std::printf("connect    NOT connected%s%s\n", r.failedStep.empty() ? "" : ": ", r.failedStep.c_str());
      rc = 1;
    } else {
      std::printf("connect    connected as %s\n", MacText(own.data()).c_str());
      // The OS's packet filter: directed and broadcast data and management.
      const ULONG filter = 0x1 | 0x8 | 0x00020000 | 0x00040000;
      std::vector<uint8_t> bytes(4);
      std::memcpy(bytes.data(), &filter, 4);
      if (adapter.Set(0x0001010E, bytes).status != NDIS_STATUS_SUCCESS) rc = 1;  // OID_GEN_CURRENT_PACKET_FILTER
      run(100);

      std::printf("recipient: the AP's ADDBA request\n");
      sim::air::ApAddbaRequest request;
      request.tid = kTid;
      request.bufferSize = 64;
      request.amsdu = true;
      request.timeout = 100;
      request.startingSequence = 4090;
      const auto sent = sim::air::DecodeBlockAck(ap.SendAddbaRequest(own, request));
      if (sent) PrintAction("the AP's ADDBA request", *sent);
      run(10);
      auto answer = fresh();
      for (const auto& a : answer) PrintAction("the station's answer", a);
      if (answer.size() != 1 || answer[0].action != sim::air::kAddbaResponseAction || answer[0].status != 0) rc = 1;
      const sim::air::BaOriginator originator(kAp, own, kTid);
      std::set<uint16_t> received;
      const size_t indicatedBefore = adapter.receives().size();
      auto aggregate = [&](const std::vector<int>& sequences, bool retry) {
        models->receiver.Burst(
            [&] {
              for (int q : sequences)
                models->medium.Send(kChannel, kApRate, originator.Mpdu(static_cast<uint16_t>(q), retry));
            },
            true);
        run(1);
      };
      PrintSequences("A-MPDU", {4091, 4093, 4094});
      aggregate({4091, 4093, 4094}, false);
      PrintSequences("A-MPDU (retransmissions first)", {4090, 4091, 0, 1});
      aggregate({4090, 4091, 0, 1}, true);
      PrintSequences("A-MPDU", {3, 4});
      aggregate({3, 4}, false);
      std::printf("  block-ack request, SSN 3 (4092, 4095 and 2 are lost)\n");
      models->medium.Send(kChannel, kControlRate, originator.Bar(3));
      run(1);
      std::vector<int> released;
      const auto receives = adapter.receives();

      for (size_t i = indicatedBefore; i < receives.size(); i++) {
        const auto& d = receives[i].data;
        static constexpr uint8_t kMark[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
        const auto at = std::search(d.begin(), d.end(), kMark, kMark + 8);
        if (at != d.end() && d.end() - at >= 10) released.push_back(at[8] | at[9] << 8);
      }
      PrintSequences("indicated in order", released);
      if (released != std::vector<int>{4090, 4091, 4093, 4094, 0, 1, 3, 4}) rc = 1;
      std::printf("  inactivity: 5 ticks of 32 ms without a frame\n");
      run(5 * 32 + 10);
      answer = fresh();
      for (const auto& a : answer) PrintAction("the station's DELBA", a);
      if (answer.size() != 1 || answer[0].action != sim::air::kDelbaAction || answer[0].reason != 39) rc = 1;

    }
    const OidResult d = dot11::Disconnect(adapter);
    std::printf("disconnect %s\n", wlansim::StatusText(d.status).c_str());
    run(50);
    scanner.ShareSequence(kAp, nullptr);
    adapter.Halt();
    captureEnd = models->medium.CaptureEndUs();
  }
  rc = wlansim::UnloadAndCheck(*driver, rc);
  if (RunLowerOriginator(family, capture, captureEnd) != 0) rc = 1;
  if (!capture.empty()) std::printf("capture written to %s\n", capture.c_str());
  return rc;
}
