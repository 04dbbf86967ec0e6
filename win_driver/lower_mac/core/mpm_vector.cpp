// The power table, the sleep caps and the steps that turn a table entry into the power
// vector sent to the microcode (HOST_CMD_POWER_VECTOR).
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/core/mcnct_internal.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/core/mpm_internal.h"

namespace {

// Turns the service's effective power level and table row into the vector the microcode receives,
// and sends it. prvMpmInitTable has to fill the table first, because the other steps copy their
// entry from it. On the normal path prvMpmBuildVector fits the sleep intervals to the DTIM period,
// adds the keep-alive count and applies registry overrides, and prvMpmSendVector sends the result.
// prvMpmSendWowVector and prvMpmSendLevelZero skip the build and start from a raw table entry.
constexpr UCHAR kPowerVectorReplyId = HOST_CMD_POWER_VECTOR;
constexpr ULONG kTimIdDtimPeriod = 1;  // byte of the TIM body: count, period, control
constexpr UCHAR kIeIdTim = 5;
constexpr ULONG kSleepCap = 10;
constexpr ULONG kDefaultBeaconInterval = 100;
constexpr ULONG kKeepAliveFallback = 10;

// A value of 255 in the last sleep slot is a marker, not an interval: prvMpmAdjustSleepVector
// replaces it with (skip + 1) times the DTIM period.
struct Row {
  ULONG rx, tx;
  ULONG sleep[5];
  UCHAR skip;
};

// Levels 1-5 of each row; level 0 is all zero. Every entry of levels 1-5 has flags 1.
constexpr Row kTable[kMpmRows][kMpmLevels - 1] = {
    {{204800, 512000, {1, 1, 2, 2, 255}, 0},
     {204800, 307200, {1, 2, 2, 2, 255}, 0},
     {51200, 102400, {2, 2, 2, 2, 255}, 0},
     {51200, 25600, {2, 2, 4, 4, 255}, 1},
     {25600, 25600, {2, 2, 4, 6, 255}, 2}},
    {{204800, 512000, {1, 2, 3, 4, 4}, 0},
     {204800, 307200, {1, 2, 3, 4, 7}, 0},
     {51200, 102400, {2, 4, 6, 7, 9}, 0},
     {51200, 25600, {2, 4, 6, 9, 10}, 1},
     {25600, 25600, {2, 4, 7, 10, 10}, 2}},
    {{204800, 512000, {1, 2, 3, 4, 255}, 0},
     {204800, 307200, {2, 4, 6, 7, 255}, 0},
     {51200, 102400, {2, 7, 9, 9, 255}, 0},
     {51200, 25600, {2, 7, 9, 9, 255}, 0},
     {25600, 25600, {4, 7, 10, 10, 255}, 0}},
};

// Multipliers of the DTIM period for sleep intervals 1-4.
constexpr UCHAR kCaps[kMpmRows][kMpmLevels][4] = {
    {{255, 255, 255, 255}, {255, 255, 1, 1}, {255, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 2, 2}, {1, 1, 2, 3}},
    {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 2, 3},
     {255, 255, 2, 3}},
    {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255},
     {255, 255, 255, 255}},
};

// An out-of-range level falls back to 0 and an out-of-range row to 1, so the results can index the
// tables directly.
ULONG levelOf(MpmService* s) { return s->effectiveLevel < kMpmLevels ? s->effectiveLevel : 0; }
ULONG rowOf(MpmService* s) { return s->row < kMpmRows ? s->row : 1; }

// Integer division: an interval of 100 gives 10 and one of 300 gives 3. Above 1000 the quotient
// would be 0 and wipe out the keep-alive count, so the fallback of 10 is used; the result is
// therefore at least 1.
ULONG beaconsPerSecond(MpmService* s) {
  ULONG interval = mibOrdTblGet(s->head.ordTable, MIB_BEACON_INTERVAL);
  if (interval == 0) interval = kDefaultBeaconInterval;
  const ULONG quotient = 1000 / interval;
  return quotient == 0 ? kKeepAliveFallback : quotient;
}

