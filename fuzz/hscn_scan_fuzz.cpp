// OS scan requests of any bytes, lengths and kinds through the binding's OID entry, in a
// state the input picks (idle, a job running, parked, templates held back), with scan
// notifications of any length from the lower MAC mixed in. One adapter per process, a
// stand-in answering the scan service's probe-template requests.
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
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

namespace {

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;

constexpr NDIS_OID kScanRequest = 0x0D01030B;
constexpr NDIS_OID kMediaStreaming = 0x0E010193;
constexpr NDIS_OID kScanWhenAssoc = 0xFF10001D;

struct Models {
  explicit Models(sim::device::SimAdapter& d) : loader(d), dma(d, &loader), microcode(d, dma) {}
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
};

void Run(uint64_t ms) {
  for (uint64_t i = 0; i < ms * 10; i++) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

bool answerTemplates = true;
const uint8_t kProbe[] = {0x40, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};

NDIS_STATUS AnswerTemplate(MacService*, FlowContext* flow, MacEvent* event) {
  if (!answerTemplates || !event->data || event->length < 32) return NDIS_STATUS_SUCCESS;
  auto* r = static_cast<uint8_t*>(cfAllocate(flow, 32));
  if (!r) return NDIS_STATUS_SUCCESS;
  std::memcpy(r, event->data, 32);
  const uint8_t* frame = kProbe;
  std::memcpy(r, &frame, sizeof(frame));
  const uint32_t length = sizeof(kProbe);
  std::memcpy(r + 8, &length, 4);
  r[14] = 1;
  cfCreateAndPostEvent(flow, HMAC_EV_PROBE_REQ_FILL_COMPLETE, 0, r, 32);
  return NDIS_STATUS_SUCCESS;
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
    adapter = std::make_unique<SimHostAdapter>(*driver, o);
    if (adapter->Initialize() != NDIS_STATUS_SUCCESS) __builtin_trap();
    Run(200);
    if (adapter->Restart() != NDIS_STATUS_SUCCESS) __builtin_trap();
    upper = static_cast<MiniportAdapterContext*>(adapter->context())->upperFp;
    if (emRegisterHandlerForEvent(upper->eventManager, HMAC_EV_MGMT_FRAME_CREATE, 11, AnswerTemplate) != NDIS_STATUS_SUCCESS)
      __builtin_trap();
  }
  std::unique_ptr<Driver> driver;
  std::unique_ptr<SimHostAdapter> adapter;
  FlowProcessor* upper = nullptr;
};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() { return n ? (n--, *p++) : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack stack;
  stack.adapter->ForgetStatusLog();  // the log would grow input by input
  Reader in{data, size};
  const uint8_t pick = in.u8();
  answerTemplates = (pick & 0x40) == 0;
  switch (pick & 3) {
    case 1:  // a periodic scan starts
      fpStartFlowWithEvent(stack.upper, HMAC_EV_SCAN_TRIGGER, 0, nullptr, 0);
      Run(2);
      break;
    case 2:  // parked
      fpStartFlowWithEvent(stack.upper, HMAC_EV_CLEAR_MEDIUM, 0, nullptr, 0);
      break;
    case 3: {  // a scan notification of any length
      const ULONG codes[] = {0x60040082, 0x60040083, 0x60040084};
      const size_t length = in.u8() % 24;
      std::vector<uint8_t> note(in.p, in.p + (length < in.n ? length : in.n));
      hmacAlPtIndicateStatus(stack.upper, codes[(pick >> 2) % 3], note.empty() ? nullptr : note.data(),
                             static_cast<ULONG>(note.size()));
      break;
    }
    default:
      break;
  }
  const NDIS_REQUEST_TYPE types[] = {NdisRequestSetInformation, NdisRequestQueryInformation, NdisRequestMethod,
                                     NdisRequestSetInformation};
  const NDIS_OID oids[] = {kScanRequest, kScanRequest, kMediaStreaming, kScanWhenAssoc};
  const NDIS_REQUEST_TYPE type = types[(pick >> 4) & 3];
  const NDIS_OID oid = oids[(pick >> 2) & 3];
  const ULONG length = in.u16() % 2048;
  std::vector<uint8_t> body(in.p, in.p + in.n);
  // A set's whole buffer is its data: bytes past it would hold the host's fill, which a later
  // answer that echoes the stored value would show as never written.
  if (type == NdisRequestSetInformation && body.size() < length) body.resize(length);
  stack.adapter->Issue(type, oid, body, length, 0);
  Run(1 + (pick >> 7) * 400);
  // Back to IDLE for the next input.
  fpStartFlowWithEvent(stack.upper, HMAC_EV_ASSOCIATION_FAILURE, 0, nullptr, 0);
  if (!Violations().empty()) {
    for (const auto& v : Violations()) std::fprintf(stderr, "violation: %s: %s\n", v.call.c_str(), v.what.c_str());
    __builtin_trap();
  }
  return 0;
}
