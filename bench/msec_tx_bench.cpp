// The transmit setters of the security service per MPDU: the MSDU setter (key choice,
// Michael over the payload for TKIP, the lengths) and the MPDU setter (security control,
// key field, IV built and inserted) on one 1,500-byte MSDU of one fragment to the access
// point, for CCMP, TKIP and WEP-104, with the pool allocations per MPDU. The setters run in
// SetterSpan, kept out of line for scripts/bench_callgrind (--span SetterSpan).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/ndis/nbl.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff_ordinals.h"
#include "win_driver/hardware/tx_fragment.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/security/msec.h"
#include "win_driver/lower_mac/security/msec_internal.h"
#include "win_driver/lower_mac/security/msec_tkip.h"

// The key store's file links the lower MAC's sending roads, which call the upper MAC; none
// is reached by the setters.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

using Bytes = std::vector<UCHAR>;
using Clock = std::chrono::steady_clock;

constexpr ULONG kPayloadBytes = 1492;  // with the LLC header, 1,500 bytes of MSDU
constexpr USHORT kHeaderAt = 40;
constexpr USHORT kLlcAt = 64;
const std::array<UCHAR, 6> kAp = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
const std::array<UCHAR, 6> kOwn = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The lower MAC's station record: its size and the offsets of its first five fields, of
// which only the security part (field 4) is constructed here.
const MibFieldEntry kStationFields[] = {
    {0, nullptr, nullptr},
    {2456, nullptr, nullptr},
    {kMmacStationTxFieldOffset, nullptr, nullptr},
    {22208, nullptr, nullptr},
    {31144, mSecFldConstructor, mSecFldDestructor},
    {kMibFieldTableEnd, nullptr, nullptr},
};

enum Cipher { kCcmp, kTkip, kWep };

