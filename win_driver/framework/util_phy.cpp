// The native 802.11 PHY attribute list of an adapter, and the PAN switch.
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"

namespace {

// Stays null until utilSetAdapterAccess runs, and until then the queries below fail or return 0.
// Only the pointer is kept, so the access object must outlive every use of it.
const UtilAdapterAccess* g_adapterAccess = nullptr;

constexpr ULONG kPhyBits[kUtilPhyCount] = {0x10, 0x20, 0x40};  // 802.11a, b, g
constexpr DOT11_PHY_TYPE kPhyTypes[kUtilPhyCount] = {dot11_phy_type_ofdm, dot11_phy_type_hrdsss, dot11_phy_type_erp};
// Entries 4 to 6 hold the position in phys of PHY 0 to 2, and entry 7 holds the number of filled
// positions. Before the first rebuild that count already reads 3, so it does not prove that phys
// has content.
constexpr ULONG kInitialPhyIndex[8] = {7, 7, 7, 7, 2, 0, 1, 3};

void fillTemplate(DOT11_PHY_ATTRIBUTES* p, ULONG phy) {
  RtlZeroMemory(p, sizeof(*p));
  p->PhyType = kPhyTypes[phy];
  p->uMPDUMaxLength = 2346;
  p->TempType = dot11_temp_type_2;
  p->DiversitySupport = dot11_diversity_support_dynamic;
}

// A missing table or a failed read counts as 0. For the supported or desired mask this means that
// no PHY is present at all.
ULONG readOrdinal(MibOrdinalTable* ordinals, ULONG ordinal) {
  ULONG v = 0;
  if (ordinals == nullptr || mibOrdTblGet(ordinals, ordinal, &v) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return 0;
  }
  return v;
}

}  // namespace

void utilInitPhyAttributeTable(UtilPhyAttributeTable* table) {
  RtlZeroMemory(table, sizeof(*table));
  KeInitializeSpinLock(&table->lock);
  for (ULONG i = 0; i < 8; ++i) table->phyIndex[i] = kInitialPhyIndex[i];
}

void utilSetAdapterAccess(const UtilAdapterAccess* access) { g_adapterAccess = access; }

