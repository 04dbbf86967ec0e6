/*
 * Brings up the driver over a simulated adapter and offers the steps that lead to an associated
 * link. The constructor resets the scheduler, loads the driver and initialises the adapter, which
 * calls back to build Models: air, AP, transmit models, DMA, microcode and receiver. Scan() plants
 * the AP as a scan peer and waits for its BSS record; Attempt() marks that record as the candidate
 * and starts the connect flow; Associate() runs both and waits for the link. Simulated time moves
 * only in Run() and RunUntil(), so waits are loops of clock steps. The free functions at the end
 * build the frames and payloads that tests send.
 */
#include "sim/host/sim_host_adapter.h"
#include "tests/e2e/assoc_fixture.h"

#include <atomic>
#include <cstring>

#include "platform/kernel/kernel.h"
#include "platform/ndis/contract.h"
#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/air/ac_tx_model.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/rx_model.h"
#include "sim/ucode/scan_model.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hcnct.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

namespace e2e {

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;

// The device's models: the air is declared first so that the DMA model, whose frame
// responder reaches it, and the AP and receiver that listen on it go before it.
struct AssociatedStack::Models {
  static sim::air::ApConfig Config(bool hidden, uint16_t channel) {
    sim::air::ApConfig c = sim::air::NamedAp("simap", kBssid, static_cast<uint8_t>(channel));
    c.hidden = hidden;
    c.ht = 1;
    c.wmm = true;
    return c;
  }
  // Members are built in declaration order, not in the order of this list. The two lambdas call
  // Channel(), which reads microcode, a later member, so nothing may transmit before construction
  // ends.
  Models(sim::device::SimAdapter& d, sim::device::Family family, bool hidden, uint16_t channel)
      : apChannel(channel),
        ap(medium, Config(hidden, channel)),
        calvex(medium, [this] { return Channel(); }),
        ac(medium, [this] { return Channel(); }, family == sim::device::Family::Brisel),
        older(family == sim::device::Family::Brisel || family == sim::device::Family::Tolvar),
        loader(d),
        dma(d, &loader),
        microcode(d, dma),
        receiver(d, microcode) {
    // Both transmit models get the microcode's cipher hook, whichever of them will answer, so the
    // choice by family stays in the responder alone.
    calvex.SetCipher(microcode.cipher().TransmitHook());
    ac.SetCipher(microcode.cipher().TransmitHook());
    // The responder captures this and looks at `older` for each frame: Brisel and Tolvar are
    // answered by `ac`, the other families by `calvex`.
    dma.SetFrameResponder([this](const sim::device::TxDma::Frame& f) { return older ? ac.Answer(f) : calvex.Answer(f); });
    receiver.Attach(&medium);
  }
  // Runs while all members still exist: the receiver leaves the medium and the DMA model drops the
  // responder that captured this, so neither can call into a half-destroyed object.
  ~Models() {
    receiver.Attach(nullptr);
    dma.SetFrameResponder(nullptr);
  }
  // The channel frames go out on: the one a test set, else the main RXON's (read under
  // the device lock the transmit path holds), the AP's before there is one.
  uint16_t Channel() {
    // Loaded once into a local, so the value tested is the value returned even if a test changes
    // it meanwhile.
    if (const uint16_t set = channel.load()) return set;
    const auto& rxon = microcode.commands().RxOnOf(0);
    return rxon && rxon->channel ? rxon->channel : apChannel;
  }
  uint16_t apChannel;
  sim::air::Medium medium;
  std::atomic<uint16_t> channel{0};  // where a test airs the station's frames; 0: the RXON's
  sim::air::ServingAp ap;
  sim::air::TransmitModel calvex;
  sim::air::AcTransmitModel ac;
  bool older;
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
  sim::ucode::RxModel receiver;
};

namespace {

constexpr NDIS_OID kOidScanRequest = 0x0D01030B;

// Stores v little-endian; the four bytes at `at` must already exist, as the vector is not grown.
// Put32(b, 40, 36) writes 24 00 00 00 in hex.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// DOT11_SCAN_REQUEST_V2: any BSS type, every PHY, one SSID: `ssid` (empty: the wildcard).
std::vector<uint8_t> ScanRequestBuffer(const std::string& ssid) {
  // The fixed part takes 56 bytes and the variable part follows it; offsets stored in the fixed
  // part count from the start of that tail.
  std::vector<uint8_t> b(56, 0);
  Put32(b, 0, 3);
  std::memset(b.data() + 4, 0xFF, 6);
  Put32(b, 12, 3);
  Put32(b, 24, 1);
  // One SSID entry: a 4-byte length and 32 bytes of name, so `ssid` may have at most 32 bytes. An
  // empty one leaves length 0.
  std::vector<uint8_t> tail(36, 0);
  Put32(tail, 0, static_cast<uint32_t>(ssid.size()));
  std::memcpy(tail.data() + 4, ssid.data(), ssid.size());
  // The PHY entry starts right behind the SSID entry, at tail offset 36. This must be read before
  // the resize below.
  Put32(b, 40, static_cast<uint32_t>(tail.size()));
  Put32(b, 44, 1);
  // Adds one zeroed PHY entry of 32 bytes; the tail becomes 36 + 32 = 68, which is the next offset
  // stored, and the whole buffer 56 + 68 = 124 bytes.
  tail.resize(tail.size() + 28 + 4, 0);
  Put32(b, 48, static_cast<uint32_t>(tail.size()));
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

}  // namespace

// On each early return ok_ stays false and error_ holds the reason. options_ is set first because
// channel() reads it.
AssociatedStack::AssociatedStack(const StackOptions& options) : options_(options) {
  // The scheduler, violation list, injected failures, pool faults and error log belong to no stack
  // object, so they are cleared before the driver loads; a second stack built now would reset them
  // under the first.
  sched::Reset(options.threaded ? sched::Mode::Threaded : sched::Mode::Virtual);
  ClearViolations();
  ClearInjectedFailures();
  platform::PoolClearFaults();
  ClearErrorLog();
  driver_ = Driver::FromEntry(DriverEntry, &error_);
  if (!driver_) return;
  SimAdapterOptions o;
  o.family = options.family;
  o.registry = options.registry;
  o.check_for_hang = options.check_for_hang;
  o.keep_records = options.keep_records;
  // The model factory below captures copies, so it does not depend on `options`, which may be a
  // temporary.
  const sim::device::Family family = options.family;
  const bool hidden = options.hidden_ap;
  const uint16_t channel = this->channel();
  const auto eeprom = options.eeprom;
  const std::vector<uint8_t> rates = options.ap_rates;
  o.device_models = [this, family, hidden, channel, eeprom, rates](sim::device::SimAdapter& d) {
    // The EEPROM image is replaced before the models are built on the device; without a callback
    // the device keeps the one it has.
    if (eeprom) {
      sim::device::EepromFields fields;
      eeprom(fields);
      d.SetEeprom(sim::device::BuildEepromImage(family, fields));
    }
    auto m = std::make_shared<Models>(d, family, hidden, channel);
    // A given rate set replaces the AP's basic list and turns HT off; Scan() later copies HT from
    // this configuration, so the scan peer agrees with the AP.
    if (!rates.empty())
      m->ap.UpdateConfig([&rates](sim::air::ApConfig& c) {
        c.rates = rates;
        c.extendedRates.clear();
        c.ht = 0;
      });
    // models_ is only a view. The returned pointer shares ownership and still runs ~Models(), so
    // models_ dangles once the device lets go of it.
    models_ = m.get();
    return std::static_pointer_cast<void>(m);
  };
  adapter_ = std::make_unique<SimHostAdapter>(*driver_, o);
  const NDIS_STATUS s = adapter_->Initialize();
  if (s != NDIS_STATUS_SUCCESS) {
    error_ = "initialise failed: " + std::to_string(s);
    return;
  }
  context_ = static_cast<MiniportAdapterContext*>(adapter_->context());
  // Set-up goes on after Initialize() returns, so the clock must run. On timeout context_ stays
  // set, which is why Scan() and Attempt() test ok_ as well.
  if (!RunUntil([this] { return hmacAlPtIsNicSetupComplete(context_->upperFp) != 0; }, 500)) {
    error_ = "NIC set-up did not complete";
    return;
  }
  Run(5);
  ok_ = true;
}

// The adapter was built on *driver_, so it is halted and destroyed before the driver is unloaded
// and freed.
AssociatedStack::~AssociatedStack() {
  Halt();
  adapter_.reset();
  if (driver_) driver_->Unload();
  driver_.reset();
}

// May be called repeatedly. Clearing context_ makes upper() and lower() return null, own() all
// zeros and States() -1, while adapter_ lives on until the destructor.
void AssociatedStack::Halt() {
  if (adapter_ && adapter_->state() != AdapterState::Halted) adapter_->Halt();
  context_ = nullptr;
}

FlowProcessor* AssociatedStack::upper() const { return context_ ? context_->upperFp : nullptr; }
FlowProcessor* AssociatedStack::lower() const { return context_ ? context_->lowerFp : nullptr; }
// This and the accessors below dereference models_ unchecked, so they need a stack whose adapter
// has built its device; test ok() first.
sim::ucode::Microcode& AssociatedStack::microcode() { return models_->microcode; }
sim::air::Medium& AssociatedStack::medium() { return models_->medium; }
sim::air::ServingAp& AssociatedStack::ap() { return models_->ap; }
void AssociatedStack::SetTransmitChannel(uint16_t channel) { models_->channel = channel; }
sim::ucode::RxModel& AssociatedStack::receiver() { return models_->receiver; }
sim::device::TxDma& AssociatedStack::dma() { return models_->dma; }

// Both models are set, as only the frame responder knows which one serves the family; SetLink()
// does likewise.
void AssociatedStack::SetRateTable(const sim::air::TransmitModel::RateTable& table) {
  models_->calvex.SetRateTable(table);
  models_->ac.SetRateTable(table);
}

void AssociatedStack::SetLink(sim::air::LinkModel* link) {
  models_->calvex.SetLink(link);
  models_->ac.SetLink(link);
}

sim::air::Mac AssociatedStack::own() const {
  sim::air::Mac m{};
  if (lower()) utilGetNetAddr(lower()->mib, m.data());
  return m;
}

// Pending work runs after every 100 us step, so a timer is served close to its due time: Run(5)
// makes 50 steps.
void AssociatedStack::Run(uint64_t ms) {
  for (uint64_t i = 0; i < ms * 10; i++) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

// The condition is tested before each step and once more after the last, so one that already holds
// costs no virtual time and a timeout of 0 still tests once.
bool AssociatedStack::RunUntil(const std::function<bool()>& done, uint64_t timeout_ms) {
  for (uint64_t i = 0; i < timeout_ms * 10; i++) {
    if (done()) return true;
    sched::AdvanceUs(100);
    sched::RunPending();
  }
  return done();
}

MibBssKey AssociatedStack::Key() { return Key(kChannel); }

MibBssKey AssociatedStack::Key(uint16_t channel) {
  MibBssKey key{};
  std::memcpy(key.bssid, kBssid.data(), 6);
  // Channels up to 14 are band 0: channel 6 gives 0, channel 36 gives 1. A key with the wrong band
  // would not match the AP's record.
  key.band = channel > 14 ? 1 : 0;
  key.ssidLength = 5;
  std::memcpy(key.ssid, "simap", 5);
  return key;
}

// Both values stay -1 when the stack is halted or the connection service is not found.
void AssociatedStack::States(LONG* auth, LONG* assoc) const {
  *auth = *assoc = -1;
  if (!upper()) return;
  if (MacService* s = scGetService(upper()->services, kHcnctServiceId)) hcnctGetState(s, auth, assoc);
}

bool AssociatedStack::Associated() const {
  LONG auth = 0, assoc = 0;
  States(&auth, &assoc);
  return auth == HCNCT_AUTH_DONE && assoc == HCNCT_ASSOC_ASSOCIATED;
}

NDIS_STATUS AssociatedStack::Scan() {
  if (!ok_ || !context_) return STATUS_UNSUCCESSFUL;
  if (adapter_->state() != AdapterState::Running && adapter_->Restart() != NDIS_STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  sim::ucode::ScanPeer peer;
  peer.bssid = kBssid;
  peer.channel = channel();
  peer.band24 = channel() <= 14;
  peer.ssid = "simap";
  peer.hidden = options_.hidden_ap;
  peer.rates = options_.ap_rates;
  // The AP's HT elements (the standard form) and QoS dialect as its probe responses carry
  // them.
  peer.ht = models_->ap.config().ht == 1;
  const sim::air::ApQos& qos = models_->ap.config().qos;
  peer.capabilityBits = qos.CapabilityBits();
  peer.elements = sim::air::QosElements(qos, true);
  auto& scanner = models_->microcode.commands().Scanner();
  // Peers persist in the scan model, so a repeated Scan() would otherwise add the same AP again.
  scanner.ClearPeers();
  scanner.AddPeer(peer);
  const OidResult r = adapter_->Set(kOidScanRequest, ScanRequestBuffer(options_.hidden_ap ? "simap" : ""));
  // Pending counts as accepted, since the scan finishes later on the virtual clock.
  if (r.status != NDIS_STATUS_SUCCESS && r.status != NDIS_STATUS_PENDING) return r.status;
  Mib* mib = upper()->mib;
  const MibBssKey key = Key(channel());
  // Waits for the record and for the end of the scan, so an early find does not let Attempt()
  // start while the scanner is busy. The table lock is held for the lookup only and released
  // before time moves on.
  const bool found = RunUntil(
      [&] {
        MibLockRequest lock{};
        lock.bssTable = mib->bssTable;
        imibAquireTblLock(mib, &lock);
        void* record = nullptr;
        const bool there = mibBssTblFindRecord(mib->bssTable, &key, &record) == NDIS_STATUS_SUCCESS && record;
        imibReleaseTblLock(mib, &lock);
        return there && !scanner.Running();
      },
      3000);
  Run(5);
  return found ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NDIS_STATUS AssociatedStack::Attempt() {
  if (!ok_ || !context_) return STATUS_UNSUCCESSFUL;
  Mib* mib = upper()->mib;
  const MibBssKey key = Key(channel());
  // Names both tables, as the candidate mark and the policy record are written under one lock
  // hold.
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  lock.varLenTable = mib->varLenTable;
  imibAquireTblLock(mib, &lock);
  void* record = nullptr;
  // Each step runs only if the one before succeeded, and the release below is reached either way.
  // With no record of the AP, the lookup's status is returned and no event is sent.
  NDIS_STATUS s = mibBssTblFindRecord(mib->bssTable, &key, &record);
  if (s == NDIS_STATUS_SUCCESS) s = mibBssTblSetCandidate(mib->bssTable, record);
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
  // Started after the lock is released. Success here does not mean a link; Associate() does the
  // waiting.
  return fpStartFlowWithEvent(upper(), HMAC_EV_ATTEMPT_TO_CONNECT, 0, &key, sizeof(key));
}

NDIS_STATUS AssociatedStack::Associate() {
  models_->microcode.SetOwnStatistics(options_.own_statistics);
  NDIS_STATUS s = Scan();
  if (s != NDIS_STATUS_SUCCESS) return s;
  s = Attempt();
  if (s != NDIS_STATUS_SUCCESS) return s;
  auto& conn = models_->microcode.commands().Conn();
  const sim::air::Mac self = own();
  // The driver, the microcode and the AP reach the associated state at different moments. Waiting
  // for all three keeps a test from sending before one of them is ready.
  const bool associated = RunUntil(
      [&] {
        if (!Associated()) return false;
        const auto& rxon = conn.RxOnSlot(0);
        if (!rxon || !(rxon->filter & 0x20) || rxon->bssid != kBssid) return false;
        return models_->ap.StateOf(self) == sim::air::StationState::kAssociated;
      },
      2000);
  return associated ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- Frames ----------------------------------------------------------------------------------

std::vector<uint8_t> DataFrame(const DataFrameSpec& spec) {
  // The address order is that of a ToDS frame: BSSID, source, destination. Duration and sequence
  // control stay 0; a QoS header is two bytes longer for the TID.
  std::vector<uint8_t> f(spec.qos ? 26 : 24, 0);
  f[0] = spec.qos ? 0x88 : 0x08;
  f[1] = 0x01;  // ToDS
  std::copy(spec.bssid.begin(), spec.bssid.end(), f.begin() + 4);
  std::copy(spec.sa.begin(), spec.sa.end(), f.begin() + 10);
  std::copy(spec.da.begin(), spec.da.end(), f.begin() + 16);
  if (spec.qos) f[24] = spec.tid & 0xF;
  // The EtherType goes in network order: 0x0800 ends the header with 08 00.
  const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<uint8_t>(spec.ethertype >> 8),
                           static_cast<uint8_t>(spec.ethertype)};
  f.insert(f.end(), snap, snap + 8);
  f.insert(f.end(), spec.payload.begin(), spec.payload.end());
  return f;
}

// The length field counts header and data: extra = 300 gives 320, stored as 01 40. Header bytes
// not set here keep `fill`, like the data.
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

// Unlike IPv4, the length field leaves out the 40-byte header: extra = 300 is stored as 01 2C. The
// source address keeps the 0x33 filler.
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
  // Both hardware addresses, at 8 and 18, stay zero; only the protocol addresses at 14 and 24 are
  // filled.
  const uint8_t sender[4] = {192, 168, 1, 2}, target[4] = {192, 168, 1, 1};
  std::memcpy(p.data() + 14, sender, 4);
  std::memcpy(p.data() + 24, target, 4);
  return p;
}

std::vector<uint8_t> EapolPayload() { return {0x02, 0x01, 0x00, 0x00}; }  // version 2, EAPOL-Start

}  // namespace e2e
