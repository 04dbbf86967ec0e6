// The transmit block-ack road from outside, with MPDUs really out: a lower MAC brought up
// once over a simulated adapter (Calvex, or Tolvar with FUZZ_FAMILY_TOLVAR) with the access
// point in its station table negotiates a session as the QoS service does and sends QoS
// MSDUs of its TID; the device takes each A-MPDU and answers nothing. The input then plays
// the device, the air and the QoS service in any order: aggregate transmit responses
// (member count, slots of frames in flight or any, status words, SSN), raw transmit
// responses, block-ack reports (0xC5), block-ack frames and BARs from the access point,
// the ADDBA response and DELBA command buffers, the session events, time. The access
// point is then removed (ending its session) and added again. Every MSDU must have
// completed to the upper side exactly once by then.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/sched/sched.h"
#include "sim/air/ba_originator.h"
#include "sim/ucode/ampdu_model.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"
#include "win_driver/lower_mac/test_support/send_fixture.h"

namespace {

std::vector<MacPacket*> g_completed;

using lmtest::Fail;
using lmtest::kAp;
using lmtest::kOwn;
using lmtest::kTxResponseId;

#ifdef FUZZ_FAMILY_TOLVAR
constexpr sim::device::Family kFamily = sim::device::Family::Tolvar;
constexpr uint32_t kStatusArray = 20;
#else
constexpr sim::device::Family kFamily = sim::device::Family::CalvexA;
constexpr uint32_t kStatusArray = 32;
#endif

constexpr UCHAR kTid = 5;
constexpr uint8_t kBlockAckReportId = 0xC5;

sim::air::Mac MacOf(const UCHAR* a) { return {a[0], a[1], a[2], a[3], a[4], a[5]}; }

// The tests' own event id: the access point's record is removed in a flow, as the
// connection service removes a station (its fields' destructors then end its sessions).
constexpr ULONG kRemoveApEvent = 492;
NDIS_STATUS RemoveApInFlow(MacService*, FlowContext* flow, MacEvent*) {
  Mib* mib = cfGetFlowProcessor(flow)->mib;
  MibLockRequest request{};
  request.staTable = mib->staTable;
  imibAquireTblLock(mib, &request, 1, "fuzz");
  const NDIS_STATUS s = mibStaTblDelete(mib->staTable, kAp, flow);
  imibReleaseTblLock(mib, &request, 1, "fuzz");
  return s;
}

// QoS data MSDUs of the session's TID.
struct Msdu : lmtest::Msdu {
  Msdu(NDIS_HANDLE a, ULONG body) : lmtest::Msdu(a, body, kAp, kTid) {}
};

// A frame the device took from the session's queue.
struct InFlight {
  uint16_t queue;
  uint8_t slot;
  uint16_t sequence;
};

struct Stack : lmtest::LowerStack {
  Stack() : LowerStack({.program = "msched_ba_fuzz", .family = kFamily, .lockOwner = "fuzz"}) {
    lmtest::RecordCompletions(&g_completed);
    OpenDataGate();
    if (emRegisterHandlerForEvent(context.lowerFp->eventManager, kRemoveApEvent, kMcnctServiceId, RemoveApInFlow) !=
        NDIS_STATUS_SUCCESS)
      Fail("no handler for the removal");
    AddAp();
    // The device takes each A-MPDU and answers nothing: the input answers.
    nic.dma.SetAggregateResponder([this](uint16_t q, const std::vector<sim::device::TxDma::Frame>& frames) {
      for (const auto& f : frames) {
        const size_t at = 56 + 22;
        const auto sc = f.command.size() > at + 1 ? static_cast<uint16_t>(f.command[at] | f.command[at + 1] << 8) : 0;
        inFlight.push_back({q, f.slot, static_cast<uint16_t>(sc >> 4)});
      }
      return std::vector<sim::device::RxPacket>{};
    });
  }
  void RemoveAp() {
    if (fpStartFlowWithEvent(context.lowerFp, kRemoveApEvent, 1, nullptr, 0) != NDIS_STATUS_SUCCESS)
      Fail("the access point was not removed");
  }
  TidContext* Context() {
    void* record = nullptr;
    void* field = nullptr;
    if (mibStaTblGet(mib()->staTable, kAp, 1, &record) != NDIS_STATUS_SUCCESS ||
        mibStaTblGetFld(mib()->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS || !field)
      return nullptr;
    return &static_cast<StationTxField*>(field)->tid[kTid];
  }
  // The session as the link-quality and QoS services start it (window 64).
  void Establish() {
    UCHAR ht[12] = {};
    ht[0] = static_cast<UCHAR>(kTid << 2);
    std::memcpy(ht + 6, kAp, 6);
    fpStartFlowWithEvent(context.lowerFp, MMAC_EV_HT_ADDBA, 0, ht, sizeof(ht));
    Run(2);
    TidContext* c = Context();
    if (!c) Fail("no station");
    UCHAR response[kAddbaResponseBytes] = {};
    const USHORT ps = static_cast<USHORT>(64 << 6 | kTid << 2 | 2);
    std::memcpy(response + 2, &ps, 2);
    response[6] = c->dialogToken;
    std::memcpy(response + 7, kAp, 6);
    Set(MMAC_CMD_ADDBA_RESPONSE, response, sizeof(response));
    if (c->state != TID_STATE_HT_BACK) Fail("the session did not start");
  }
  void Set(ULONG oid, const uint8_t* bytes, size_t n) {
    std::vector<UCHAR> buffer(bytes, bytes + n);
    ULONG read = 0, needed = 0;
    mmacAlMpSetInformation(context.lowerFp, oid, n ? buffer.data() : nullptr, static_cast<ULONG>(n), &read, &needed);
    Run(2);
  }
  void Send(std::vector<std::unique_ptr<Msdu>>& msdus, ULONG count) {
    PacketQueue queue{};
    for (ULONG i = 0; i < count; i++) {
      msdus.push_back(std::make_unique<Msdu>(adapter.handle(), 40 + 16 * (msdus.size() % 8)));
      if (packetQueuePushBack(&queue, &msdus.back()->block.head) != NDIS_STATUS_SUCCESS) Fail("queue");
    }
    mmacAlMpSendPackets(context.lowerFp, &queue, count);
    Run(2);
  }
  void Inject(sim::device::RxPacket p) {
    nic.dma.InjectPacket(p);
    Run(1);
  }
  // A frame from the access point through the receive road.
  void FromAir(std::vector<uint8_t> frame) {
    const sim::air::BaOriginator ap(MacOf(kAp), MacOf(kOwn), kTid);
    nic.device.DeliverRx(ap.Single(static_cast<int>(mibOrdTblGet(mib()->ordTable, MIB_MAC_TYPE)), frame));
    Run(1);
  }
  std::vector<InFlight> inFlight;  // oldest first
};

// Input bytes, consumed in order; past the end every read gives 0.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t u8() { return at < size ? data[at++] : 0; }
  uint16_t u16() {
    const uint8_t low = u8();
    return static_cast<uint16_t>(low | u8() << 8);
  }
  std::vector<uint8_t> bytes(size_t n) {
    n = n < size - at ? n : size - at;
    std::vector<uint8_t> v(data + at, data + at + n);
    at += n;
    return v;
  }
};

}  // namespace

