// The steps that the policy service's files share, declared after the public headers
// whose records they take.
#pragma once

#include "win_driver/upper_mac/policy/hpolicy_ccx.h"
#include "win_driver/upper_mac/policy/hpolicy_machines.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"
#include "win_driver/upper_mac/policy/hpolicy_triggers.h"
#include "win_driver/upper_mac/policy/hpolicy_views.h"

// Behind hpolicy_triggers.h.
// The lower of the aggressiveness level's TX-rate threshold for the BSS's band and ten
// times the highest rate it shares with the adapter (100 kbit/s units); 0 for another band.
ULONG prvhPolicyGetTxRateRoamThreshold(HmacPolicyService* p, const BssDescription* e);
// Registers the rows that live for the service's life (prevent, the two Dot11 OIDs, the
// BSS-table view); the tick, missed beacons and trigger bits are subscribed per association.
void prvhPolicyRegisterTriggerEvents(HmacPolicyService* p);

// Behind hpolicy_oids.h.
// Posts HMAC_EV_ZERO_CONFIG_MASTERING_STATUS with 1 while a profile application is
// registered. 0, or 0xE0020001 when the event cannot be made.
NDIS_STATUS prvhPolicyPostWzcMasteringStatus(HmacPolicyService* p, FlowContext* flow);
// "Any" as the SSID while no BSS of the table carries it; the caller holds the BSS
// table's locker.
bool prvIsBogusAnySsid(const UtilSsid* ssid, HmacPolicyService* p);
// The snapshot of the network wanted or joined; takes the BSS and variable-length tables'
// lockers (not the policy lock). 0, or STATUS_UNSUCCESSFUL when the last associated BSS is
// gone (the record is then filled from the policy).
NDIS_STATUS prvhPolicyGetCurrentProfile(HmacPolicyService* p, CurrentProfileRecord* out);
// The ad hoc channels (band selector 0 2.4 GHz, 1 5 GHz, 2 both) after the EEPROM check.
NDIS_STATUS prvhPolicySetIbssChannel(HmacPolicyService* p, FlowContext* flow, ULONG band, ULONG channel5,
                                     ULONG channel24);
// The 802.11 rate bytes of the capability rates for the configured band (CCK marked basic).
NDIS_STATUS prvhPolicyGetSupportedRates(HmacPolicyService* p, UCHAR* rates, ULONG* count);
NDIS_STATUS prvhPolicyAppendOfdmRates(ULONG bitmap, UCHAR* rates, ULONG* count);

// Behind hpolicy_views.h.
void prvhPolicyVornShowTriggerMask(VornTextBuffer* t, ULONG mask, UCHAR firstConnection);
void prvhPolicyVornShowMatchingMask(VornTextBuffer* t, ULONG mask);
void prvhPolicyVornShowCandidate(HmacPolicyService* p, VornTextBuffer* t, const VornCandidateRecord* c);
// View 1, under the BSS table's locker; view 10, under the policy lock and both tables.
NDIS_STATUS prvhPolicyVornBssTableView(HmacPolicyService* p, VornTextBuffer* t);
NDIS_STATUS prvhPolicyVornRoamViewEvent(HmacPolicyService* p, VornTextBuffer* t);

// Behind hpolicy_machines.h.
// Registers the result reactions' event handlers. PASSIVE_LEVEL, initialisation.
void prvhPolicyRegisterReactionEvents(HmacPolicyService* p);

// Behind hpolicy_ccx.h.
// Fills a list from an IAPP neighbour list or directed roam whose data (after the 24-byte
// header) is `length` bytes; the caller holds the policy lock and the BSS table. The
// entries filled.
ULONG prvhPolicyS51UpdateNeighborList(HmacPolicyService* p, NeighborList* list, const UCHAR* data, ULONG length);
// The RSSI (dBm) a neighbour must reach, from its RF bytes and our transmit power.
LONG prvhPolicyS51GetNeighborMinRssi(HmacPolicyService* p, const NeighborEntry* entry);
// Looks the key up in the first list, then the second (all 48 key bytes).
bool prvhPolicyS51FindNeighbor(const MibBssKey* key, NeighborList* first, NeighborList* second, NeighborEntry** out);
// Registers the CCX rows that live for the service's life.
void prvhPolicyRegisterCcxEvents(HmacPolicyService* p);