// Rebuilds the adapter's PHY list from the upper MIB and hands it out through attributes. Only
// PHYs that are both supported and desired get an entry, packed without gaps: with b and g
// present, b lands in phys[0] and g in phys[1]. Unreadable ordinals lead to an empty list, still
// reported as success.
NDIS_STATUS utilUpdatePhyAttributes(MiniportAdapterContext* adapter, UtilNativePhyAttributes* attributes) {
  UtilPhyAttributeTable* table = g_adapterAccess != nullptr ? g_adapterAccess->phyTable(adapter) : nullptr;
  if (attributes == nullptr || table == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  Mib* mib = g_adapterAccess->upperMib(adapter);
  MibOrdinalTable* ordinals = mib != nullptr ? mibGetOrdTbl(mib) : nullptr;
  ULONG supported = readOrdinal(ordinals, kUtilOrdSupportedPhys);
  ULONG desired = readOrdinal(ordinals, kUtilOrdDesiredPhys);
  ULONG software = readOrdinal(ordinals, kUtilOrdPhySwPowerState);

  UCHAR hardware = 1;
  if (g_adapterAccess->queryHardwarePhyState(adapter, &hardware) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // Set again because the failed query may already have written to the variable; an unknown
    // state counts as on.
    hardware = 1;
  }
  ULONG diversity[4] = {};
  if (g_adapterAccess->queryAntennaDiversity(adapter, diversity) != NDIS_STATUS_SUCCESS) {
    for (ULONG& d : diversity) d = 0;
  }

  ULONG present = supported & desired;
  KIRQL irql;
  // The queries are finished before this point, so the spin lock covers only the rewrite of the
  // table that utilGetPhyTypes reads under the same lock.
  KeAcquireSpinLock(&table->lock, &irql);
  ULONG count = 0;
  for (ULONG phy = 0; phy < kUtilPhyCount; ++phy) {
    if (!(present & kPhyBits[phy])) {
      if (supported & kPhyBits[phy]) BREADCRUMB();
      continue;
    }
    DOT11_PHY_ATTRIBUTES* p = &table->phys[count];
    fillTemplate(p, phy);
    p->bHardwarePhyState = hardware;
    // The software state uses the same bit positions as kPhyBits: for phy 2 the shift is 6, which
    // tests 0x40.
    p->bSoftwarePhyState = static_cast<BOOLEAN>((software >> (4 + phy)) & 1);
    p->DiversitySupport = diversity[phy] == 0 ? dot11_diversity_support_dynamic : dot11_diversity_support_fixedlist;
    if (phy == 0) {
      p->PhySpecificAttributes.OFDMAttributes.uFrequencyBandsSupported = 127;
    } else {
      // The PHY-specific attributes are a union, and the ERP structure begins with an HRDSSS
      // structure. Writes through h therefore fill the shared part for g as well, and the ERP
      // block adds only its own fields.
      DOT11_HRDSSS_PHY_ATTRIBUTES* h = &p->PhySpecificAttributes.HRDSSSAttributes;
      h->bShortPreambleOptionImplemented = 1;
      h->bPBCCOptionImplemented = 1;
      h->bChannelAgilityPresent = 1;
      h->uHRCCAModeSupported = 4;
      if (phy == 2) {
        DOT11_ERP_PHY_ATTRIBUTES* e = &p->PhySpecificAttributes.ERPAttributes;
        e->bERPPBCCOptionImplemented = 1;
        e->bDSSSOFDMOptionImplemented = 1;
        e->bShortSlotTimeOptionImplemented = 1;
      }
    }
    table->phyIndex[4 + phy] = count;
    ++count;
  }
  table->phyIndex[7] = count;
  attributes->NumSupportedPhys = count;
  // The caller receives the table's own array, not a copy, so the next rebuild changes what it
  // points to. Only the first count entries belong to the current list.
  attributes->SupportedPhyAttributes = table->phys;
  KeReleaseSpinLock(&table->lock, irql);
  return NDIS_STATUS_SUCCESS;
}

// Copies the PHY types under the table lock and reports how many were written, at most max. On
// failure count is 0, although types may already hold values that must be ignored.
NDIS_STATUS utilGetPhyTypes(FlowProcessor* fp, ULONG* types, ULONG max, ULONG* count) {
  if (!types || !count) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *count = 0;
  MiniportAdapterContext* adapter = fp != nullptr ? fpGetMiniportAdapterContext(fp) : nullptr;
  UtilPhyAttributeTable* table =
      adapter != nullptr && g_adapterAccess != nullptr && g_adapterAccess->phyTable != nullptr
          ? g_adapterAccess->phyTable(adapter)
          : nullptr;
  if (table == nullptr) return STATUS_UNSUCCESSFUL;
  KIRQL irql;
  KeAcquireSpinLock(&table->lock, &irql);
  // Until the first rebuild the entries hold no PHY type.
  const ULONG n = table->phyIndex[7] <= kUtilPhyCount ? table->phyIndex[7] : kUtilPhyCount;
  bool built = n > 0;
  for (ULONG i = 0; i < n; ++i) {
    if (table->phys[i].PhyType == dot11_phy_type_unknown) built = false;
    if (i < max) types[i] = static_cast<ULONG>(table->phys[i].PhyType);
  }
  KeReleaseSpinLock(&table->lock, irql);
  if (!built) return STATUS_UNSUCCESSFUL;
  *count = n < max ? n : max;
  return NDIS_STATUS_SUCCESS;
}

// Reads the switch through the flow processor below this adapter. A missing link in that chain or
// a failed read counts as disabled.
ULONG utilIsPanEnabled(FlowProcessor* fp) {
  MiniportAdapterContext* adapter = fp != nullptr ? fpGetMiniportAdapterContext(fp) : nullptr;
  FlowProcessor* lower = adapter != nullptr && g_adapterAccess != nullptr && g_adapterAccess->lowerFlowProcessor != nullptr
                             ? g_adapterAccess->lowerFlowProcessor(adapter)
                             : nullptr;
  ULONG enabled = 0;
  if (lower == nullptr || utilOrdTblGet(lower, kUtilOrdPanEnabled, &enabled) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return 0;
  }
  return enabled;
}