NDIS_STATUS prvMpmSetPowerMgmtStateCB(PVOID context, const TxReply* reply, PVOID* pair) {
  auto* s = static_cast<MpmService*>(context);
  if (!s || !reply || !reply->packet || reply->length < 1 || reply->packet[0] != kPowerVectorReplyId) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The level-0 vector carries the service as its response record.
  const bool levelZero = pair && pair[0] != nullptr;
  // At level 0 the NIC's power management is switched off only here, after the reply has arrived;
  // for other levels prvMpmSendVector has already switched it on before sending.
  alonSetNicPmEnabled(s->alon, levelZero ? 0 : 1);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// The loop starts at level 1 because level 0 keeps the zeros written first; kTable has no column
// for it, hence the l - 1.
void prvMpmInitTable(MpmService* s) {
  RtlZeroMemory(s->table, sizeof(s->table));
  for (ULONG r = 0; r < kMpmRows; r++) {
    for (ULONG l = 1; l < kMpmLevels; l++) {
      const Row& from = kTable[r][l - 1];
      PowerTableEntry& e = s->table[r][l];
      e.vector.flags = kPowerFlagSaving;
      e.vector.rxDataTimeout = from.rx;
      e.vector.txDataTimeout = from.tx;
      for (ULONG i = 0; i < 5; i++) e.vector.sleepIntervals[i] = from.sleep[i];
      e.dtimSkip = from.skip;
    }
  }
}

// Returns 0 when the lock, the beacon or a long enough TIM element is missing, and also when the
// period byte itself is 0. haveEntry tells a missing beacon from a bad TIM; callers here treat
// every 0 as a period of 1.
USHORT prvMpmReadDtim(MpmService* s, bool* haveEntry) {
  *haveEntry = false;
  McnctLock lock(s->head.mib, false);
  if (!lock.Acquire()) return 0;
  const BeaconRecord* record = mcnctBeacon(s->head.mib, MIB_VL_ACTIVE_BEACON);
  if (!record) return 0;
  *haveEntry = true;
  McnctIe tim{};
  // The element comes from the air: its body must hold the period byte.
  if (!mcnctFirstIe(&record->beacon, IeKindTable[kIeIdTim], kTimIdDtimPeriod + 1, &tim)) return 0;
  return tim.body[kTimIdDtimPeriod];
}

// Example with row 1, level 5 and a DTIM period of 3: the entry {2, 4, 7, 10, 10} has skip 2. The
// last interval is rounded from 10 to 9, the caps 2 * 3 and 3 * 3 cut the third and fourth to 6
// and 9, and the result is {2, 4, 6, 9, 9}.
void prvMpmAdjustSleepVector(MpmService* s, PowerVector* out) {
  const ULONG row = rowOf(s);
  const ULONG level = levelOf(s);
  const PowerTableEntry& entry = s->table[row][level];
  *out = entry.vector;
  bool haveEntry = false;
  ULONG d = prvMpmReadDtim(s, &haveEntry);
  ULONG skip = entry.dtimSkip;
  ULONG multipliers[5];
  // Without a known period all multipliers and d are 1, so no interval stays above 1 and the DTIM
  // skip flag is cleared below.
  if (d == 0) {
    d = 1;
    skip = 0;
    for (ULONG& m : multipliers) m = 1;
  } else {
    for (ULONG i = 0; i < 4; i++) multipliers[i] = kCaps[row][level][i];
    multipliers[4] = skip + 1;
  }
  ULONG* sleep = out->sleepIntervals;
  if (sleep[4] == 255) sleep[4] = (skip + 1) * d;
  // Rounds down to a whole number of DTIM periods, 10 becoming 8 for a period of 4. The test is
  // needed because a value below d would otherwise be rounded to 0.
  if (sleep[4] > d) sleep[4] -= sleep[4] % d;
  if (skip != 0) {
    out->flags |= kPowerFlagDtimSkip;
  } else {
    out->flags &= static_cast<USHORT>(~kPowerFlagDtimSkip);
  }
  if (sleep[4] > kSleepCap) sleep[4] = kSleepCap;
  // Runs from the last interval to the first, so each one is limited by a successor that is
  // already final. That keeps the vector non-decreasing.
  for (int i = 4; i >= 0; i--) {
    const ULONG cap = multipliers[i] * d;
    if (sleep[i] > cap) sleep[i] = cap;
    if (i < 4 && sleep[i] > sleep[i + 1]) sleep[i] = sleep[i + 1];
  }
}

void prvMpmAddKeepAliveToVector(MpmService* s, PowerVector* vector) {
  if (mibOrdTblGet(s->head.ordTable, MIB_MAC_TYPE) == 0 || levelOf(s) == 0) return;
  ULONG period = mibOrdTblGet(s->head.ordTable, MIB_KEEP_ALIVE_PERIOD);
  // The registry period counts only when the ordinal is 0 and MIB_APSD_ENABLED is set. A period of
  // 5 with a beacon interval of 100 yields a count of 50.
  if (period == 0 && mibOrdTblGet(s->head.ordTable, MIB_APSD_ENABLED) != 0)
    period = mibRegTblGet(s->head.regIntTable, kMpmRegKeepAlivePeriod);
  s->keepAlivePeriod = period;
  vector->keepAlive = period * beaconsPerSecond(s);
}

void prvMpmGetDebugRegistryParams(MpmService* s, PowerVector* vector) {
  MibRegIntTable* reg = s->head.regIntTable;
  // The cast keeps only the low two bits of the registry value, placed in bits 6 and 7 of the
  // mode.
  vector->mode |= static_cast<UCHAR>(mibRegTblGet(reg, kMpmRegSleepModes) << 6);
  if (const ULONG tx = mibRegTblGet(reg, kMpmRegTxDataTimeout)) vector->txDataTimeout = tx;
  if (const ULONG rx = mibRegTblGet(reg, kMpmRegRxDataTimeout)) vector->rxDataTimeout = rx;
  // Zero means no override. 0x0A080421 unpacks to {1, 2, 4, 8, 10}; these values are used as they
  // are, without the cap or the ordering applied earlier.
  if (const ULONG v = mibRegTblGet(reg, kMpmRegSleepVector)) {
    vector->sleepIntervals[0] = v & 0xF;
    vector->sleepIntervals[1] = (v >> 4) & 0xF;
    vector->sleepIntervals[2] = (v >> 8) & 0xFF;
    vector->sleepIntervals[3] = (v >> 16) & 0xFF;
    vector->sleepIntervals[4] = v >> 24;
  }
}

// The order matters: the adjust step overwrites the whole vector, so it comes first. The ordinal
// is stored before the registry overrides and thus records the computed interval, not the
// overridden one.
void prvMpmBuildVector(MpmService* s, PowerVector* out) {
  RtlZeroMemory(out, sizeof(*out));
  prvMpmAdjustSleepVector(s, out);
  prvMpmAddKeepAliveToVector(s, out);
  mibOrdTblSet(s->head.ordTable, MIB_PM_LAST_SLEEP_INTERVAL, out->sleepIntervals[4]);
  if (s->userPowerIndex != kMpmUserIndexAuto) prvMpmGetDebugRegistryParams(s, out);
  if (levelOf(s) == 5 && mibRegTblGet(s->head.regIntTable, kMpmRegFastPdEnabled) == 1)
    out->flags |= kPowerFlagFastPowerDown;
}

NDIS_STATUS prvMpmSendVector(MpmService* s, FlowContext* flow, const PowerVector* vector, bool reply) {
  const bool levelZero = levelOf(s) == 0;
  if (!levelZero) alonSetNicPmEnabled(s->alon, 1);
  PowerVector copy = *vector;
  HostCommand command{HOST_CMD_POWER_VECTOR, 0, &copy, levelZero ? static_cast<PVOID>(s) : nullptr, flow};
  const NDIS_STATUS status = mmacAlSendCommandEx(s->head.fp, &command, nullptr, reply ? s : nullptr,
                                                 reply ? prvMpmSetPowerMgmtStateCB : nullptr);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Uses the level 5 entry whatever the effective level is, and sets all five intervals to one DTIM
// period.
NDIS_STATUS prvMpmSendWowVector(MpmService* s, FlowContext* flow) {
  PowerVector v = s->table[rowOf(s)][5].vector;
  v.flags |= kPowerFlagSaving;
  v.mode |= kPowerModeWow;
  bool haveEntry = false;
  ULONG d = prvMpmReadDtim(s, &haveEntry);
  if (d == 0) d = 1;
  for (ULONG& interval : v.sleepIntervals) interval = d;
  ULONG period = mibOrdTblGet(s->head.ordTable, MIB_KEEP_ALIVE_PERIOD);
  // Unlike the normal path, the registry is read without looking at the APSD ordinal, and the
  // period is raised to at least 1, so the keep-alive count is never 0.
  if (period == 0) {
    period = mibRegTblGet(s->head.regIntTable, kMpmRegKeepAlivePeriod);
    if (period < 1) period = 1;
  }
  s->keepAlivePeriod = period;
  v.keepAlive = beaconsPerSecond(s) * period;
  HostCommand command{HOST_CMD_POWER_VECTOR, 0, &v, nullptr, flow};
  if (mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Sends without a callback, so the NIC's power management state is not changed by this path.
NDIS_STATUS prvMpmSendLevelZero(MpmService* s, FlowContext* flow) {
  PowerVector v = s->table[rowOf(s)][0].vector;
  HostCommand command{HOST_CMD_POWER_VECTOR, 0, &v, nullptr, flow};
  if (mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}
