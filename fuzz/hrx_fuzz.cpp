// Received frames into the upper receive road: arrays of packets with arbitrary frame
// bytes, lengths, flags, ports and A-MSDU contents, handed up where the lower MAC indicates
// them, on a wlanmp6 linked in and running under the host (once per process). The host
// returns the lists by a policy the input picks. Every packet must end exactly once (its
// done word during the indication, or given back to the lower MAC later) and every list
// must come back.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hrx.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;

namespace {

struct Models {
  explicit Models(sim::device::SimAdapter& d) : loader(d), dma(d, &loader), microcode(d, dma) {}
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
};

std::vector<const MacPacket*> g_givenBack;

// The relay's request is checked beside the transmit service, which sends the frame.
NDIS_STATUS takeRelay(MacService*, FlowContext*, MacEvent* event) {
  const auto* r = static_cast<const TxDataFrameRequest*>(event->data);
  if (!r || (r->payloadLength && !r->payload)) __builtin_trap();
  volatile UCHAR sink = 0;
  for (ULONG i = 0; i < r->payloadLength; i++) sink = sink ^ r->payload[i];
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS recordGiveBack(MacService*, FlowContext*, MacEvent* event) {
  g_givenBack.push_back(static_cast<MmacReturnRecord*>(event->data)->packet);
  return NDIS_STATUS_SUCCESS;
}

void drain() {
  for (int i = 0; i < 5; i++) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

struct Stack {
  Stack() {
    sched::Reset();
    std::string error;
    driver = Driver::FromEntry(DriverEntry, &error);
    if (!driver) __builtin_trap();
    SimAdapterOptions o;
    o.check_for_hang = false;
    o.keep_records = false;
    o.device_models = [](sim::device::SimAdapter& d) {
      return std::static_pointer_cast<void>(std::make_shared<Models>(d));
    };
    adapter = std::make_unique<SimHostAdapter>(*driver, o);
    if (adapter->Initialize() != NDIS_STATUS_SUCCESS || adapter->Restart() != NDIS_STATUS_SUCCESS) __builtin_trap();
    for (int i = 0; i < 2000; i++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    context = static_cast<MiniportAdapterContext*>(adapter->context());
    if (emRegisterHandlerForEvent(context->lowerFp->eventManager, MMAC_EV_RX_RETURN_PACKET, 1, recordGiveBack) !=
        NDIS_STATUS_SUCCESS ||
        emRegisterHandlerForEvent(context->upperFp->eventManager, HMAC_EV_TX_DATA_FRAME, 23, takeRelay) !=
            NDIS_STATUS_SUCCESS)
      __builtin_trap();
  }
  std::unique_ptr<Driver> driver;
  std::unique_ptr<SimHostAdapter> adapter;
  MiniportAdapterContext* context = nullptr;
};

struct Packet {
  MacPacket head{};
  RxPacketInfo info{};
  std::unique_ptr<uint8_t[]> frame;
  ULONG done = 0;
};

// Input: policy byte, then per packet {flags, port and relay, shape, u16 length, bytes}.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();  // lives for the process
  stack->adapter->ForgetStatusLog();  // the log would grow input by input
  if (size < 1) return 0;
  Reader in{data, size};
  const ReturnPolicy policies[] = {ReturnPolicy::AtOnce, ReturnPolicy::Inside, ReturnPolicy::Later,
                                   ReturnPolicy::Never};
  stack->adapter->SetReturnPolicy(policies[in.byte() % 4]);
  const ULONG count = 1 + in.byte() % 3;
  std::vector<std::unique_ptr<Packet>> packets;
  PacketQueue queue{};
  for (ULONG i = 0; i < count; i++) {
    auto p = std::make_unique<Packet>();
    const uint8_t flags = in.byte();
    const uint8_t portAndRelay = in.byte();
    const uint8_t shape = in.byte();
    ULONG length = in.byte();
    length |= ULONG(in.byte()) << 8;
    length %= 8192;
    // The lower MAC's buffers hold the FCS behind the frame.
    p->frame.reset(new uint8_t[length + 4]);
    for (ULONG b = 0; b < length + 4; b++) p->frame[b] = in.byte();
    // Shapes that reach deeper: a QoS data frame with the A-MSDU bit, a data frame.
    if ((shape & 3) == 1 && length >= 26) {
      p->frame[0] = 0x88;
      p->frame[1] = shape & 0x0C ? 0x02 : 0x00;
      p->frame[24] |= 0x80;
    } else if ((shape & 3) == 2 && length >= 2) {
      p->frame[0] = 0x08;
    }
    p->info.frame = p->frame.get();
    p->info.frameLength = length;
    p->info.flags = flags & 0x3F & ~0x20;  // never the lower MAC's kept-descriptor mark
    p->info.port = portAndRelay & 1;
    p->info.relay = (portAndRelay >> 1) & 1;
    p->head.info = &p->info;
    p->head.freeAtOnce = &p->done;
    packetQueuePushBack(&queue, &p->head);
    packets.push_back(std::move(p));
  }
  g_givenBack.clear();
  hmacAlPtIndicateReceivePacket(stack->context->upperFp, &queue);
  for (auto& p : packets) p->head.freeAtOnce = nullptr;
  drain();
  stack->adapter->ReturnHeld();
  drain();
  for (auto& p : packets) {
    size_t ends = p->done == 1 ? 1 : 0;
    for (const MacPacket* q : g_givenBack) ends += q == &p->head;
    if (ends != 1) __builtin_trap();
  }
  if (hrxOutstanding(scGetService(stack->context->upperFp->services, kHrxServiceId)) != 0) __builtin_trap();
  if (stack->adapter->receives_held() != 0) __builtin_trap();
  return 0;
}
