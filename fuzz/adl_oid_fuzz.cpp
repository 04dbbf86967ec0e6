// Arbitrary OID requests through the binding's OID entry, on one initialised, running
// adapter over the simulated NIC (built once per process), with diagnostics enabled. The
// OID is taken from every routing table (so every row is reached) or is any value; the
// request type, port, lengths and bytes are arbitrary, and the private method OID gets an
// inner header and, half the time, an envelope whose lengths may lie. Each buffer is an
// exact allocation. Sets of OID_SV_DRV_MEM are left out: they write driver memory at the
// caller's address by design.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "win_driver/miniport/ndis60/mp_oid_maps.h"
#include "win_driver/upper_mac/core/hmac.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

namespace {

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;

constexpr NDIS_OID kMethodOid = 0x0D01035C;
constexpr NDIS_OID kSvDriverMemory = 0xFF40000B;

struct Models {
  explicit Models(sim::device::SimAdapter& d) : loader(d), dma(d, &loader), microcode(d, dma) {}
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
};

void Settle(uint64_t ms) {
  for (uint64_t i = 0; i < ms * 10; i++) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

struct Stack {
  Stack() {
    sched::Reset(sched::Mode::Virtual);
    std::string error;
    driver = Driver::FromEntry(DriverEntry, &error);
    if (!driver) __builtin_trap();
    SimAdapterOptions o;
    o.device_models = [](sim::device::SimAdapter& d) { return std::static_pointer_cast<void>(std::make_shared<Models>(d)); };
    o.check_for_hang = false;
    // Direct links on: their OIDs have handlers.
    o.registry = [](ConfigStore& c) {
      c.SetInt("DiagnosticsEnabled", 1);
      c.SetInt("DlsEnabled", 1);
    };
    adapter = std::make_unique<SimHostAdapter>(*driver, o);
    if (adapter->Initialize() != NDIS_STATUS_SUCCESS) __builtin_trap();
    Settle(200);
    if (adapter->Restart() != NDIS_STATUS_SUCCESS) __builtin_trap();
    for (const AdlOidMapRow* r = kAdlPublicOidMap; r->oid; ++r) oids.push_back(r->oid);
    for (const AdlOidMapRow* r = kAdlPrivateOidMap; r->oid; ++r) oids.push_back(r->oid);
    for (const AdlSvOidMapRow* r = kAdlSvOidMap; r->oid; ++r) oids.push_back(r->oid);
    for (const AdlOidMapRow* r = kAdlLegacyOidMap; r->oid; ++r) oids.push_back(r->oid);
    for (const AdlOidHandlerRow* r = kAdlLegacyHandlerTable1; r->oid; ++r) oids.push_back(r->oid);
    for (const AdlOidHandlerRow* r = kAdlLegacyHandlerTable2; r->oid; ++r) oids.push_back(r->oid);
    for (const OidEventMapEntry* e = kHmacOidEventMap; e->oid != kEventMapEnd; ++e) oids.push_back(e->oid);
  }
  std::unique_ptr<Driver> driver;
  std::unique_ptr<SimHostAdapter> adapter;
  std::vector<NDIS_OID> oids;
};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() { return n ? (n--, *p++) : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack stack;
  stack.adapter->ForgetStatusLog();  // the log would grow input by input
  Reader in{data, size};
  const uint8_t pick = in.u8();
  const uint16_t index = in.u16();
  NDIS_OID oid = (pick & 3) == 3 ? in.u32() : stack.oids[index % stack.oids.size()];
  const bool wrapped = pick & 4;
  const NDIS_REQUEST_TYPE types[] = {NdisRequestQueryInformation, NdisRequestSetInformation, NdisRequestMethod,
                                     NdisRequestQueryStatistics};
  const NDIS_REQUEST_TYPE type = wrapped && (pick & 8) ? NdisRequestMethod : types[(pick >> 4) % 4];
  const NDIS_PORT_NUMBER port = (pick & 0x80) ? in.u8() % 3 : 0;
  const uint16_t kind = in.u16();
  const ULONG length = in.u16() % 2048;

  std::vector<uint8_t> body;
  NDIS_OID outer = oid;
  if (wrapped) {
    outer = kMethodOid;
    body.resize(8);
    std::memcpy(body.data(), &oid, 4);
    std::memcpy(body.data() + 4, &kind, 2);
    if (in.u8() & 1) {  // an envelope, its total true or not
      const ULONG total = (in.u8() & 1) ? 12 + in.u16() % 256 : in.u32();
      const uint16_t envelopeKind = in.u16() % 8;
      body.resize(20);
      std::memcpy(body.data() + 8, &total, 4);
      std::memcpy(body.data() + 12, &envelopeKind, 2);
    }
    if ((kind == 2 || kind == 5) && oid == kSvDriverMemory) return 0;
  }
  body.insert(body.end(), in.p, in.p + in.n);
  if (!wrapped && oid == kSvDriverMemory && type == NdisRequestSetInformation) return 0;
  if (!wrapped && oid == kSvDriverMemory && type == NdisRequestMethod) return 0;
  // A set's whole buffer is its data: bytes past it would hold the host's fill, which a later
  // answer that echoes the stored value would show as never written.
  if (type == NdisRequestSetInformation && body.size() < length) body.resize(length);
  // A low power state is reached as the system reaches it (the adapter paused first), and
  // left again at once: in it NDIS would send nothing but the power requests.
  ULONG state = 0;
  if (!wrapped && oid == kOidPnpSetPower && type == NdisRequestSetInformation && body.size() == 4)
    std::memcpy(&state, body.data(), 4);
  if (state > NdisDeviceStateD0 && state <= NdisDeviceStateD3) {
    stack.adapter->SetPower(static_cast<NDIS_DEVICE_POWER_STATE>(state));
    stack.adapter->SetPower(NdisDeviceStateD0);
  } else {
    // A pended request is waited for (the host reports one never completed).
    stack.adapter->Issue(type, outer, body, length, port);
  }
  sched::RunPending();
  if (!Violations().empty()) {
    for (const auto& v : Violations()) std::fprintf(stderr, "violation: %s: %s\n", v.call.c_str(), v.what.c_str());
    __builtin_trap();
  }
  return 0;
}
