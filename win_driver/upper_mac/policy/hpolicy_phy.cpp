// The PHY manager: the per-PHY radio state machine, its indications, the software radio,
// the current PHY id and the conversions between PHY lists and band and modulation.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

namespace {

using PhyAction = NDIS_STATUS (*)(HmacPolicyService* p, FlowContext* flow, ULONG event, const void* data);

// What an event does in a state: its actions in order (the second only after the first
// succeeded) and the state it leads to. No first action: the state ignores the event.
struct PhyStateRow {
  // The actions run with the PHY lock held and receive the event's number and data pointer
  // unchanged, whether or not they read them.
  PhyAction first;
  PhyAction second;
  ULONG next;
};

// The order fixes the PHY ids: an id is the position of a bit among those present in allPhys. With
// allPhys 0x50, bit 0x10 is id 0 and bit 0x40 is id 1.
constexpr ULONG kPhyBits[] = {0x10, 0x20, 0x40};

// The PHY sets that have a band (0 2.4 GHz, 1 5 GHz, 2 both) and modulation (0 CCK, 1 OFDM,
// 2 both); 0x30 has none of its own.
struct PhyCombination {
  ULONG bits;
  ULONG band;
  ULONG modulation;
};
// Band 1 pairs only with modulation 1, and band 2 has no row for modulation 0, so combinationOf
// finds nothing for (1, 0), (1, 2) and (2, 0). Callers must handle the null.
constexpr PhyCombination kPhyCombinations[] = {{0x20, 0, 0}, {0x40, 0, 1}, {0x10, 1, 1},
                                               {0x50, 2, 1}, {0x60, 0, 2}, {0x70, 2, 2}};

const PhyCombination* combinationOfBits(ULONG bits) {
  for (const PhyCombination& c : kPhyCombinations)
    if (c.bits == bits) return &c;
  return nullptr;
}

// Takes the band first, while the prvhPolicyModulationAndBand functions take the modulation first.
// Both are ULONG, so the compiler does not catch a swap.
const PhyCombination* combinationOf(ULONG band, ULONG modulation) {
  for (const PhyCombination& c : kPhyCombinations)
    if (c.band == band && c.modulation == modulation) return &c;
  return nullptr;
}

// The DOT11 PHY type of one PHY bit.
ULONG phyTypeOfBit(ULONG bit) { return bit == 0x10 ? 4 : bit == 0x20 ? 5 : 6; }

// The PHY state of one PHY bit: hardware on unless the radio is killed, software on when
// its software bit is set.
void prvhPolicyIndicatePhys(HmacPolicyService* p, ULONG bit, ULONG killed) {
  PolicyPhyStateParameters record{0x80, 1, sizeof(PolicyPhyStateParameters), policyPhyIdOfBit(p, bit),
                                  static_cast<UCHAR>(killed == 0 ? 1 : 0),
                                  static_cast<UCHAR>((p->phy.softwarePhys & bit) ? 1 : 0), {0, 0}};
  policyIndicate(p, NDIS_STATUS_DOT11_PHY_STATE_CHANGED, &record, sizeof(record));
}

// Reports the PHYs gathered in changedPhys, reading the kill state once so that they all carry the
// same hardware state. An empty set succeeds without asking the lower MAC.
NDIS_STATUS prvhPolicyIndicateChangedPhys(HmacPolicyService* p, FlowContext*, ULONG, const void*) {
  PolicyPhyManager& m = p->phy;
  if (m.changedPhys == 0) return NDIS_STATUS_SUCCESS;
  ULONG killed = 0;
  const NDIS_STATUS status = policyLowerGet(p, kLowerRfKillState, &killed);
  if (status == NDIS_STATUS_SUCCESS) {
    for (ULONG bit : kPhyBits) {
      if (m.changedPhys & bit) prvhPolicyIndicatePhys(p, bit, killed);
    }
  }
  // The set is emptied on a failed read too, so the next indication starts from the changes
  // gathered after this one.
  m.changedPhys = 0;
  return status;
}

// Adds the mask that data points to and reports nothing by itself; the bits stay in changedPhys
// until an indicating action runs. A null data adds nothing.
NDIS_STATUS prvhPolicyPhyAccumulateChangedPhys(HmacPolicyService* p, FlowContext*, ULONG, const void* data) {
  if (data) p->phy.changedPhys |= *static_cast<const ULONG*>(data);
  return NDIS_STATUS_SUCCESS;
}

// A hardware switch concerns every PHY, so the whole set replaces whatever was gathered. The
// report waits for the radio state event that ends the waiting state.
NDIS_STATUS prvhPolicyPhyAccumulateAllPhys(HmacPolicyService* p, FlowContext*, ULONG, const void*) {
  p->phy.changedPhys = p->phy.allPhys;
  return NDIS_STATUS_SUCCESS;
}

// Reports every PHY at once, whatever was gathered before, by filling changedPhys and reusing the
// indication of changed PHYs.
NDIS_STATUS prvhPolicyIndicateAllPhys(HmacPolicyService* p, FlowContext* flow, ULONG event, const void* data) {
  p->phy.changedPhys = p->phy.allPhys;
  const NDIS_STATUS status = prvhPolicyIndicateChangedPhys(p, flow, event, data);
  p->phy.changedPhys = 0;
  return status;
}

// The columns of kPhySteps: SW_RADIO_SET_ON, SW_RADIO_SET_OFF, RADIO_STATE_ON, RADIO_STATE_OFF,
// RADIO_SWITCH, SINGLE_PHY_CHANGED. The reset events are the same in every state (kResetNext).
enum PhyColumn : ULONG {
  // These values index the columns of kPhySteps, so their order must match the order inside each
  // row. kColReset lies past the column count because it has no column; phyStep handles it before
  // the table is read.
  kColSwOn,
  kColSwOff,
  kColRadioOn,
  kColRadioOff,
  kColSwitch,
  kColSingle,
  kPhyColumns,
  kColReset
};
// Indexed by the event number, so the entries must follow the numbering of PolicyPhyEvent. Entries
// 5 to 8 are the reset events and entry 9 is SINGLE_PHY_CHANGED.
constexpr ULONG kColumnOf[POLICY_PHY_EVENT_MAX] = {kColSwOn,  kColSwOff, kColRadioOn, kColRadioOff, kColSwitch,
                                                   kColReset, kColReset, kColReset,   kColReset,    kColSingle};

constexpr ULONG kOn = PolicyPhyState::RADIO_ON, kHwOnSwOff = PolicyPhyState::HW_ON_SW_OFF,
                kHwOffSwOn = PolicyPhyState::HW_OFF_SW_ON, kHwOffSwOff = PolicyPhyState::HW_OFF_SW_OFF,
                kWaitOn = PolicyPhyState::WAIT_RADIO_ON,
                kHwOnSwOffWait = PolicyPhyState::HW_ON_SW_OFF_WAIT_RADIO_OFF,
                kHwOffSwOnWait = PolicyPhyState::HW_OFF_SW_ON_WAIT_RADIO_OFF,
                kHwOffSwOffWait = PolicyPhyState::HW_OFF_SW_OFF_WAIT_RADIO_OFF;

constexpr PhyStateRow kNone{nullptr, nullptr, 0};
// Rows are indexed by the state number. Waiting states only gather changes, and the matching radio
// event reports them. From HW_ON_SW_OFF, SW_RADIO_SET_ON gathers its mask and leads to
// WAIT_RADIO_ON; RADIO_STATE_ON then indicates those PHYs and leads to RADIO_ON. If
// SW_RADIO_SET_OFF comes first, the mask grows and the state becomes HW_ON_SW_OFF_WAIT_RADIO_OFF,
// where RADIO_STATE_OFF sends the report.
constexpr PhyStateRow kPhySteps[POLICY_PHY_STATE_MAX][kPhyColumns] = {
    // IDLE: the reset events only.
    {kNone, kNone, kNone, kNone, kNone, kNone},
    // RADIO_ON
    {kNone,
     {prvhPolicyPhyAccumulateChangedPhys, prvhPolicyIndicateAllPhys, kHwOnSwOffWait},
     kNone,
     kNone,
     {prvhPolicyPhyAccumulateAllPhys, nullptr, kHwOffSwOnWait},
     {prvhPolicyPhyAccumulateChangedPhys, prvhPolicyIndicateChangedPhys, kOn}},
    // HW_ON_SW_OFF
    {{prvhPolicyPhyAccumulateChangedPhys, nullptr, kWaitOn},
     kNone,
     kNone,
     kNone,
     {prvhPolicyIndicateAllPhys, nullptr, kHwOffSwOff},
     {prvhPolicyPhyAccumulateChangedPhys, prvhPolicyIndicateChangedPhys, kHwOnSwOff}},
    // HW_OFF_SW_ON
    {kNone,
     {prvhPolicyPhyAccumulateChangedPhys, prvhPolicyIndicateChangedPhys, kHwOffSwOff},
     kNone,
     kNone,
     {prvhPolicyPhyAccumulateAllPhys, nullptr, kWaitOn},
     {prvhPolicyPhyAccumulateChangedPhys, prvhPolicyIndicateChangedPhys, kHwOffSwOn}},
    // HW_OFF_SW_OFF
    {{prvhPolicyPhyAccumulateChangedPhys, prvhPolicyIndicateChangedPhys, kHwOffSwOn},
     kNone,
     kNone,
     kNone,
     {prvhPolicyIndicateAllPhys, nullptr, kHwOnSwOff},
     {prvhPolicyPhyAccumulateChangedPhys, prvhPolicyIndicateChangedPhys, kHwOffSwOff}},
    // WAIT_RADIO_ON
    {kNone,
     {prvhPolicyPhyAccumulateChangedPhys, nullptr, kHwOnSwOffWait},
     {prvhPolicyIndicateChangedPhys, nullptr, kOn},
     kNone,
     {prvhPolicyPhyAccumulateAllPhys, nullptr, kHwOffSwOnWait},
     {prvhPolicyPhyAccumulateChangedPhys, nullptr, kWaitOn}},
    // HW_ON_SW_OFF_WAIT_RADIO_OFF
    {{prvhPolicyPhyAccumulateChangedPhys, nullptr, kWaitOn},
     kNone,
     kNone,
     {prvhPolicyIndicateChangedPhys, nullptr, kHwOnSwOff},
     {prvhPolicyPhyAccumulateAllPhys, nullptr, kHwOffSwOffWait},
     {prvhPolicyPhyAccumulateChangedPhys, nullptr, kHwOnSwOffWait}},
    // HW_OFF_SW_ON_WAIT_RADIO_OFF
    {kNone,
     {prvhPolicyPhyAccumulateChangedPhys, nullptr, kHwOffSwOffWait},
     kNone,
     {prvhPolicyIndicateChangedPhys, nullptr, kHwOffSwOn},
     {prvhPolicyPhyAccumulateAllPhys, nullptr, kWaitOn},
     {prvhPolicyPhyAccumulateChangedPhys, nullptr, kHwOffSwOnWait}},
    // HW_OFF_SW_OFF_WAIT_RADIO_OFF
    {{prvhPolicyPhyAccumulateChangedPhys, nullptr, kHwOffSwOnWait},
     kNone,
     kNone,
     {prvhPolicyIndicateChangedPhys, nullptr, kHwOffSwOff},
     {prvhPolicyPhyAccumulateAllPhys, nullptr, kHwOnSwOffWait},
     {prvhPolicyPhyAccumulateChangedPhys, nullptr, kHwOffSwOffWait}},
};

// Every state, and a state out of range, takes the reset events: all PHYs indicated.
constexpr ULONG kResetNext[] = {PolicyPhyState::RADIO_ON, PolicyPhyState::HW_ON_SW_OFF,
                                PolicyPhyState::HW_OFF_SW_ON, PolicyPhyState::HW_OFF_SW_OFF};
// phyStep subtracts RESET_ON from the event to index kResetNext, which works only while the four
// reset events are consecutive and in this order.
static_assert(PolicyPhyEvent::RESET_HW_ON_SW_OFF == PolicyPhyEvent::RESET_ON + 1 &&
              PolicyPhyEvent::RESET_HW_OFF_SW_ON == PolicyPhyEvent::RESET_ON + 2 &&
              PolicyPhyEvent::RESET_OFF == PolicyPhyEvent::RESET_ON + 3);

// The step of `event` (below POLICY_PHY_EVENT_MAX) in `state`.
PhyStateRow phyStep(ULONG state, ULONG event) {
  // There is no range check here: hPolicySetPolicyPhyEventEx rejects larger events before it
  // calls.
  const ULONG column = kColumnOf[event];
  // Tested before the state is used, so a reset can bring even an out-of-range state back to a
  // known one. Other events in such a state get kNone and change nothing.
  if (column == kColReset) return {prvhPolicyIndicateAllPhys, nullptr, kResetNext[event - PolicyPhyEvent::RESET_ON]};
  return state < POLICY_PHY_STATE_MAX ? kPhySteps[state][column] : kNone;
}

void lockPhy(HmacPolicyService* p) {
  // The old IRQL goes into a local and is stored only once the lock is owned. Passing savedIrql
  // directly would let a waiting processor overwrite the value that the current holder needs for
  // its release.
  KIRQL old;
  KeAcquireSpinLock(&p->phy.lock, &old);
  p->phy.savedIrql = old;
}
// savedIrql is read as an argument, before the release, while the lock still protects it.
void unlockPhy(HmacPolicyService* p) { KeReleaseSpinLock(&p->phy.lock, p->phy.savedIrql); }

ULONG bitCount(ULONG v) {
  ULONG n = 0;
  // Each pass clears the lowest set bit, so 0x70 goes to 0x60, 0x40 and 0 and counts 3.
  for (; v; v &= v - 1) n++;
  return n;
}

// Band and modulation of a set of PHY bits; false for none.
bool prvhPolicyDot11PhyBitToModulationAndBand(ULONG bits, ULONG old, ULONG* band, ULONG* modulation) {
  if (const PhyCombination* c = combinationOfBits(bits)) {
    *band = c->band, *modulation = c->modulation;
    return true;
  }
  // Zero ends here as well. Switching all PHYs off therefore yields no band, and
  // prvhPolicyNicPowerStateEventSet leaves band and modulation as they were.
  if (bits != 0x30) {
    BREADCRUMB();
    return false;
  }
  // For 0x30 the previous set decides. If it held 0x40, as in a change from 0x70 to 0x30, the
  // result is band 1 with modulation 1. If it held only 0x10 or 0x20 bits there is no answer and
  // the outputs stay unwritten; otherwise both bands and both modulations are taken.
  if (old & 0x40) {
    *band = 1, *modulation = 1;
    return true;
  }
  if (old & 0x30) return false;
  *band = 2, *modulation = 2;
  return true;
}

// OID buffer checks of the PHY manager's OIDs; 0 when the request may go on.
NDIS_STATUS checkOid(const OidEventRequest* r, ULONG size, bool* query) {
  // Methods and unknown kinds are refused before the buffer is looked at, and query is written
  // only on success.
  const bool isQuery = r->kind == kOidKindPublicQuery || r->kind == kOidKindPrivateQuery;
  const bool isSet = r->kind == kOidKindPublicSet || r->kind == kOidKindPrivateSet;
  if (r->kind == kOidKindPublicMethod || r->kind == kOidKindPrivateMethod) return STATUS_UNSUCCESSFUL;
  if (!isQuery && !isSet) return NDIS_STATUS_INVALID_DATA;
  // A length failure fills in the counters here, with the needed size. Callers must return it
  // directly, because finishOid would overwrite that size with 0.
  if (!r->buffer || r->bufferLength < size) {
    if (r->bytesNeeded) *r->bytesNeeded = size;
    if (r->bytesWritten) *r->bytesWritten = 0;
    return isQuery ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_INVALID_LENGTH;
  }
  *query = isQuery;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS finishOid(const OidEventRequest* r, NDIS_STATUS status, ULONG size) {
  if (r->bytesWritten) *r->bytesWritten = status == NDIS_STATUS_SUCCESS ? size : 0;
  if (r->bytesNeeded) *r->bytesNeeded = status == NDIS_STATUS_SUCCESS ? size : 0;
  return status;
}

}  // namespace

// Counts the present PHYs below the bit. A bit that is absent from allPhys, or is none of the
// three, gives 0xFFFFFFFF, which also fails any id < count test.
ULONG policyPhyIdOfBit(HmacPolicyService* p, ULONG bit) {
  ULONG id = 0;
  for (ULONG b : kPhyBits) {
    if (b == bit) return (p->phy.allPhys & bit) ? id : 0xFFFFFFFF;
    if (p->phy.allPhys & b) id++;
  }
  return 0xFFFFFFFF;
}

// The inverse of policyPhyIdOfBit, giving the type instead of the bit: with allPhys 0x50, id 1 is
// bit 0x40 and so type 6. An id past the present PHYs gives 0.
ULONG policyPhyTypeOfId(HmacPolicyService* p, ULONG id) {
  ULONG n = 0;
  for (ULONG b : kPhyBits) {
    if (!(p->phy.allPhys & b)) continue;
    if (n++ == id) return phyTypeOfBit(b);
  }
  return 0;
}

// Feeds one event to the state machine. The PHY lock is a spin lock and cannot be taken twice, so
// a caller that already owns it must pass a nonzero lockHeld. An event that the state ignores
// returns success.
NDIS_STATUS hPolicySetPolicyPhyEventEx(ULONG event, HmacPolicyService* p, FlowContext* flow, const void* data,
                                       UCHAR lockHeld) {
  if (!p || event >= POLICY_PHY_EVENT_MAX) return STATUS_UNSUCCESSFUL;
  if (!lockHeld) lockPhy(p);
  PolicyPhyManager& m = p->phy;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  const PhyStateRow step = phyStep(m.state, event);
  if (step.first) {
    const ULONG previous = m.state;
    // The new state is set before the actions run and put back if either fails. Only the state is
    // restored; changes the actions made to changedPhys remain.
    m.state = step.next;
    status = step.first(p, flow, event, data);
    if (status == NDIS_STATUS_SUCCESS && step.second) status = step.second(p, flow, event, data);
    if (status != NDIS_STATUS_SUCCESS) {
      m.state = previous;
      BREADCRUMB();
    }
  }
  if (!lockHeld) unlockPhy(p);
  return status;
}

// Puts the state machine into the settled state that matches the kill state and the software
// radio. The three lower MAC values are read before the lock is taken, and a failed read leaves
// everything untouched.
NDIS_STATUS prvhPolicyPhySetResetEvent(HmacPolicyService* p, FlowContext* flow) {
  ULONG busy = 0, killed = 0, owned = 0;
  if (policyLowerGet(p, kLowerNicBusy, &busy) != NDIS_STATUS_SUCCESS ||
      policyLowerGet(p, kLowerRfKillState, &killed) != NDIS_STATUS_SUCCESS ||
      policyLowerGet(p, kLowerRadioOwnership, &owned) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  lockPhy(p);
  const bool hw = killed == 0, sw = p->phy.softwarePhys != 0;
  // Any software bit counts as software on: killed 0 with softwarePhys 0x20 gives RESET_ON, and
  // killed 1 with the same set gives RESET_HW_OFF_SW_ON.
  const ULONG event = hw && sw   ? PolicyPhyEvent::RESET_ON
                      : hw       ? PolicyPhyEvent::RESET_HW_ON_SW_OFF
                      : sw       ? PolicyPhyEvent::RESET_HW_OFF_SW_ON
                                 : PolicyPhyEvent::RESET_OFF;
  bool feed = true;
  // Outside the initial wait state the event must agree with the lower MAC. RESET_ON needs
  // ownership or a zero busy value, and the other three need a nonzero busy value. With killed 1
  // and busy 0 nothing is fed and the call returns STATUS_UNSUCCESSFUL.
  if (p->state != POLICY_MANAGER_IDLE_WAIT_INIT) feed = (hw && sw) ? (owned != 0 || busy == 0) : busy != 0;
  NDIS_STATUS status = STATUS_UNSUCCESSFUL;
  if (feed) status = hPolicySetPolicyPhyEventEx(event, p, flow, nullptr, 1);
  else BREADCRUMB();
  // Changes gathered before the reset are dropped even when no event was fed, so they cannot show
  // up in a later indication.
  p->phy.changedPhys = 0;
  unlockPhy(p);
  return status;
}

NDIS_STATUS prvhPolicyModulationAndBandToPhyBitMask(ULONG modulation, ULONG band, ULONG* out) {
  *out = 0;
  // Values above 2 succeed with an empty mask, unlike a pair within range that has no combination,
  // such as band 1 with modulation 0, which fails.
  if (modulation > 2 || band > 2) return NDIS_STATUS_SUCCESS;
  const PhyCombination* c = combinationOf(band, modulation);
  if (!c) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *out = c->bits;
  return NDIS_STATUS_SUCCESS;
}

// Sets flags[id] to 1 for each chosen PHY id. With allPhys 0x70, band 0 and modulation 2 give the
// mask 0x60, which is ids 1 and 2, so three flags become 0, 1, 1. The flags are cleared first and
// stay clear on failure.
NDIS_STATUS prvhPolicyModulationAndBandToPhyList(HmacPolicyService* p, ULONG modulation, ULONG band, ULONG count,
                                                 ULONG* flags) {
  if (!flags) return STATUS_UNSUCCESSFUL;
  for (ULONG i = 0; i < count; i++) flags[i] = 0;
  ULONG bits = 0;
  const NDIS_STATUS status = prvhPolicyModulationAndBandToPhyBitMask(modulation, band, &bits);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Both bands with both modulations set every slot up to count, without consulting allPhys.
  if (modulation == 2 && band == 2) {
    for (ULONG i = 0; i < count; i++) flags[i] = 1;
    return NDIS_STATUS_SUCCESS;
  }
  for (ULONG bit : kPhyBits) {
    const ULONG id = policyPhyIdOfBit(p, bit);
    // An absent PHY has the id 0xFFFFFFFF, so the bound check also keeps it from being used as an
    // index.
    if ((bits & bit) && id < count) flags[id] = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyDesiredPhyIdListToBandModulation(HmacPolicyService* p, const ULONG* ids, ULONG count) {
  // A single 0xFFFFFFFF stands for any PHY and takes the configured band and modulation. Inside a
  // longer list it is an ordinary id and fails the range check.
  if (count == 1 && ids && ids[0] == 0xFFFFFFFF) {
    p->phy.desiredBand = policyOrd(p, MIB_BAND_TYPE);
    p->phy.desiredModulation = policyOrd(p, MIB_MODULATION_TYPE);
    return NDIS_STATUS_SUCCESS;
  }
  if (count == 0 || !ids) {
    BREADCRUMB();
    return NDIS_STATUS_UNSUPPORTED_MEDIA;
  }
  ULONG bits = 0;
  for (ULONG i = 0; i < count; i++) {
    if (ids[i] >= p->phy.phyCount) {
      BREADCRUMB();
      return NDIS_STATUS_UNSUPPORTED_MEDIA;
    }
    // A PHY type is the bit number of its PHY bit: type 5 is 0x20 and type 6 is 0x40. With allPhys
    // 0x70, ids 1 and 2 give 0x60, which is band 0 with modulation 2. Repeated ids change nothing.
    bits |= 1u << policyPhyTypeOfId(p, ids[i]);
  }
  // 0x30 asks for both bands and both modulations, as all three do.
  const PhyCombination* c = combinationOfBits(bits == 0x30 ? 0x70 : bits);
  // The desired band and modulation are written only after this test, so a rejected list leaves
  // the previous choice in force.
  if (!c) return NDIS_STATUS_UNSUPPORTED_MEDIA;
  p->phy.desiredBand = c->band;
  p->phy.desiredModulation = c->modulation;
  return NDIS_STATUS_SUCCESS;
}

// Writes the ids of the active PHYs as a counted list: a 12-byte head and 4 bytes for each id, so
// two PHYs need 20 bytes. needed is set only once the list is known to be non-empty.
NDIS_STATUS prvhPolicyActiveBandModulationToActivePhyIdList(HmacPolicyService* p, UCHAR* buffer, ULONG size,
                                                            ULONG* needed) {
  ULONG band = 0, ofdm = 0;
  NDIS_STATUS status = prvhPolicyGetActiveBandAndModulation(p, &band, &ofdm);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (band == 3 || ofdm == 3) return STATUS_UNSUCCESSFUL;
  ULONG flags[3];
  status = prvhPolicyModulationAndBandToPhyList(p, ofdm, band, 3, flags);
  if (status != NDIS_STATUS_SUCCESS) return status;
  ULONG count = 0;
  for (ULONG f : flags) count += f;
  if (count == 0) return STATUS_UNSUCCESSFUL;
  *needed = 12 + 4 * count;
  // Below 12 bytes even the head does not fit, so nothing is written and only needed tells the
  // caller the size.
  if (!buffer || size < 12) return NDIS_STATUS_BUFFER_OVERFLOW;
  // The head is written whole on either answer: object header {0x80, 1, 16}, then the counts.
  const UCHAR header[4] = {0x80, 1, 16, 0};
  std::memcpy(buffer, header, sizeof(header));
  ULONG* words = reinterpret_cast<ULONG*>(buffer + 4);
  // With room for the head but not for all ids, the caller gets 0 entries and the total count, and
  // no partial list.
  if (size < *needed) {
    words[0] = 0;
    words[1] = count;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  ULONG n = 0;
  for (ULONG id = 0; id < 3; id++)
    if (flags[id]) words[2 + n++] = id;
  words[0] = words[1] = count;
  return NDIS_STATUS_SUCCESS;
}

// Builds the list from the configured band and modulation, not from allPhys. The size is fixed at
// 20 bytes: two words and three type slots.
NDIS_STATUS prvhPolicyGetSupportedPhyTypeList(HmacPolicyService* p, UCHAR* buffer, ULONG size, ULONG* needed) {
  const ULONG modulation = policyOrd(p, MIB_MODULATION_TYPE), band = policyOrd(p, MIB_BAND_TYPE);
  if (modulation == 3 || band == 3) return STATUS_UNSUCCESSFUL;
  *needed = 20;
  if (!buffer || size < 8) return NDIS_STATUS_BUFFER_OVERFLOW;
  ULONG* words = reinterpret_cast<ULONG*>(buffer);
  words[1] = 7;
  // From 8 to 19 bytes only the two leading words are written, with an entry count of 0.
  if (size < 20) {
    words[0] = 0;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  ULONG types[3] = {};
  ULONG n = 0;
  if (const PhyCombination* c = combinationOf(band, modulation)) {
    for (ULONG bit : kPhyBits)
      if (c->bits & bit) types[n++] = phyTypeOfBit(bit);
  } else {
    BREADCRUMB();  // a combination that names no PHY lists nothing
  }
  // All three slots are written, so unused ones read 0 and hold no stale buffer contents. Band 0
  // with modulation 2 gives types 5, 6, 0 and a count of 2.
  for (ULONG i = 0; i < 3; i++) words[2 + i] = types[i];
  words[0] = n;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicySetModulationAndBand(HmacPolicyService* p, FlowContext* flow, ULONG band, ULONG modulation) {
  // Read before the protocol is set, because the comparison below needs the values from before
  // this call.
  const ULONG oldBand = policyOrd(p, MIB_BAND_TYPE), oldModulation = policyOrd(p, MIB_MODULATION_TYPE);
  // Start as the requested values; the callee receives their addresses, and the comparison uses
  // whatever they hold afterwards.
  ULONG setBand = band, setModulation = modulation;
  const NDIS_STATUS status =
      prvhPolicySetProtocolAccordingToEEPROM(p, flow, band, modulation, &setBand, &setModulation);
  if (status != NDIS_STATUS_SUCCESS) return status;
  bool terminate = false;
  MibBssKey key{};
  {
    PolicyLocks locks(p, false, true, true);
    if (!locks.held) return NDIS_STATUS_SUCCESS;
    // The active BSS comes first and the candidate is the fallback, so a change also ends a
    // connection that is still being made.
    void* record = mibBssTblGetActive(p->bssTable);
    if (!record) record = mibBssTblGetCandidate(p->bssTable);
    ActivePolicy* active = prvhPolicyActivePolicyLocked(p);
    const bool changed = setBand != oldBand || setModulation != oldModulation;
    // The ad hoc channels are kept only when there is a BSS and nothing changed. Without a BSS
    // they are cleared even if band and modulation stay the same.
    if (!record || changed) {
      if (active) active->ibssChannel = 0;
      p->adhocChannel = 0;
    }
    if (record && changed) {
      // The key is copied while the locks protect the record, because the termination runs after
      // they are released.
      std::memcpy(&key, record, sizeof(key));
      policySetOrd(p, MIB_CONNECTION_STATE, 4);
      terminate = true;
    }
  }
  // Called outside the scope of PolicyLocks, so the termination does not run with these locks
  // held.
  if (terminate) prvhPolicyTerminateConnection(p, flow, 29, &key);
  return NDIS_STATUS_SUCCESS;
}

// Switches the software radio of all present PHYs together. Only an OID request is refused while
// MIB_POLICY_STATE is 1; the status event path passes fromOid as false and skips that test.
NDIS_STATUS prvhPolicyNicPowerStateEventSet(HmacPolicyService* p, FlowContext* flow, UCHAR on, bool fromOid) {
  if (fromOid && policyOrd(p, MIB_POLICY_STATE) == 1) {
    BREADCRUMB();
    return STATUS_INVALID_DEVICE_STATE;
  }
  lockPhy(p);
  const ULONG old = p->phy.softwarePhys;
  // With allPhys 0x70 and old 0x20, switching on gives 0x70 and a changed mask of 0x50. Bits
  // outside allPhys keep their value.
  const ULONG now = on ? (old | p->phy.allPhys) : (old & ~p->phy.allPhys);
  const ULONG changed = old ^ now;
  p->phy.softwarePhys = now;
  policySetOrd(p, MIB_PHY_SW_POWER_STATE, now);
  // Released here because hPolicySetPolicyPhyEventEx takes the same lock itself when it is called
  // with lockHeld 0 below.
  unlockPhy(p);
  ULONG band = 0, modulation = 0;
  if (prvhPolicyDot11PhyBitToModulationAndBand(now, old, &band, &modulation)) {
    const NDIS_STATUS status = prvhPolicySetModulationAndBand(p, flow, band, modulation);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  // Comes after the band and modulation step, so a repeated request still applies those but feeds
  // no event and sends no command.
  if (changed == 0) return NDIS_STATUS_SUCCESS;
  // The radio as a whole changes only when the set goes from empty to non-empty or back. From 0x20
  // to 0x70 it stays on, so just the changed PHYs are reported and no command goes to the lower
  // MAC.
  if (old && now) return hPolicySetPolicyPhyEventEx(PolicyPhyEvent::SINGLE_PHY_CHANGED, p, flow, &changed, 0);
  // The state machine moves before the command is sent. In HW_ON_SW_OFF a RADIO_STATE_ON is
  // ignored, so one that arrived before this event would be lost.
  hPolicySetPolicyPhyEventEx(on ? PolicyPhyEvent::SW_RADIO_SET_ON : PolicyPhyEvent::SW_RADIO_SET_OFF, p, flow,
                             &changed, 0);
  SHORT value = on ? 1 : 0;
  const NDIS_STATUS status = policyLowerCommand(p, kCmdSwPowerState, &value, sizeof(value), false);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// 0xFFFFFFFF is accepted as any PHY and stored with type 0; other ids must be below phyCount. If
// the lower MAC refuses the type, the local values stand and the result is still success.
NDIS_STATUS prvhPolicyCurrentPhyIdEventSet(HmacPolicyService* p, ULONG id) {
  if (id != 0xFFFFFFFF && id >= p->phy.phyCount) return NDIS_STATUS_INVALID_DATA;
  p->phy.currentPhyId = id;
  p->phy.currentPhyType = id == 0xFFFFFFFF ? 0 : policyPhyTypeOfId(p, id);
  if (policyLowerSet(p, MIB_CONNECTED_PHY_TYPE, p->phy.currentPhyType) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

namespace {

// The software radio of the PHYs of BandType and ModulationType, on only while the registry's
// RadioEnable is 1; mirrored in MIB_PHY_SW_POWER_STATE unless it fails.
NDIS_STATUS prvhPolicyPhyManagerSetPerPhySwPowerState(HmacPolicyService* p) {
  PolicyPhyManager& m = p->phy;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Cleared first, so a RadioEnable other than 1 ends in success with every software bit off, and
  // a failure below leaves them off too.
  m.softwarePhys = 0;
  if (p->regInt && mibRegTblGet(p->regInt, 5) == 1) {
    const ULONG band = policyOrd(p, MIB_BAND_TYPE), modulation = policyOrd(p, MIB_MODULATION_TYPE);
    // Bands 1 and 2 both include 5 GHz, which needs bit 0x10. With allPhys 0x60 and band 2 the
    // call fails and the MIB value is not updated.
    if (band != 0 && !(m.allPhys & 0x10)) {
      BREADCRUMB();
      status = STATUS_UNSUCCESSFUL;
    } else {
      ULONG bits = 0;
      status = prvhPolicyModulationAndBandToPhyBitMask(modulation, band, &bits);
      if (status == NDIS_STATUS_SUCCESS) m.softwarePhys = bits;
    }
  }
  if (status == NDIS_STATUS_SUCCESS) policySetOrd(p, MIB_PHY_SW_POWER_STATE, m.softwarePhys);
  return status;
}

// Any PHY is desired: both bands and modulations, and the lower MAC keeps the list {any}.
void prvhPolicyPhyManagerSetDefaultDesiredPhys(HmacPolicyService* p) {
  PolicyPhyManager& m = p->phy;
  m.desiredBand = 2;
  m.desiredModulation = 2;
  static constexpr UCHAR kAnyPhy[16] = {0x80, 1, 16, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  // The lower MAC may not be reachable yet, so each link is tested before use. Neither a missing
  // link nor a refused set stops the initialization.
  FlowProcessor* fp = p->head.fp;
  if (!fp || !fp->adapter || !fp->adapter->lowerFp ||
      mmacAlMpSetOrdinal(fp->adapter->lowerFp, MIB_VAR_DESIRED_PHY_ID_LIST, 1, kAnyPhy, sizeof(kAnyPhy)) !=
          NDIS_STATUS_SUCCESS)
    BREADCRUMB();
}

}  // namespace

NDIS_STATUS prvhPolicyInitPhyManager(HmacPolicyService* p) {
  PolicyPhyManager& m = p->phy;
  m.currentPhyId = 0;
  // Must come first: the PHY count, the type of id 0 and the software radio below are all derived
  // from allPhys. A PHY counts only if it is in both masks.
  m.allPhys = policyOrd(p, MIB_SUPPORTED_PHYS) & policyOrd(p, MIB_DESIRED_PHYS);
  m.phyCount = bitCount(m.allPhys & 0x7F);
  // The current PHY is id 0: its type, so that the current-PHY checks read its bit.
  m.currentPhyType = policyPhyTypeOfId(p, 0);
  const NDIS_STATUS status = prvhPolicyPhyManagerSetPerPhySwPowerState(p);
  // Runs even if the software radio setup failed; that earlier status is still the one returned.
  prvhPolicyPhyManagerSetDefaultDesiredPhys(p);
  return status;
}

NDIS_STATUS hPolicyDot11CurrentPhyIdEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(OidEventRequest)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  const auto* r = static_cast<const OidEventRequest*>(event->data);
  bool query = false;
  NDIS_STATUS status = checkOid(r, sizeof(ULONG), &query);
  // checkOid has already written the counters for these two, so they bypass finishOid. Other
  // failures go through it and get zeros.
  if (status == NDIS_STATUS_BUFFER_OVERFLOW || status == NDIS_STATUS_INVALID_LENGTH) return status;
  if (status != NDIS_STATUS_SUCCESS) return finishOid(r, status, 0);
  if (query) {
    // Copied as bytes, since the request's buffer need not be aligned for a ULONG.
    std::memcpy(r->buffer, &p->phy.currentPhyId, sizeof(ULONG));
  } else {
    ULONG id;
    std::memcpy(&id, r->buffer, sizeof(id));
    status = prvhPolicyCurrentPhyIdEventSet(p, id);
  }
  return finishOid(r, status, sizeof(ULONG));
}

NDIS_STATUS hPolicyDot11NicPowerStateEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(OidEventRequest)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  const auto* r = static_cast<const OidEventRequest*>(event->data);
  bool query = false;
  NDIS_STATUS status = checkOid(r, 1, &query);
  if (status == NDIS_STATUS_BUFFER_OVERFLOW || status == NDIS_STATUS_INVALID_LENGTH) return status;
  if (status != NDIS_STATUS_SUCCESS) return finishOid(r, status, 0);
  if (query) {
    lockPhy(p);
    UCHAR on;
    // With any PHY as current, one software bit is enough to answer on. Otherwise the type is used
    // as the bit number: type 5 with softwarePhys 0x20 gives 1, and with 0x40 gives 0.
    if (p->phy.currentPhyId == 0xFFFFFFFF) on = p->phy.softwarePhys != 0;
    else on = (p->phy.softwarePhys >> p->phy.currentPhyType) & 1;
    unlockPhy(p);
    *static_cast<UCHAR*>(r->buffer) = on;
  } else {
    // Any nonzero byte counts as on and is reduced to 1 before it is passed down.
    status = prvhPolicyNicPowerStateEventSet(p, flow, *static_cast<const UCHAR*>(r->buffer) ? 1 : 0, true);
  }
  return finishOid(r, status, 1);
}

// Takes the id from a status event rather than an OID request, so there are no counters to write.
// Data longer than a ULONG is accepted and the rest ignored.
NDIS_STATUS hPolicyCurrentPhyIdEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* status = static_cast<const StatusEventRecord*>(event->data);
  if (!status || event->length < sizeof(*status) || !status->data || status->length < sizeof(ULONG))
    return NDIS_STATUS_INVALID_DATA;
  ULONG id;
  std::memcpy(&id, status->data, sizeof(id));
  return prvhPolicyCurrentPhyIdEventSet(policyOf(service), id);
}

// The status event counterpart of hPolicyDot11NicPowerStateEvent. Only the first data byte is
// read, and an empty payload is refused as invalid data.
NDIS_STATUS hPolicyNicPowerStateEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* status = static_cast<const StatusEventRecord*>(event->data);
  if (!status || event->length < sizeof(*status) || !status->data || status->length < 1)
    return NDIS_STATUS_INVALID_DATA;
  return prvhPolicyNicPowerStateEventSet(policyOf(service), flow, *static_cast<const UCHAR*>(status->data) ? 1 : 0,
                                         false);
}
