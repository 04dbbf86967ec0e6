// The policy's registry settings, roam aggressiveness and HT settings.
#include <cstring>

#include "win_driver/upper_mac/policy/hpolicy_internal.h"

namespace {

// Registry integer rows of the policy.
enum : ULONG {
  // These are row indexes handed to mibRegTblGet, so each value must match the layout of the
  // integer table. The gaps are rows that have no constant here; closing them up would make the
  // reads land on other settings.
  kRegBandType = 0,
  kRegDesiredPortType = 1,
  kRegAtimWindow = 2,
  kRegBeaconInterval = 3,
  kRegMissedBeacons = 4,
  kRegChannel24 = 22,
  kRegChannel52 = 23,
  kRegRecommendedBand = 24,
  kRegModulationType = 25,
  kRegConnectionPriority = 28,
  kRegFixedRates = 29,
  kRegFixedHtRates = 30,
  kRegDuplicateRate = 31,
  kRegAuthMode = 32,
  kRegPrefBand = 33,
  kRegExcludeMaxAge = 34,
  kRegExcludeEnable = 35,
  kRegMaxFailures = 36,
  kRegMax1xFailures = 37,
  kRegRssiThreshold = 38,
  kRegPerThreshold = 39,
  kRegMissedPercent = 40,
  kRegMinRateA = 41,
  kRegMinRateB = 42,
  kRegMinRateG = 43,
  kRegRatePeriod = 44,
  kRegRateDelta = 46,
  kRegRssiDelta = 47,
  kRegThroughputDelta = 49,
  kRegThroughputTrigger = 50,
  kRegSsidScale = 51,
  kRegPreferredBandScale = 52,
  kRegSoftExcludeScale = 53,
  kRegRssiScale = 54,
  kRegThroughputScale = 55,
  kRegQosScale = 56,
  kRegTriggerMask = 58,
  kRegApSelectionMask = 59,
  kRegDesiredCipher = 60,
  kRegRogueEnable = 83,
  kRegDisableAdHoc = 91,
  kRegManualThresholds = 93,
  kRegIdleTimeout = 94,
  kReg11nMode = 96,
  kRegRoamScanTooOld = 106,
  kRegMovingRssiDelta = 107,
  kReg1xEnable = 110,
  kRegRssiCoeff = 112,
  kRegHdEnabled = 122,
  kRegDesiredBand = 167,
};
// String rows live in their own table with their own numbering, so index 0 here has nothing to do
// with integer row 0.
enum : ULONG { kStrMandatoryBssid = 0, kStrDesiredSsid = 1, kStrConfigurationName = 2, kStrRssiShift = 3 };

// Reads one integer row. A failed read is not passed on to the caller: it leaves a breadcrumb, and
// value starts at 0 so that the result is defined.
ULONG reg(HmacPolicyService* p, ULONG index) {
  ULONG value = 0;
  if (mibRegTblGet(p->regInt, index, &value) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return value;
}

// A registry string's bytes and length, the length kept within the 256 stored bytes.
const RegStrValue* regStr(HmacPolicyService* p, ULONG index, ULONG* length) {
  // Takes a missing string table the same way as a missing row. The length is zeroed before the
  // check, so a caller that looks at it after a null return finds 0. Callers go by the length, not
  // by a terminator.
  const RegStrValue* value = p->regStr ? mibRegStrTblGet(p->regStr, index) : nullptr;
  *length = 0;
  if (!value) {
    BREADCRUMB();
    return nullptr;
  }
  *length = value->length < sizeof(value->text) ? value->length : sizeof(value->text);
  return value;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One row of roaming thresholds, copied field by field into the settings by
// prvhPolicyConfigureRoamAggressiveness.
struct LevelRow {
  ULONG rateA, rateB, rateG, period, missedPercent, consecutive;
};
// Indexed directly by the aggressiveness level, 0 to 4. As the level rises, the minimum rates go
// up or stay, and the period and missed-beacon limits go down or stay, so a weakening link is
// noticed sooner.
constexpr LevelRow kLevels[5] = {
    {60, 10, 10, 30, 50, 8}, {60, 10, 60, 20, 50, 8}, {90, 20, 90, 15, 50, 8},
    {120, 55, 120, 10, 40, 7}, {180, 55, 180, 5, 30, 6},
};

}  // namespace

// Maps the registry's cipher number to the value used in the desired policy. Neighbouring numbers
// share a result, for example 4 and 5 both give 2. The number 3 and those above 9 give 0xFFFFFFFF,
// which the caller does not store.
ULONG prvhPolicyConvertDesiredCipher(ULONG value) {
  switch (value) {
    case 0:
    case 2: return 0x101;
    case 1: return 0;
    case 4:
    case 5: return 2;
    case 6:
    case 7: return 4;
    case 8:
    case 9: return 0x80010000;
    default: return 0xFFFFFFFF;  // invalid
  }
}

// Reads the run of digits at the end of the text and takes the sign from the very first character.
// "-12" gives -12 and "abc5" gives 5, while text that does not end in a digit gives 0.
LONG prvhPolicyParseRssiShift(const char* text, ULONG length) {
  if (!text || length == 0) return 0;
  // Walks back from the end to the first digit of the trailing run; if there is none, start stays
  // at length and the loop below adds nothing.
  ULONG start = length;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') start--;
  LONG64 value = 0;
  for (ULONG i = start; i < length; i++) {
    // Capping after each digit keeps the product small, so that a long run of digits cannot
    // overflow the 64-bit value.
    value = value * 10 + (text[i] - '0');
    if (value > 0x7FFFFFFF) value = 0x80000000LL;  // saturates; the sign below keeps it in range
  }
  // A saturated 0x80000000 becomes the lowest LONG when negated; without a minus sign the next
  // line lowers it to 0x7FFFFFFF.
  if (text[0] == '-') value = -value;
  if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
  if (value < -0x7FFFFFFFLL - 1) value = -0x7FFFFFFFLL - 1;
  return static_cast<LONG>(value);
}

NDIS_STATUS prvhPolicySetHT(HmacPolicyService* p) {
  if (!p) return STATUS_UNSUCCESSFUL;
  // Keeps the low 24 bits only. A row of 0x01000003 gives the mask 3, and a row whose low 24 bits
  // are all zero means no restriction, so the full 0xFFFFFF is used.
  const ULONG fixed = reg(p, kRegFixedHtRates) & 0xFFFFFF;
  p->settings.htRateMask = fixed ? fixed : 0xFFFFFF;
  policySetOrd(p, MIB_HT_ENABLED, reg(p, kRegDuplicateRate));
  return NDIS_STATUS_SUCCESS;
}

void prvhPolicyDeriveCapabilityRates(HmacPolicyService* p, ULONG* out) {
  if (!out) {
    BREADCRUMB();
    return;
  }
  // Narrows the stored rates by band type first and by modulation type only if the band type is
  // not 1. From 0x0FFF0000, band type 1 leaves 0x00FF0000; modulation type 0 with another band
  // type leaves 0x0F000000.
  ULONG rates = static_cast<ULONG>(p->capabilityRates);
  if (policyOrd(p, MIB_BAND_TYPE) == 1) rates &= 0x00FF00FF;
  else if (policyOrd(p, MIB_MODULATION_TYPE) == 0) rates &= 0xFF00FF00;
  *out = rates;
}

// Copies the registry tables into the desired policy and the settings. Rows with a range check
// leave the earlier value in place when out of range, so defaults have to be set before this runs;
// the others are stored as read.
NDIS_STATUS prvhPolicyGetRegistryParameters(FlowContext*, HmacPolicyService* p) {
  if (!p || !p->regInt) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  {
    // The policy lock covers the whole load, so that code taking the same lock does not see a
    // half-loaded policy.
    PolicyLocks locks(p, true, false, false);
    DesiredNetworkPolicy& d = p->desired;
    ULONG length = 0;
    if (const RegStrValue* name = regStr(p, kStrConfigurationName, &length)) {
      std::memset(d.profileData, 0, sizeof(d.profileData));
      std::memcpy(d.profileData, name->text, length);
    }
    // The list holds one entry whatever the registry says. With no string it becomes the broadcast
    // address; with a string that is too short or not hexadecimal it stays all zero.
    std::memset(d.bssids, 0, sizeof(d.bssids));
    d.bssidCount = 1;
    const RegStrValue* bssid = regStr(p, kStrMandatoryBssid, &length);
    if (!bssid || length == 0) {
      std::memset(d.bssids[0], 0xFF, 6);
    } else if (length >= 12) {
      // All twelve characters are checked before converting, so a bad string never leaves a partly
      // written address. "001122AABBCC" would become the six bytes 00 11 22 AA BB CC.
      bool hex = true;
      for (ULONG i = 0; i < 12; i++) hex = hex && isHex(bssid->text[i]);
      if (hex) utilHexStringToBytes(bssid->text, d.bssids[0], 12);
    }
    const ULONG auth = reg(p, kRegAuthMode);
    if (auth < 9) d.authMode = auth;
    // The cipher starts at 0 and is replaced only by a result listed in the test below, so an
    // invalid registry number leaves 0 and not the 0xFFFFFFFF marker.
    d.unicastCipher = 0;
    d.unicastCipherCount = 1;
    std::memset(d.multicastCiphers, 0, sizeof(d.multicastCiphers));
    d.multicastCipherCount = 1;
    const ULONG cipher = prvhPolicyConvertDesiredCipher(reg(p, kRegDesiredCipher));
    if (cipher == 4 || cipher == 0 || cipher == 1 || cipher == 5 || cipher == 0x101 || cipher == 2)
      d.unicastCipher = cipher;
    std::memset(d.ssid, 0, sizeof(d.ssid));
    if (p->varLen) mibOrdVarLenTblSet(p->varLen, MIB_ACCUMULATED_SSID, 0, nullptr);
    const RegStrValue* ssid = regStr(p, kStrDesiredSsid, &length);
    // An SSID longer than 32 bytes is not taken: no SSID then, rather than a stale length.
    if (ssid && length <= 32) {
      d.ssidLength = length;
      std::memcpy(d.ssid, ssid->text, length);
    } else {
      d.ssidLength = 0;
    }
    const ULONG priority = reg(p, kRegConnectionPriority);
    policySetOrd(p, MIB_CONNECTION_PRIORITY, priority);
    const ULONG portType = reg(p, kRegDesiredPortType);
    // Priority 4 gives mode 2 on its own, and priorities 2 and 3 give it only together with port
    // type 2. Priority 3 with port type 1 therefore gives mode 1.
    d.infrastructureMode = (priority == 4 || ((priority == 2 || priority == 3) && portType == 2)) ? 2 : 1;
    const ULONG bandType = reg(p, kRegBandType);
    policySetOrd(p, MIB_BAND_TYPE, bandType);
    p->settings.preferredProtocol = reg(p, kRegPrefBand);
    d.desiredBand = reg(p, kRegDesiredBand);
    const ULONG modulation = reg(p, kRegModulationType);
    policySetOrd(p, MIB_MODULATION_TYPE, modulation);
    ULONG phys = 0;
    // The result is kept because the fixed rates further down are honoured only when modulation
    // and band form a valid pair.
    const bool phyOk = prvhPolicyModulationAndBandToPhyBitMask(modulation, bandType, &phys) == NDIS_STATUS_SUCCESS;
    if (phyOk) policySetOrd(p, MIB_DESIRED_PHYS, phys);
    else BREADCRUMB();
    // Band type 1 forces 1 and band type 0 forces 0; for other band types the recommended-band row
    // decides.
    d.ibssBand = (bandType == 1 || (reg(p, kRegRecommendedBand) != 0 && bandType != 0)) ? 1 : 0;
    policySetOrd(p, MIB_RECOMMENDED_BAND_ACTIVE, d.ibssBand);
    p->recommendedBandValue = d.ibssBand;
    d.ibssChannel = 0;
    const ULONG fixed = reg(p, kRegFixedRates);
    // Moves bits 4 to 11 of the row to bits 16 to 23, and bits 0 to 3 to bits 24 to 27. A row of
    // 0x123 gives 0x03120000, and 0xFFF would give the same 0x0FFF0000 that is used when no rates
    // are fixed.
    if (fixed != 0 && phyOk) p->capabilityRates = (((fixed >> 4) & 0xFF) << 16) | ((fixed & 0xF) << 24);
    else p->capabilityRates = 0x0FFF0000;
    p->settings.ieee11nMode = static_cast<UCHAR>(reg(p, kReg11nMode));
    if (p->settings.ieee11nMode == 1 && prvhPolicySetHT(p) != NDIS_STATUS_SUCCESS) BREADCRUMB();

    const ULONG atim = reg(p, kRegAtimWindow);
    if (atim <= 255) d.atimWindow = atim;
    const ULONG beacon = reg(p, kRegBeaconInterval);
    if (beacon <= 65535) p->settings.recommendedBeaconInterval = static_cast<USHORT>(beacon);
    p->settings.consecutiveMissedBeacons = reg(p, kRegMissedBeacons);
    p->excludeMaxAge = reg(p, kRegExcludeMaxAge);
    p->settings.excludeEnable = p->settings.excludeEnable2 = reg(p, kRegExcludeEnable);
    const ULONG failures = reg(p, kRegMaxFailures);
    if (failures <= 255) p->settings.maxConnectionFailures = failures;
    p->settings.maxConnection1xFailures = reg(p, kRegMax1xFailures);
    // The registry holds the threshold as a positive number, so 75 is stored as -75.
    p->settings.roamingRssiThreshold = -static_cast<LONG>(reg(p, kRegRssiThreshold));
    p->settings.packetErrorRateThreshold = reg(p, kRegPerThreshold);
    p->settings.missedBeaconsPercent = reg(p, kRegMissedPercent);
    p->settings.minTxRateA = reg(p, kRegMinRateA);
    p->settings.minTxRateB = reg(p, kRegMinRateB);
    p->settings.minTxRateG = reg(p, kRegMinRateG);
    p->settings.ratePeriod = reg(p, kRegRatePeriod);
    // This and the three lines below ignore a value above the limit and keep the setting as it
    // was, rather than clipping it.
    if (reg(p, kRegRateDelta) <= 100) p->settings.rateDelta = reg(p, kRegRateDelta);
    if (reg(p, kRegRssiDelta) <= 500) p->settings.rssiDelta = reg(p, kRegRssiDelta);
    if (reg(p, kRegThroughputDelta) <= 100) p->settings.throughputDelta = reg(p, kRegThroughputDelta);
    if (reg(p, kRegThroughputTrigger) <= 100) p->settings.throughputTrigger = reg(p, kRegThroughputTrigger);
    p->settings.weights[MATCHING_SSID] = static_cast<LONG>(reg(p, kRegSsidScale));
    p->settings.weights[MATCHING_PREFERRED_PROTOCOL] = static_cast<LONG>(reg(p, kRegPreferredBandScale));
    p->settings.weights[MATCHING_EXCLUDE] = static_cast<LONG>(reg(p, kRegSoftExcludeScale));
    p->settings.weights[MATCHING_RSSI] = static_cast<LONG>(reg(p, kRegRssiScale));
    p->settings.weights[MATCHING_ESTIMATED_THROUGHPUT] = static_cast<LONG>(reg(p, kRegThroughputScale));
    p->settings.weights[MATCHING_QOS] = static_cast<LONG>(reg(p, kRegQosScale));
    p->settings.roamTriggerMask = reg(p, kRegTriggerMask);
    p->settings.apSelectionMask = reg(p, kRegApSelectionMask);
    const ULONG rogue = reg(p, kRegRogueEnable);
    // Only 0 and 1 are acted on; another number leaves the mode unchanged.
    if (rogue == 1) d.leapRogueMode = 3;
    else if (rogue == 0) d.leapRogueMode = 0;
    const ULONG disableAdHoc = reg(p, kRegDisableAdHoc);
    // Values of 3 and above count as 0, which leaves 0, 1 and 2 as the possible settings.
    policySetOrd(p, MIB_DISABLE_AD_HOC, disableAdHoc >= 3 ? 0 : disableAdHoc);
    p->settings.idleTimeout = reg(p, kRegIdleTimeout);
    p->settings.roamScanTooOld = reg(p, kRegRoamScanTooOld);
    p->settings.movingRssiDelta = reg(p, kRegMovingRssiDelta);
    d.dot1xProfile = static_cast<UCHAR>(reg(p, kReg1xEnable));
    p->settings.highDensity = reg(p, kRegHdEnabled);
    p->settings.beaconUnitMultiplier = 1;

    // This must follow the loading of the BSSID, the mode and the IBSS band, since it depends on
    // all three.
    if (d.infrastructureMode == 2) {
      static constexpr UCHAR kZero[6] = {}, kOnes[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      // In mode 2 an all-zero or broadcast address is replaced by a fixed one, so the first entry
      // does not stay a placeholder. A valid address from the registry is kept.
      if (std::memcmp(d.bssids[0], kZero, 6) == 0 || std::memcmp(d.bssids[0], kOnes, 6) == 0) {
        utilHexStringToBytes("00CCDDCCDD00", d.bssids[0], 12);
        d.bssidCount = 1;
      }
      d.ibssChannel = static_cast<UCHAR>(reg(p, d.ibssBand == 1 ? kRegChannel52 : kRegChannel24));
    }
  }
  // The pseudo-IBSS start-up entry is created with the ad hoc road of the attempts.
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyConfigureRoamAggressiveness(HmacPolicyService* p, ULONG level) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // kLevels has five rows, so this check also guards the index used below.
  if (level > 4) {
    BREADCRUMB();
    status = STATUS_NOT_SUPPORTED;
  } else if (reg(p, kRegManualThresholds) != 1) {
    ULONG length = 0;
    const RegStrValue* text = regStr(p, kStrRssiShift, &length);
    const LONG64 shift = text ? prvhPolicyParseRssiShift(text->text, length) : 0;
    const LONG64 coeff = reg(p, kRegRssiCoeff);
    // Level 2 is the middle, at -77 plus the shift. With a coefficient of 5 and no shift, level 0
    // gives -87 and level 4 gives -67. The signed 64-bit operands matter, because level - 2 is
    // negative for the low levels.
    LONG64 threshold = shift + coeff * (static_cast<LONG64>(level) - 2) - 77;
    if (threshold > 0x7FFFFFFF) threshold = 0x7FFFFFFF;
    if (threshold < -0x7FFFFFFFLL - 1) threshold = -0x7FFFFFFFLL - 1;
    PolicyLocks locks(p, true, false, false);
    p->settings.roamingRssiThreshold = static_cast<LONG>(threshold);
    const LevelRow& row = kLevels[level];
    p->settings.minTxRateA = row.rateA;
    p->settings.minTxRateB = row.rateB;
    p->settings.minTxRateG = row.rateG;
    p->settings.ratePeriod = row.period;
    p->settings.missedBeaconsPercent = row.missedPercent;
    p->settings.consecutiveMissedBeacons = row.consecutive;
    p->settings.aggressivenessLevel = level;
  }
  // Runs on every path, also after a refused level or with manual thresholds, and then uses the
  // period already in the settings.
  policySetOrd(p, MIB_ROAM_AGGRESSIVENESS, p->settings.ratePeriod);
  return status;
}

// No path of the policy asks for the "WirelessMode" write-back, so halt writes nothing.
NDIS_STATUS prvhPolicySetRegistryParameters(HmacPolicyService*) { return NDIS_STATUS_SUCCESS; }
