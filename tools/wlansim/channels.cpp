// The spectrum service's part of wlansim: the channel table per band, the channel masks
// written to the registry and the PHY-ready reports, once the NIC set-up is complete.
#include "tools/wlansim/channels.h"

#include <cstdio>
#include <string>

#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mspctrm.h"

namespace {

// Shows what start-up left behind in two places: the lower MAC's channel table, read once per band
// and channel flag, and the registry, where the masks are looked up by name. Nothing here starts
// or waits for that work, so the caller has to let set-up finish first.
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
      // The column index is itself the channel number printed. A channel may appear in several
      // lists: one with both the valid and active bits is printed under each.
      if (!(table->records[band][c].currentInfo[kChInfoFlags] & k.bit)) continue;
      char number[8];
      std::snprintf(number, sizeof(number), list.empty() ? "%u" : " %u", static_cast<unsigned>(c));
      list.append(number);
    }
    std::printf("  %-7s %s\n", k.name, list.empty() ? "-" : list.c_str());
  }
}

}  // namespace

void PrintChannels(FlowProcessor* lowerFp, const platform::ndis::ConfigStore& registry, int phyReady) {
  Mib* mib = lowerFp->mib;
  std::printf("PHY ready         %d report%s\n", phyReady, phyReady == 1 ? "" : "s");
  std::printf("table bands       0x%02X\n", static_cast<unsigned>(mibOrdTblGet(mib->ordTable, MIB_CHANNEL_TABLE_BANDS)));
  PrintBand(mib->chTable, 0);
  PrintBand(mib->chTable, 1);
  std::printf("masks written\n");
  for (const char* name : {"ChannelMaskBand52", "ChannelMaskBand52J", "ChannelMaskBand24B", "ChannelMaskBand24G"}) {
    const auto* v = registry.Find(name);
    // A name that is absent from the registry gets its own text, so it cannot be mistaken for a
    // mask of zero.
    if (v)
      std::printf("  %-19s 0x%08X\n", name, static_cast<unsigned>(v->integer));
    else
      std::printf("  %-19s (not written)\n", name);
  }
}
