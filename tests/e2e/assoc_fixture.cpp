#include "tests/e2e/assoc_fixture.h"

#include <cstring>

#include "platform/kernel/kernel.h"
#include "platform/ndis/contract.h"
#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/air/ac_tx_model.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/ucode/alive_microcode.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/miniport/ndis60/adapter.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

namespace e2e {

using namespace platform::ndis;
using namespace platform::ndis::host;

// The device's models: the air is declared first so that the DMA model, whose frame
// responder reaches it, goes before it.
struct AssociatedStack::Models {
  Models(sim::device::SimAdapter& d, sim::device::Family family)
      : ap(kBssid),
        calvex(medium, [] { return kChannel; }),
        ac(medium, [] { return kChannel; }, family == sim::device::Family::Brisel),
        older(family == sim::device::Family::Brisel || family == sim::device::Family::Tolvar),
        loader(d),
        dma(d, &loader),
        microcode(d, dma) {
    medium.Add(kChannel, &ap);
    dma.SetFrameResponder([this](const sim::device::TxDma::Frame& f) { return older ? ac.Answer(f) : calvex.Answer(f); });
  }
  ~Models() { dma.SetFrameResponder(nullptr); }
  sim::air::Medium medium;
  sim::air::AccessPoint ap;
  sim::air::TransmitModel calvex;
  sim::air::AcTransmitModel ac;
  bool older;
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
};

namespace {

// The AP's elements: SSID, rates, DS channel, ERP, extended rates, HT capabilities and
// information, WMM.
std::vector<UCHAR> Elements() {
  std::vector<UCHAR> e = {0, 5, 's', 'i', 'm', 'a', 'p', 1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 3, 1,
                          static_cast<UCHAR>(AssociatedStack::kChannel), 42, 1, 0, 50, 4, 0x30, 0x48, 0x60, 0x6C};
  std::vector<UCHAR> cap(28, 0);
  cap[0] = 45;
  cap[1] = 26;
  cap[2] = 0x6E;
  cap[4] = 0x17;
  cap[5] = 0xFF;
  cap[6] = 0xFF;
  e.insert(e.end(), cap.begin(), cap.end());
  std::vector<UCHAR> info(24, 0);
  info[0] = 61;
  info[1] = 22;
  info[2] = static_cast<UCHAR>(AssociatedStack::kChannel);
  info[3] = 0x05;
  e.insert(e.end(), info.begin(), info.end());
  const UCHAR wmm[] = {221, 7, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00};
  e.insert(e.end(), wmm, wmm + sizeof(wmm));
  return e;
}

// MMAC_CMD_BEACON_ORDINAL_UPDATED for the candidate, as the management-frame service
// builds it.
NDIS_STATUS SendCandidateBeacon(FlowProcessor* upper) {
  std::vector<ULONG64> storage((kBeaconUpdateLength + 7) / 8, 0);
  auto* data = reinterpret_cast<UCHAR*>(storage.data());
  const ULONG index = MIB_VL_CANDIDATE_BEACON;
  std::memcpy(data, &index, 4);
  auto* b = reinterpret_cast<ParsedBeacon*>(data + kBeaconUpdateRecordOffset);
  std::memcpy(b->bssid, AssociatedStack::kBssid.data(), 6);
  b->timestamp = 0x2540BE400ULL;
  b->beaconInterval = 100;
  b->capability = 0x0421;
  b->elements = b->buffer;
  const std::vector<UCHAR> e = Elements();
  std::memcpy(b->buffer, e.data(), e.size());
  for (size_t at = 0; at + 2 <= e.size(); at += 2 + b->buffer[at + 1]) {
    UCHAR* element = b->buffer + at;
    const ULONG list = element[0] == kIeIdVendor ? kIeListWmm : kIeListOfId[element[0]];
    utilAppendAnIePtrIntoIeDesc(nullptr, &b->ie.lists[list], element);
  }
  ULONG read = 0, needed = 0;
  const NDIS_STATUS s =
      hmacAlPtSetInformation(upper, MMAC_CMD_BEACON_ORDINAL_UPDATED, data, kBeaconUpdateLength, &read, &needed);
  utilClearIeDesc(&b->ie);
  return s;
}

}  // namespace

AssociatedStack::AssociatedStack(const StackOptions& options) : options_(options) {
  sched::Reset(options.threaded ? sched::Mode::Threaded : sched::Mode::Virtual);
  ClearViolations();
  ClearInjectedFailures();
  platform::PoolClearFaults();
  ClearErrorLog();
  driver_ = Driver::FromEntry(DriverEntry, &error_);
  if (!driver_) return;
  AdapterOptions o;
  o.family = options.family;
  o.registry = options.registry;
  o.check_for_hang = options.check_for_hang;
  o.keep_records = options.keep_records;
  const sim::device::Family family = options.family;
  o.device_models = [this, family](sim::device::SimAdapter& d) {
    auto m = std::make_shared<Models>(d, family);
    models_ = m.get();
    return std::static_pointer_cast<void>(m);
  };
  adapter_ = std::make_unique<HostAdapter>(*driver_, o);
  const NDIS_STATUS s = adapter_->Initialize();
  if (s != NDIS_STATUS_SUCCESS) {
    error_ = "initialise failed: " + std::to_string(s);
    return;
  }
  context_ = static_cast<MiniportAdapterContext*>(adapter_->context());
  if (!RunUntil([this] { return hmacAlPtIsNicSetupComplete(context_->upperFp) != 0; }, 500)) {
    error_ = "NIC set-up did not complete";
    return;
  }
  Run(5);
  ok_ = true;
}

AssociatedStack::~AssociatedStack() {
  Halt();
  adapter_.reset();
  if (driver_) driver_->Unload();
  driver_.reset();
}

void AssociatedStack::Halt() {
  if (adapter_ && adapter_->state() != AdapterState::Halted) adapter_->Halt();
  context_ = nullptr;
}

FlowProcessor* AssociatedStack::upper() const { return context_ ? context_->upperFp : nullptr; }
FlowProcessor* AssociatedStack::lower() const { return context_ ? context_->lowerFp : nullptr; }
sim::ucode::Microcode& AssociatedStack::microcode() { return models_->microcode; }
sim::air::Medium& AssociatedStack::medium() { return models_->medium; }
sim::air::AccessPoint& AssociatedStack::ap() { return models_->ap; }

sim::air::Mac AssociatedStack::own() const {
  sim::air::Mac m{};
  if (lower()) utilGetNetAddr(lower()->mib, m.data());
  return m;
}

void AssociatedStack::Run(uint64_t ms) {
  for (uint64_t i = 0; i < ms * 10; i++) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

bool AssociatedStack::RunUntil(const std::function<bool()>& done, uint64_t timeout_ms) {
  for (uint64_t i = 0; i < timeout_ms * 10; i++) {
    if (done()) return true;
    sched::AdvanceUs(100);
    sched::RunPending();
  }
  return done();
}

NDIS_STATUS AssociatedStack::Associate() {
  if (!ok_ || !context_) return STATUS_UNSUCCESSFUL;
  FlowProcessor* up = upper();
  FlowProcessor* low = lower();
  // No scan service runs yet in the lower MAC.
  mibOrdTblSet(low->mib->ordTable, MIB_SCAN_IDLE, 1);
  ULONG read = 0, needed = 0;
  NDIS_STATUS s = SendCandidateBeacon(up);
  if (s != NDIS_STATUS_SUCCESS) return s;
  std::vector<UCHAR> join(kJoinRequestLength, 0);
  const ULONG kind = kConnectionKindInfrastructure;
  const ULONG channel = kChannel;
  std::memcpy(join.data() + kJoinChannelOffset, &channel, 4);
  std::memcpy(join.data() + kJoinBssidOffset, kBssid.data(), 6);
  std::memcpy(join.data() + kJoinKindOffset, &kind, 4);
  s = hmacAlPtSetInformation(up, MMAC_CMD_JOIN, join.data(), kJoinRequestLength, &read, &needed);
  if (s != NDIS_STATUS_SUCCESS) return s;
  Run(2);
  UCHAR link[kLinkRequestLength] = {};
  std::memcpy(link, kBssid.data(), 6);
  link[6] = 1;
  s = hmacAlPtSetInformation(up, MMAC_CMD_ADD_LINK, link, sizeof(link), &read, &needed);
  if (s != NDIS_STATUS_SUCCESS) return s;
  Run(2);
  USHORT aid = 1;
  s = hmacAlPtSetInformation(up, MMAC_CMD_POST_JOIN, &aid, sizeof(aid), &read, &needed);
  if (s != NDIS_STATUS_SUCCESS) return s;
  // The microcode's associated RXON (filter bit 0x20, the AP's BSSID, aid 1) and its
  // station for the AP.
  auto& conn = models_->microcode.commands().Conn();
  const bool associated = RunUntil(
      [&] {
        const auto& rxon = conn.RxOnSlot(0);
        if (!rxon || !(rxon->filter & 0x20) || rxon->bssid != kBssid || rxon->aid != aid) return false;
        for (const auto& [id, sta] : conn.Stations())
          if (sta.address == kBssid) return true;
        return false;
      },
      200);
  if (!associated) return STATUS_UNSUCCESSFUL;
  models_->ap.Associate(own());

  // The active BSS in the upper MIB, and the connection policy.
  Mib* mib = up->mib;
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  lock.varLenTable = mib->varLenTable;
  imibAquireTblLock(mib, &lock);
  MibBssKey key{};
  std::memcpy(key.bssid, kBssid.data(), 6);
  key.band = 0;
  key.ssidLength = 5;
  std::memcpy(key.ssid, "simap", 5);
  UCHAR added = 0;
  void* record = nullptr;
  s = mibBssTblAdd(mib->bssTable, &key, kChannel, 0, &added, &record);
  if (s == NDIS_STATUS_SUCCESS) s = mibBssTblSetActive(mib->bssTable, &key);
  if (s == NDIS_STATUS_SUCCESS) {
    FixturePolicyRecord policy{};
    policy.ssidLength = 5;
    std::memcpy(policy.ssid, "simap", 5);
    policy.bssidCount = 1;
    std::memcpy(policy.bssids[0], kBssid.data(), 6);
    policy.infrastructureMode = 1;
    policy.unicastCipherCount = 1;
    policy.desiredBand = 2;
    s = mibOrdVarLenTblSet(mib->varLenTable, MIB_VL_CONNECTION_POLICY, sizeof(policy), &policy);
  }
  imibReleaseTblLock(mib, &lock);
  if (s != NDIS_STATUS_SUCCESS) return s;
  return fpStartFlowWithEvent(up, HMAC_EV_ASSOCIATION_SUCCESS, 0, nullptr, 0);
}

// ---- Frames ----------------------------------------------------------------------------------

std::vector<uint8_t> DataFrame(const DataFrameSpec& spec) {
  std::vector<uint8_t> f(spec.qos ? 26 : 24, 0);
  f[0] = spec.qos ? 0x88 : 0x08;
  f[1] = 0x01;  // ToDS
  std::copy(spec.bssid.begin(), spec.bssid.end(), f.begin() + 4);
  std::copy(spec.sa.begin(), spec.sa.end(), f.begin() + 10);
  std::copy(spec.da.begin(), spec.da.end(), f.begin() + 16);
  if (spec.qos) f[24] = spec.tid & 0xF;
  const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<uint8_t>(spec.ethertype >> 8),
                           static_cast<uint8_t>(spec.ethertype)};
  f.insert(f.end(), snap, snap + 8);
  f.insert(f.end(), spec.payload.begin(), spec.payload.end());
  return f;
}

std::vector<uint8_t> Ipv4Payload(const std::array<uint8_t, 4>& destination, size_t extra, uint8_t fill) {
  std::vector<uint8_t> p(20 + extra, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>((20 + extra) >> 8);
  p[3] = static_cast<uint8_t>(20 + extra);
  p[8] = 64;
  p[9] = 17;
  const uint8_t source[4] = {192, 168, 1, 2};
  std::memcpy(&p[12], source, 4);
  std::memcpy(&p[16], destination.data(), 4);
  return p;
}

std::vector<uint8_t> Ipv6Payload(const std::array<uint8_t, 16>& destination, size_t extra) {
  std::vector<uint8_t> p(40 + extra, 0x33);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = static_cast<uint8_t>(extra >> 8);
  p[5] = static_cast<uint8_t>(extra);
  p[6] = 17;
  p[7] = 64;
  std::memcpy(&p[24], destination.data(), 16);
  return p;
}

std::vector<uint8_t> ArpPayload() {
  // Ethernet, IPv4, request: 192.168.1.2 asks for 192.168.1.1.
  std::vector<uint8_t> p(28, 0);
  const uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, 1};
  std::memcpy(p.data(), head, sizeof(head));
  const uint8_t sender[4] = {192, 168, 1, 2}, target[4] = {192, 168, 1, 1};
  std::memcpy(p.data() + 14, sender, 4);
  std::memcpy(p.data() + 24, target, 4);
  return p;
}

std::vector<uint8_t> EapolPayload() { return {0x02, 0x01, 0x00, 0x00}; }  // version 2, EAPOL-Start

}  // namespace e2e
