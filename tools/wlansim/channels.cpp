// The lower MAC's part of wlansim: builds the lower MAC on the simulated adapter (mmacAlMpInitialize),
// runs it to NIC set-up complete, and prints the spectrum service's channel table per
// band, the channel masks it wrote to the registry and the PHY-ready reports.
#include "tools/wlansim/channels.h"
#include "tools/wlansim/upper_standin.h"
#include "tools/wlansim/wlansim.h"

#include <cstdio>
#include <string>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/mspctrm.h"

namespace {

int g_phyReady = 0;
int g_setupComplete = 0;
FlowProcessor g_upper{};

}  // namespace

namespace {

Alon* AlonOfContext(NDIS_HANDLE c) { return c ? static_cast<MiniportAdapterContext*>(c)->alon : nullptr; }
NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a->adapterHandle; }
NDIS_HANDLE NoConfig(MiniportAdapterContext*) { return nullptr; }
FlowProcessor* UpperOf(MiniportAdapterContext*) { return &g_upper; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

void PrintBand(const MibChannelTable* table, ULONG band) {
  const struct {
    const char* name;
    UCHAR bit;
  } kinds[] = {{"valid", CHANNEL_FLAG_VALID},
               {"IBSS", CHANNEL_FLAG_IBSS},
               {"radar", CHANNEL_FLAG_RADAR},
               {"active", CHANNEL_FLAG_ACTIVE}};
  std::printf("%s band\n", band == 0 ? "2.4 GHz" : "5 GHz");
  for (const auto& k : kinds) {
    std::string list;
    for (ULONG c = 0; c < kMibChannelsPerBand; c++) {
      if (!(table->records[band][c].currentInfo[kChInfoFlags] & k.bit)) continue;
      char number[8];
      std::snprintf(number, sizeof(number), list.empty() ? "%u" : " %u", static_cast<unsigned>(c));
      list.append(number);
    }
    std::printf("  %-7s %s\n", k.name, list.empty() ? "-" : list.c_str());
  }
}

}  // namespace

int RunChannels(sim::device::Family family) {
  using wlansim::PrintQueueConfigs;
  sched::Reset();
  dbgLogConstruct();
  hwtest::InstallBindingEntries(AlonOfContext);
  // The upper MAC is not built: its entry points count what the lower MAC reports.
  g_phyReady = 0;
  g_setupComplete = 0;
  wlansim::SetStatusObserver([](ULONG code, const void*, ULONG) {
    if (code == MMAC_STATUS_PHY_READY) g_phyReady++;
    if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) g_setupComplete++;
  });
  static const FlowAdapterAccess flowAccess = {HandleOf, NoConfig};
  fpSetAdapterAccess(&flowAccess);
  static const MmacAdapterAccess access = {HandleOf, UpperOf, SetLower};
  mmacAlSetAdapterAccess(&access);
  int rc = 0;
  {
    platform::ndis::Adapter adapter;
    sim::ucode::SimNic nic(family);
    platform::ndis::AttachDevice(adapter.handle(), &nic.device);
    NDIS_HANDLE config = platform::ndis::OpenConfiguration(adapter.config());
    MiniportAdapterContext context;
    context.adapterHandle = adapter.handle();
    platform::ndis::ResourceList resources(adapter.handle());
    const NDIS_STATUS s = mmacAlMpInitialize(&context, config, resources.get());
    if (s != NDIS_STATUS_SUCCESS) {
      std::fprintf(stderr, "wlansim: mmacAlMpInitialize failed: 0x%08X\n", static_cast<unsigned>(s));
      rc = 1;
    } else {
      for (int ms = 0; ms < 200 && g_setupComplete == 0; ms++) {
        sched::AdvanceUs(1000);
        sched::RunPending();
      }
      Mib* mib = context.lowerFp->mib;
      std::printf("set-up complete   %s\n", g_setupComplete == 1 ? "yes" : "NO");
      std::printf("PHY ready         %d report%s\n", g_phyReady, g_phyReady == 1 ? "" : "s");
      std::printf("table bands       0x%02X\n", static_cast<unsigned>(mibOrdTblGet(mib->ordTable, MIB_CHANNEL_TABLE_BANDS)));
      PrintBand(mib->chTable, 0);
      PrintBand(mib->chTable, 1);
      std::printf("masks written\n");
      for (const char* name : {"ChannelMaskBand52", "ChannelMaskBand52J", "ChannelMaskBand24B", "ChannelMaskBand24G"}) {
        const auto* v = adapter.config().Find(name);
        if (v)
          std::printf("  %-19s 0x%08X\n", name, static_cast<unsigned>(v->integer));
        else
          std::printf("  %-19s (not written)\n", name);
      }
      PrintQueueConfigs(nic);
      if (g_setupComplete != 1 || g_phyReady != 1) rc = 1;
      mmacAlMpHalt(context.lowerFp);
      mmacAlMpCleanup(context.lowerFp);
      mmacAlMpDestroy(context.lowerFp);
    }
    NdisCloseConfiguration(config);
    sched::RunPending();
    platform::ndis::AttachDevice(adapter.handle(), nullptr);
  }
  dbgLogRelease();
  return rc;
}