// Input: byte 0, MSDUs sent after the session started (low 4 bits + 1); then operations
// (low 4 bits of a byte) with their operands:
//  0 aggregate response: byte k (low 5 bits + 1 members), per member a byte naming a frame
//    in flight (bit 7: a raw slot instead) and a u16 status; u16 SSN; u16 retries
//  1 raw transmit response for a frame in flight: byte index, byte flags, byte length, body
//  2 block-ack report: bit 4 keeps the AP and TID, byte length, body (24 bytes or not)
//  3 ADDBA response, 4 DELBA received, 5 the recipient DELBA OID: byte length, buffer
//    (bit 4: the AP's address and the TID written in)
//  6 HT ADDBA or (bit 4) initiator DELBA event: byte length, data (bit 5: the AP written in)
//  7 block-ack frame from the AP: u16 BA control, u16 SSC, 8 bitmap bytes; bit 4 cuts it short
//  8 a BAR from the AP: byte length, frame body after the addresses
//  9 send byte (low 3 bits + 1) more MSDUs
//  10-15 time: byte × 4 ms
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();
  if (size < 1) return 0;
  Reader in{data, size};
  std::vector<std::unique_ptr<Msdu>> msdus;
  g_completed.clear();
  stack->inFlight.clear();
  stack->Establish();
  stack->Send(msdus, (in.u8() & 0xF) + 1u);
  for (int ops = 0; in.more() && ops < 64; ops++) {
    const uint8_t op = in.u8();
    switch (op & 0xF) {
      case 0: {
        const size_t k = (in.u8() & 0x1F) + 1u;
        std::vector<uint8_t> slots;
        std::vector<uint32_t> statuses;
        uint16_t queue = stack->inFlight.empty() ? 0 : stack->inFlight.front().queue;
        for (size_t j = 0; j < k; j++) {
          const uint8_t pick = in.u8();
          if ((pick & 0x80) || stack->inFlight.empty()) {
            slots.push_back(pick & 0x7F);
          } else {
            const InFlight& f = stack->inFlight[pick % stack->inFlight.size()];
            slots.push_back(f.slot);
            queue = f.queue;
          }
          statuses.push_back(in.u16());
        }
        const uint16_t ssn = in.u16();
        const uint16_t retries = in.u16();
        stack->Inject(sim::ucode::AmpduModel::AggregateResponse(queue, kStatusArray, slots, statuses, ssn, retries));
        break;
      }
      case 1: {
        const uint8_t pick = in.u8();
        sim::device::RxPacket p;
        p.id = kTxResponseId;
        p.flags = in.u8();
        const InFlight f = stack->inFlight.empty() ? InFlight{0, pick, 0} : stack->inFlight[pick % stack->inFlight.size()];
        p.sequence = static_cast<uint16_t>((f.queue & 0x1F) << 8 | f.slot);
        p.body = in.bytes(in.u8());
        stack->Inject(p);
        break;
      }
      case 2: {
        sim::device::RxPacket p;
        p.id = kBlockAckReportId;
        p.body = in.bytes(in.u8());
        if ((op & 0x10) && p.body.size() >= 10) {
          std::memcpy(p.body.data(), kAp, 6);
          p.body[9] = kTid;
        }
        stack->Inject(p);
        break;
      }
      case 3:
      case 4:
      case 5: {
        std::vector<uint8_t> b = in.bytes(in.u8());
        const uint8_t kind = op & 0xF;
        if (op & 0x10) {
          if (kind == 3 && b.size() >= kAddbaResponseBytes) {
            b[2] = static_cast<uint8_t>((b[2] & 0xC3) | kTid << 2);
            std::memcpy(b.data() + 7, kAp, 6);
          } else if (kind != 3 && b.size() >= 10) {
            b[1] = static_cast<uint8_t>((b[1] & 0x0F) | kTid << 4);
            std::memcpy(b.data() + 4, kAp, 6);
          }
        }
        const ULONG oid = kind == 3   ? MMAC_CMD_ADDBA_RESPONSE
                          : kind == 4 ? MMAC_CMD_RECIPIENT_DELBA_RECEIVED
                                      : OID_ZWLAN_RECIPIENT_DELBA_REQ;
        stack->Set(oid, b.data(), b.size());
        break;
      }
      case 6: {
        std::vector<uint8_t> d = in.bytes(in.u8());
        if ((op & 0x20) && d.size() >= 12) std::memcpy(d.data() + ((op & 0x10) ? 4 : 6), kAp, 6);
        fpStartFlowWithEvent(stack->context.lowerFp, (op & 0x10) ? MMAC_EV_INITIATOR_DELBA : MMAC_EV_HT_ADDBA, 0,
                             d.empty() ? nullptr : d.data(), static_cast<ULONG>(d.size()));
        Stack::Run(1);
        break;
      }
      case 7: {
        std::vector<uint8_t> ba(28, 0);
        ba[0] = 0x94;
        std::memcpy(&ba[4], kOwn, 6);
        std::memcpy(&ba[10], kAp, 6);
        const uint16_t control = in.u16(), ssc = in.u16();
        ba[16] = static_cast<uint8_t>(control);
        ba[17] = static_cast<uint8_t>(control >> 8);
        ba[18] = static_cast<uint8_t>(ssc);
        ba[19] = static_cast<uint8_t>(ssc >> 8);
        for (int b = 0; b < 8; b++) ba[20 + b] = in.u8();
        if (op & 0x10) ba.resize(16 + (ssc & 0xF));
        stack->FromAir(ba);
        break;
      }
      case 8: {
        std::vector<uint8_t> bar(16, 0);
        bar[0] = 0x84;
        std::memcpy(&bar[4], kOwn, 6);
        std::memcpy(&bar[10], kAp, 6);
        const std::vector<uint8_t> rest = in.bytes(in.u8());
        bar.insert(bar.end(), rest.begin(), rest.end());
        stack->FromAir(bar);
        break;
      }
      case 9:
        stack->Send(msdus, (in.u8() & 7) + 1u);
        break;
      default:
        Stack::Run(4 * in.u8());
        break;
    }
  }
  // The access point goes: its session ends and whatever it held completes.
  stack->RemoveAp();
  Stack::Run(20);
  stack->AddAp();
  for (auto& m : msdus) {
    size_t n = 0;
    for (MacPacket* p : g_completed) n += p == &m->block.head;
    if (n != 1) {
      std::fprintf(stderr, "an MSDU completed %zu times (%zu sent, %zu frames taken)\n", n, msdus.size(),
                   stack->inFlight.size());
      Fail("an MSDU did not complete exactly once");
    }
  }
  return 0;
}
