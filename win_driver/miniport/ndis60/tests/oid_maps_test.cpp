// The routing tables as data: every row leads somewhere a MAC half knows, the translating
// rows translate, and the diagnostic rows carry their restricted flag.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/miniport/ndis60/mp_oid_maps.h"
#include "win_driver/upper_mac/core/hmac.h"

namespace {

// Checks the OID routing tables by walking them, without sending a request through the driver. An
// external OID is looked up in a family table, which gives an internal OID; that one is then
// looked up in the event tables of the upper and lower MAC halves, which give an event for each
// port. The two kinds of table end differently: event maps stop at kEventMapEnd, family maps at a
// zero OID. The tests pin row counts and exact values, so a change to a table usually needs a
// matching change here.
const OidEventMapEntry* Find(const OidEventMapEntry* map, ULONG oid) {
  for (; map->oid != kEventMapEnd; ++map)
    if (map->oid == oid) return map;
  return nullptr;
}
// One half is enough: the lower half's table is searched only when the upper half's has no row.
bool SomeMacKnows(ULONG oid) { return Find(kHmacOidEventMap, oid) || Find(kMmacOidEventMap, oid); }

template <typename Row>
std::vector<const Row*> Rows(const Row* map) {
  // Keeps pointers into the static table, in table order and with repeated OIDs included, so
  // callers can count rows and find duplicates.
  std::vector<const Row*> v;
  for (; map->oid; ++map) v.push_back(map);
  return v;
}

TEST(OidMaps, EveryRowLeadsToAnOidOfAMacHalf) {
  std::vector<std::string> lost;
  for (auto* map : {kAdlPublicOidMap, kAdlPrivateOidMap, kAdlLegacyOidMap})
    for (const AdlOidMapRow* row : Rows(map))
      if (!SomeMacKnows(row->internalOid)) lost.push_back(row->name);
  // The diagnostic rows have their own type, hence a second loop. It runs last, which puts their
  // names at the end of lost.
  for (const AdlSvOidMapRow* row : Rows(kAdlSvOidMap))
    if (!SomeMacKnows(row->internalOid)) lost.push_back(row->name);
  // Rows whose OID no MAC half has a row for (no service answers them) end in
  // NDIS_STATUS_NOT_SUPPORTED; a value typed wrong would add to this list.
  const std::vector<std::string> expected = {
      "OID_GEN_SUPPORTED_GUIDS", "OID_GEN_SUPPORTED_GUIDS", "OID_802_11_RSSI_TRIGGER",
      "OID_802_11_NUMBER_OF_ANTENNAS", "OID_802_11_RX_ANTENNA_SELECTED", "OID_802_11_TX_ANTENNA_SELECTED",
      "OID_802_11_DESIRED_RATES", "ADL_OID_SV_PAPD_ENABLE_DISABLE_TRIGGERS", "ADL_OID_SV_PAPD_TRIGGER",
      "ADL_OID_SV_PAPD_RESULTS", "ADL_OID_SV_PAPD_TX_REF_NOM_PACKET", "ADL_OID_SV_PAPD_TX_REF_NOM_RAW_RESULTS",
      "ADL_OID_SV_PAPD_SEND_PAPD_TABLE", "ADL_OID_SV_PAPD_POWER_DELTA", "ADL_OID_SV_PAPD_TEMPERATURE_DELTA",
      "ADL_OID_SV_PAPD_CHANNEL_GROUPS"};
  // The comparison covers order and repeats: a name appears once for each lost row, so moving rows
  // within a table can fail this too.
  EXPECT_EQ(lost, expected);
}

TEST(OidMaps, TranslatingRowsAndFirstMatch) {
  struct Case {
    const AdlOidMapRow* map;
    ULONG oid, internal;
  };
  // Both OID_802_3_CURRENT_ADDRESS and 0x0D010702 itself lead to 0x0D010702, so different external
  // OIDs may share one internal OID.
  const Case cases[] = {
      {kAdlPublicOidMap, 0x0D010705, 0x01010104},  // OID_DOT11_MAXIMUM_LIST_SIZE
      {kAdlPublicOidMap, 0x01010101, 0x0D010703},  // OID_802_3_PERMANENT_ADDRESS
      {kAdlPublicOidMap, 0x01010102, 0x0D010702},  // OID_802_3_CURRENT_ADDRESS
      {kAdlPublicOidMap, 0x0D010702, 0x0D010702},
      {kAdlPrivateOidMap, 0xFF10000C, 0x0E01018E},  // OID_VOKRA_DISASSOCIATE
      {kAdlPrivateOidMap, 0x0D01031E, 0x0D010702},  // OID_DOT11_MAC_ADDRESS
      {kAdlLegacyOidMap, 0x0D010209, 0x0D010322},  // OID_802_11_FRAGMENTATION_THRESHOLD
      {kAdlLegacyOidMap, 0x0D01020A, 0x0D01031F},  // OID_802_11_RTS_THRESHOLD
      {kAdlLegacyOidMap, 0x0D010121, 0x0E010193},  // OID_802_11_MEDIA_STREAM_MODE
  };
  for (const Case& c : cases) {
    const AdlOidMapRow* row = adlFindOidRow(c.map, c.oid);
    ASSERT_TRUE(row) << std::hex << c.oid;
    EXPECT_EQ(row->internalOid, c.internal) << row->name;
  }
  // An OID in none of the families gives a null row and not the end marker.
  EXPECT_FALSE(adlFindOidRow(kAdlPublicOidMap, 0xFFEDC102));
  EXPECT_FALSE(adlFindOidRow(kAdlPrivateOidMap, 0xFFEDC102));
  EXPECT_FALSE(adlFindOidRow(kAdlLegacyOidMap, 0xFFEDC102));
  // The disassociation of the private family raises the native disconnect's upper event.
  const OidEventMapEntry* disconnect = Find(kHmacOidEventMap, adlFindOidRow(kAdlPrivateOidMap, 0xFF10000C)->internalOid);
  // The lookup takes two steps: 0xFF10000C becomes 0x0E01018E in the private map, and that OID's
  // row in the upper map names the event.
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->eventPort0, HMAC_EV_OID_DOT11_DISCONNECT_REQUEST);
}

