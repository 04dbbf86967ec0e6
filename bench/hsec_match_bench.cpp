// The security service's share of a changed beacon and of a policy change, on a running
// wlanmp6: parsing and matching one entry (HMAC_EV_BSS_ENTRY_CHANGED's handler, the RSN
// and WPA elements of the simulated APs' beacons), and matching every entry of a full
// table of 512 again, which holds the BSS table's lock for the whole walk (the figure per
// entry is that hold time shared out; target under 1 us).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/hosted_fixture.h"
#include "platform/sched/sched.h"
#include "sim/air/sim_ap.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

constexpr ULONG kSecurityServiceId = 13;

struct SecuredTable : bench::RunningWlanmp6 {
  SecuredTable() {
    security = secContextOf(scGetService(context->upperFp->services, kSecurityServiceId));
    DesiredNetworkPolicy policy{};
    policy.infrastructureMode = 1;
    policy.authMode = kVokraAuthWpa2Psk;
    policy.unicastCipher = 4;
    policy.multicastCiphers[0] = 4;
    policy.multicastCiphers[1] = 2;
    policy.multicastCipherCount = 2;
    mibOrdVarLenTblSetLocked(context->upperFp->mib, MIB_VL_CONNECTION_POLICY, sizeof(policy), &policy);
  }
  // Entries with the elements of `aps` in turn, each parsed once.
  void Fill(const std::vector<sim::air::ApConfig>& aps, ULONG count) {
    Mib* mib = context->upperFp->mib;
    std::vector<MibBssKey> keys;
    {
      bench::BssTableLock lock(mib);
      for (ULONG i = 0; i < count; i++) {
        const MibBssKey key = bench::BssKey(i);
        BssDescription* e = bench::AddBss(mib, key, 6);
        if (!e) break;
        Store(e, aps[i % aps.size()]);
        keys.push_back(key);
      }
    }
    for (const MibBssKey& key : keys) Changed(key);
    entries = static_cast<ULONG>(keys.size());
  }
  // The AP's elements as the entry's stored beacon body, listed by kind.
  static void Store(BssDescription* e, const sim::air::ApConfig& ap) {
    const auto frame = sim::air::SimAccessPoint(ap).Beacon(0);
    const ULONG body = static_cast<ULONG>(frame.size() - 24);
    std::memcpy(e->beacon.body, frame.data() + 24, body);
    e->beacon.length = e->totalBeaconBodyLength = body;
    std::memcpy(&e->capability, frame.data() + 34, 2);
    for (ULONG at = kBssFixedFieldsLength; at + 2 <= body && at + 2 + e->beacon.body[at + 1] <= body;
         at += 2 + e->beacon.body[at + 1]) {
      UCHAR* element = e->beacon.body + at;
      ULONG kind = 0;
      if (element[0] == kIeIdSupportedRates) continue;  // AddBss listed the rates
      if (hmfmGetEnumIe(element, 2 + element[1], &kind) == NDIS_STATUS_SUCCESS)
        bssIeAppend(&e->ie.lists[kind], element);
    }
  }
  void Changed(const MibBssKey& key) {
    MibBssKey k = key;
    fpStartFlowWithEvent(context->upperFp, HMAC_EV_BSS_ENTRY_CHANGED, 0, &k, sizeof(k));
  }
  HmacSecurityContext* security = nullptr;
  ULONG entries = 0;
};

std::vector<sim::air::ApConfig> Aps() {
  std::vector<sim::air::ApConfig> aps(4, sim::air::NamedAp("net", {0x02, 0, 0, 0, 0, 1}, 6));
  aps[0].rsnElement = sim::air::ApSecurityElement::Rsn(4, 2, true);
  aps[1].rsnElement = sim::air::ApSecurityElement::Rsn(2, 1);
  aps[1].wpaElement = sim::air::ApSecurityElement::Wpa(2, 1);
  aps[2].privacy = true;
  aps[3].wpaElement = sim::air::ApSecurityElement::Wpa(2, 2);
  aps[3].wps = true;
  return aps;
}

// One changed beacon, the security service's share: the entry's elements parsed and the
// entry matched (its handler called alone).
void BM_EntryChanged(benchmark::State& state) {
  SecuredTable t;
  const auto aps = Aps();
  t.Fill(aps, static_cast<ULONG>(aps.size()));
  FlowContext flow{};
  ULONG i = 0;
  for (auto _ : state) {
    MibBssKey key = bench::BssKey(i++ % t.entries);
    MacEvent event{};
    event.id = HMAC_EV_BSS_ENTRY_CHANGED;
    event.data = &key;
    event.length = sizeof(key);
    benchmark::DoNotOptimize(hSecHandleEvtBssEntryChanged(&t.security->head, &flow, &event));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryChanged);

// The same change as the upper MAC runs it: a flow with every subscriber of the event.
void BM_EntryChangedFlow(benchmark::State& state) {
  SecuredTable t;
  const auto aps = Aps();
  t.Fill(aps, static_cast<ULONG>(aps.size()));
  ULONG i = 0;
  for (auto _ : state) t.Changed(bench::BssKey(i++ % t.entries));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryChangedFlow);

// A policy change: every entry matched again under one hold of the BSS table.
void BM_RematchAll(benchmark::State& state) {
  SecuredTable t;
  t.Fill(Aps(), static_cast<ULONG>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hSecUpdatePolicyMatchingForAll(nullptr, t.security, SA_EVENT_INVALID));
  state.SetItemsProcessed(state.iterations() * t.entries);
  state.counters["entries"] = t.entries;
  state.counters["hold_ns_per_entry"] = benchmark::Counter(
      static_cast<double>(state.iterations() * t.entries), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RematchAll)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