// The security service's context over a station table holding the access point, whose
// pairwise transmit key is of `cipher`; a ToDS MSDU to the AP as the transmit service
// hands its descriptor over (MAC header and LLC in the command bytes, the payload in the
// packet).
struct Setup {
  explicit Setup(Cipher cipher) {
    table = mibStaTblConstruct();
    mibStaTblInitialize(table, kMmacStationRecordSize, "StaTbl sec tx bench");
    MibFieldAccessor* accessor = nullptr;
    mibFldAccessorConstruct(&accessor);
    mibFldAccessorInitialize(accessor, kStationFields);
    mibStaTblSetFldAccesor(table, accessor);
    UCHAR isNew = 0, index = 0;
    void* record = nullptr;
    ok = mibStaTblAdd(table, kAp.data(), 0, kMibTypeStationPort, &isNew, &record, &index) == NDIS_STATUS_SUCCESS;
    mib = mibConstruct();
    ctx = std::make_unique<MmacSecurityContext>();
    ctx->staTable = table;
    ctx->mib = mib;
    ctx->ordTable = mib->ordTable;
    mibOrdTblSet(mib->ordTable, MIB_MAC_TYPE, 2);  // the driver appends the Michael MIC (not type 0)
    StationSecurity* sec = nullptr;
    {
      MsecLock lock(ctx.get());
      ok = ok && lock.Acquire() &&
           prvmSecurityFindStation(ctx.get(), kAp.data(), 0, &sec, nullptr, nullptr) == NDIS_STATUS_SUCCESS && sec;
    }
    if (!ok) return;
    SecurityKey& k = sec->UnicastKey;
    k.KeyFlags = KEY_FLAG_VALID | KEY_FLAG_TX;
    for (int i = 0; i < 32; ++i) k.KeyMaterial[i] = static_cast<UCHAR>(0x10 + i);
    if (cipher == kCcmp) {
      k.Cipher = kMsecCipherCcmp;
      k.KeyLength = 16;
    } else if (cipher == kTkip) {
      k.Cipher = kMsecCipherTkip;
      k.KeyLength = 32;
      mSecurityTkipKeyMixingPhase1(&k.tkip.txPhase1, &k, kOwn.data(), 0);
    } else {
      k.Cipher = kMsecCipherWep104;
      k.KeyLength = 13;
    }
    sec->TxUnicastKey = &k;
    key = &k;

    Bytes payload(kPayloadBytes);
    for (ULONG i = 0; i < kPayloadBytes; ++i) payload[i] = static_cast<UCHAR>(i * 7);
    nbl = std::make_unique<platform::ndis::TestNbl>(std::vector<std::vector<uint8_t>>{payload});
    packet.frameCarrier = nbl->nbl();
    desc = std::make_unique<MmacFragDesc>();
    *desc = MmacFragDesc{};
    MmacFragDesc& d = *desc;
    d.txCommandLength = kHeaderAt;
    d.macHeaderLength = 24;
    UCHAR* h = d.command + kHeaderAt;
    h[0] = 0x08;
    h[1] = 0x41;  // ToDS, protected
    std::memcpy(h + 4, kAp.data(), 6);
    std::memcpy(h + 10, kOwn.data(), 6);
    std::memcpy(h + 16, kAp.data(), 6);
    const UCHAR llc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    std::memcpy(d.command + kLlcAt, llc, sizeof(llc));
    d.llcStart = kLlcAt;
    d.commandLength = kLlcAt + 8;
    d.lastFragment = 1;
    d.packet = &packet;
    d.payloadOffset = 0;
    d.payloadLength = kPayloadBytes;
    work = std::make_unique<MmacFragDesc>();
  }
  ~Setup() {
    mibStaTblFree(table);
    mibFree(mib);
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  MibStationTable* table = nullptr;
  Mib* mib = nullptr;
  std::unique_ptr<MmacSecurityContext> ctx;
  SecurityKey* key = nullptr;
  std::unique_ptr<platform::ndis::TestNbl> nbl;
  MacPacket packet{};
  std::unique_ptr<MmacFragDesc> desc;  // the descriptor as handed over
  std::unique_ptr<MmacFragDesc> work;  // the copy each round sets
  bool ok = true;
};

// Both setters on one descriptor: the MSDU's, then its one MPDU's. True when it came out
// protected (a key found, the IV placed, nothing dropped).
__attribute__((noinline)) bool SetterSpan(MmacSecurityContext* ctx, FlowContext* flow, MmacFragDesc* d) {
  MmacFragDesc* slot = d;
  MacEvent msdu{MMAC_EV_TX_MSDU_PARAMS, 0, &slot, sizeof(slot), nullptr};
  if (mSecurityTxMsdu(&ctx->head, flow, &msdu) != NDIS_STATUS_SUCCESS || d->securityNoKey) return false;
  FragmentList list{};
  list.fragments[0] = d;
  list.count = 1;
  MacEvent mpdu{MMAC_EV_TX_MPDU_PARAMS, 0, &list, sizeof(list), nullptr};
  return mSecurityTxMpdu(&ctx->head, flow, &mpdu) == NDIS_STATUS_SUCCESS && list.count == 1;
}

void BM_TxSetters(benchmark::State& state, Cipher cipher) {
  dbgLogConstruct();
  {
    Setup s(cipher);
    FlowContext flow{};
    if (!s.ok) state.SkipWithError("the station was not built");
    const uint64_t allocationsBefore = platform::PoolAllocationCount();
    const auto start = Clock::now();
    if (s.ok)
      for (auto _ : state) {
        std::memcpy(s.work.get(), s.desc.get(), sizeof(MmacFragDesc));
        if (!SetterSpan(s.ctx.get(), &flow, s.work.get())) {
          state.SkipWithError("the MPDU was not protected");
          break;
        }
        benchmark::ClobberMemory();
      }
    const double n = static_cast<double>(state.iterations());
    state.counters["ns_per_mpdu"] = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    state.counters["pool_allocs"] = static_cast<double>(platform::PoolAllocationCount() - allocationsBefore) / n;
  }
  dbgLogRelease();
}
BENCHMARK_CAPTURE(BM_TxSetters, ccmp, kCcmp);
BENCHMARK_CAPTURE(BM_TxSetters, tkip, kTkip);
BENCHMARK_CAPTURE(BM_TxSetters, wep104, kWep);

}  // namespace

BENCHMARK_MAIN();