TEST(OidMaps, DiagnosticRowsAreTheirOwnRangeAndAllButOneRestricted) {
  const auto rows = Rows(kAdlSvOidMap);
  EXPECT_EQ(rows.size(), 76u);
  std::set<ULONG> seen;
  for (const AdlSvOidMapRow* row : rows) {
    // The upper 16 bits mark the range: 0xFF400000 >> 16 is 0xFF40.
    EXPECT_EQ(row->oid >> 16, 0xFF40u) << row->name;
    EXPECT_EQ(row->internalOid, row->oid) << row->name;
    EXPECT_EQ(row->restricted, row->oid == 0xFF400000 ? 0u : 1u) << row->name;
    // insert reports false for an OID already in the set, so a repeated row fails under its own
    // name.
    EXPECT_TRUE(seen.insert(row->oid).second) << "duplicate " << row->name;
  }
}

TEST(OidMaps, UpperEventsByPort) {
  struct Case {
    ULONG oid, port0, port1;
  };
  // The first two OIDs raise a separate PAN event on port 1, while the last two raise the same
  // event on both ports.
  const Case cases[] = {
      {0x0E010181, HMAC_EV_OID_DOT11_CONNECT_REQUEST, HMAC_EV_OID_DOT11_CONNECT_REQUEST_PAN},
      {0x0E01017C, HMAC_EV_OID_DOT11_DESIRED_SSID_LIST, HMAC_EV_OID_DOT11_DESIRED_SSID_LIST_PAN},
      {0xFF000D01, HMAC_EV_IS_KEY_ABSENT, HMAC_EV_IS_KEY_ABSENT},
      {0xFF000614, HMAC_EV_SSID_GET, HMAC_EV_SSID_GET},
  };
  for (const Case& c : cases) {
    const OidEventMapEntry* row = Find(kHmacOidEventMap, c.oid);
    ASSERT_TRUE(row) << std::hex << c.oid;
    EXPECT_EQ(row->eventPort0, c.port0);
    EXPECT_EQ(row->eventPort1, c.port1);
  }
  // scanEnabledPort1 starts at 1 so that the zero expected below also proves the row was found.
  size_t rows = 0, scanEnabledPort1 = 1;
  for (const OidEventMapEntry* e = kHmacOidEventMap; e->oid != kEventMapEnd; ++e, ++rows) {
    // Port 0 events must lie from 4 up to, but not including, kHmacEventIdCount. Port 1 is left
    // out of the check because it can be 0, as in the scan-enabled row.
    EXPECT_GE(e->eventPort0, 4u);
    EXPECT_LT(e->eventPort0, kHmacEventIdCount);
    if (e->eventPort0 == HMAC_EV_OID_SV_SCAN_ENABLED) scanEnabledPort1 = e->eventPort1;
  }
  EXPECT_EQ(rows, 200u);
  EXPECT_EQ(scanEnabledPort1, 0u);
  const OidEventMapEntry* multicast = Find(kHmacOidEventMap, 0x0E010188);  // OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR
  ASSERT_TRUE(multicast);
  EXPECT_EQ(multicast->eventPort0, HMAC_EV_OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR);
}

}  // namespace
