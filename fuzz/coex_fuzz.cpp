// The coexistence service's outside inputs on a lower MAC built once over a simulated
// CalvexC adapter with coexistence enabled: its OID events (any OID of the five, any
// kind, any buffer length, with or without the count pointers), the coexistence
// notification at any length, and local requests and releases with any code. Each input
// is a sequence of such steps; the clock moves a little after each, so that replies,
// answers and the 250 ms / 1500 ms timers run too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/aux/coex.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  NDIS_HANDLE configHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

static bool g_setupComplete = false;

// The upper MAC: statuses are read whole within their length.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG code, PVOID data, ULONG length) {
  if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) g_setupComplete = true;
  volatile UCHAR sink = 0;
  for (ULONG i = 0; i < length; i++) sink = sink + static_cast<const UCHAR*>(data)[i];
  return NDIS_STATUS_SUCCESS;
}
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "coex_fuzz: %s\n", what);
  std::abort();
}

NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a ? a->adapterHandle : nullptr; }
NDIS_HANDLE ConfigOf(MiniportAdapterContext* a) { return a ? a->configHandle : nullptr; }
FlowProcessor* NoUpper(MiniportAdapterContext*) { return nullptr; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}
Alon* AlonOf(NDIS_HANDLE c) { return c ? static_cast<MiniportAdapterContext*>(c)->alon : nullptr; }

struct Lower {
  Lower() : nic(sim::device::Family::CalvexC) {
    adapter.config().SetInt("CoexistenceEnabled", 1);
    platform::ndis::AttachDevice(adapter.handle(), &nic.device);
    context.adapterHandle = adapter.handle();
    context.configHandle = platform::ndis::OpenConfiguration(adapter.config());
    platform::ndis::ResourceList resources(adapter.handle());
    if (mmacAlMpInitialize(&context, context.configHandle, resources.get()) != NDIS_STATUS_SUCCESS)
      Fail("the lower MAC did not build");
    // The start-up runs on the virtual clock, through the coexistence grant of RF_ON.
    for (int ms = 0; ms < 200 && !g_setupComplete; ms++) {
      sched::AdvanceUs(1000);
      sched::RunPending();
    }
    if (!g_setupComplete) Fail("start-up did not complete");
    nic.microcode.commands().Coex().SetArbiter(sim::ucode::CoexArbiter::BusyThenGrant);
    fpStartFlowWithEvent(context.lowerFp, MMAC_EV_COEX_TABLE_SETUP, 0, nullptr, 0);
  }
  platform::ndis::Adapter adapter;
  sim::ucode::SimNic nic;
  MiniportAdapterContext context;
};

constexpr ULONG kOids[] = {OID_VOKRA_COEX_SYSTEM_MODE, OID_VOKRA_COEX_SCAN_ERROR_CODE, ADL_OID_SV_COEX_PRIORITIES,
                           ADL_OID_SV_COEX_REQ_DEBUG_STATE, ADL_OID_SV_COEX_RELEASE_DEBUG_STATE};
constexpr ULONG kOidEvents[] = {MMAC_EV_OID_COEX_SYSTEM_MODE, MMAC_EV_OID_COEX_SCAN_ERROR_CODE,
                                MMAC_EV_OID_SV_COEX_PRIORITIES, MMAC_EV_OID_SV_COEX_REQ_DEBUG_STATE,
                                MMAC_EV_OID_SV_COEX_RELEASE_DEBUG_STATE};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sched::Reset();
  dbgLogConstruct();
  hwtest::InstallBindingEntries(AlonOf);
  static const FlowAdapterAccess flowAccess = {HandleOf, ConfigOf};
  fpSetAdapterAccess(&flowAccess);
  static const MmacAdapterAccess access = {HandleOf, NoUpper, SetLower};
  mmacAlSetAdapterAccess(&access);
  return 0;
}

// Steps: a selector byte, a length byte, then that many bytes (cut at the input's end).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Lower* lower = new Lower();
  FlowProcessor* fp = lower->context.lowerFp;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t selector = data[at];
    size_t n = data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    // Exact-size copies: a read past the step's bytes is caught.
    std::unique_ptr<UCHAR[]> bytes(new UCHAR[n ? n : 1]);
    if (n) std::memcpy(bytes.get(), data + at, n);
    at += n;
    switch (selector % 4) {
      case 0: {  // an OID event, built as the OID routing builds it, any kind
        if (n < 1) break;
        OidEventRequest request{};
        const ULONG which = bytes[0] % 5;
        ULONG written = 0, needed = 0, read = 0;
        request.oid = kOids[which];
        request.buffer = n > 1 ? bytes.get() + 1 : nullptr;
        request.bufferLength = n > 1 ? static_cast<ULONG>(n - 1) : 0;
        request.outputLength = request.bufferLength;
        request.kind = static_cast<USHORT>((selector >> 2) % 9);
        request.bytesWritten = selector & 0x40 ? nullptr : &written;
        request.bytesNeeded = selector & 0x80 ? nullptr : &needed;
        request.methodBytesRead = &read;
        fpStartFlowWithEvent(fp, kOidEvents[which], 1, &request, kOidEventRequestLength);
        if (written > request.bufferLength && request.buffer) Fail("more bytes reported written than the buffer holds");
        break;
      }
      case 1:  // the notification, at whatever length it came
        if (n) {
          bytes[0] = HOST_NTF_COEX;
          mmacAlCbNotification(fp, bytes.get(), static_cast<ULONG>(n));
        }
        break;
      case 2:
      case 3:  // a local request or release, of any length
        fpStartFlowWithEvent(fp, selector % 4 == 2 ? MMAC_EV_COEX_REQUEST_RF_LOCAL : MMAC_EV_COEX_RELEASE_RF_LOCAL, 0,
                             bytes.get(), static_cast<ULONG>(n));
        break;
    }
    sched::AdvanceUs(static_cast<uint64_t>(selector) * 1000);
    sched::RunPending();
  }
  return 0;
}
