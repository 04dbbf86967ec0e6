// Internals of the Tolvar host-side calibrations: the measurement engine's words, the two
// result layouts, the magnitude, the slot-area layouts and the command helpers they share.
// Each operation is re-entered once per answered command; the slot's step counter selects
// its work, and every value it keeps between calls lives in the slot's private area or in
// an ordinal.
#pragma once

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_brl_internal.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts.h"

namespace tlzcal {

using brlcal::r128;

constexpr UCHAR kSpace0 = 0, kSpace2 = 2, kSpace4 = 4;
constexpr ULONG kResultHeader = 4;  // {type; 0; 0; 0}
constexpr UCHAR kResultTypeDc = 0, kResultTypeLo = 1, kResultTypeTxIq = 3, kResultTypeRxIq = 4;

// Measurement engine of the firmware.
constexpr USHORT kFwStart = 0xD200;
constexpr USHORT kFwIntegration = 0x9019;
constexpr USHORT kFwLayoutA[3] = {0x9001, 0x9002, 0x9003};
constexpr USHORT kFwLayoutB[3] = {0x9004, 0x9005, 0x9006};

// The low 24 bits as a two's-complement value.
inline LONG prvTlzSign24(ULONG v) {
  v &= 0xFFFFFF;
  return (v & 0x800000) ? static_cast<LONG>(v) - 0x1000000 : static_cast<LONG>(v);
}
// {X, Y} of result words w0-w2 read from 0x9001-0x9003; `sign` false keeps them
// non-negative 24-bit values (crosstalk).
inline void prvTlzLayoutA(ULONG w0, ULONG w1, ULONG w2, LONG* x, LONG* y, bool sign = true) {
  const ULONG rx = ((w0 & 0xFFFF) + (w2 & 0xFF) * 65536) & 0xFFFFFF;
  const ULONG ry = ((w1 & 0xFFFF) + ((w2 >> 8) & 0xFF) * 65536) & 0xFFFFFF;
  *x = sign ? prvTlzSign24(rx) : static_cast<LONG>(rx);
  *y = sign ? prvTlzSign24(ry) : static_cast<LONG>(ry);
}
// {X, Y} of result words w0-w2 read from 0x9004-0x9006.
inline void prvTlzLayoutB(ULONG w0, ULONG w1, ULONG w2, LONG* x, LONG* y) {
  *x = prvTlzSign24((w0 & 0xFFFF) + (w1 & 0xFF) * 65536);
  *y = prvTlzSign24(((w1 & 0xFFFF) >> 8) + (w2 & 0xFFFF) * 256);
}
// The rounded root of X² + Y²: the integer root g, plus (d - g²) / 2g.
ULONG tlzMagnitude(LONG x, LONG y);

// ---- RX IQ (slot 5) --------------------------------------------------------------------
constexpr ULONG kEepRxIqVersion = 0x16C;
constexpr ULONG kEepRxIqRecords = 0x170;  // version 5 and above: 4 records of 24 bytes
constexpr ULONG kEepRxIqEntries = 0x174;  // versions 1-4: 4 entries of 3 pairs of i16
constexpr ULONG kRxIqRecordBytes = 24, kRxIqRecords = 4;
constexpr ULONG kRxIqEntryBytes = 12;
constexpr ULONG kRxIqGroups = 5, kRxIqModes = 12;
constexpr ULONG kRxIqResultBytes = kResultHeader + kRxIqGroups * kRxIqModes * 4;  // 244
// One mode's correction pair.
struct RxIqPair {
  SHORT first;
  SHORT second;
};
// The per-mode table the firmware takes, group-major.
struct RxIqModeTable {
  RxIqPair mode[kRxIqGroups][kRxIqModes];
};
static_assert(sizeof(RxIqModeTable) == 240);
// Group `group` of `table` from record `record` of the `length` bytes at `records` (the
// newer layout) or from entry `record` (the older one). 0, or STATUS_UNSUCCESSFUL without
// a table, records, or room for the record.
NTSTATUS prvmMap12ModesTo3Modes(RxIqModeTable* table, const UCHAR* records, ULONG length, ULONG record, ULONG group);
NTSTATUS prvmMap12ModesTo3ModesOLDEEPROM(RxIqModeTable* table, const UCHAR* entries, ULONG length, ULONG entry,
                                         ULONG group);
// Fills bytes 4-243 of the 244-byte `payload` from `table`, little-endian.
void prvTlzRxIqPayload(const RxIqModeTable* table, UCHAR* payload, ULONG length);

// ---- Voltage (slot 6) ------------------------------------------------------------------
constexpr ULONG kVoltRadioCount = 6, kVoltWordCount = 5;
constexpr UCHAR kVoltRadio[kVoltRadioCount] = {0x06, 0x01, 0x9F, 0x0A, 0x07, 0x9E};
constexpr UCHAR kVoltRadioSet[kVoltRadioCount] = {0x40, 0x20, 0x42, 0x00, 0x01, 0x10};
constexpr USHORT kVoltWords[kVoltWordCount] = {0xD217, 0xD202, 0x9019, 0xD24C, 0x4304};
constexpr USHORT kVoltWordsSet[kVoltWordCount] = {1, 0xFF, 8000, 2, 0x3FF};
constexpr LONG kVoltScale = 16000;
struct TlzVoltagePrivate {
  UCHAR voltSavedRadio[kVoltRadioCount];
  USHORT voltSavedWords[kVoltWordCount];
  USHORT voltSavedSpace2;
};
// The voltage value of the 0x9005 and 0x9006 words: layout B's Y / 16000, toward zero.
LONG prvTlzVoltage(ULONG word9005, ULONG word9006);

// ---- Filter (slot 0) --------------------------------------------------------------------
constexpr ULONG MIB_TLZ_FILTER_CODE = 1456;
constexpr ULONG kFltDefaultCode = 7, kFltDefaultLevel = 3920, kFltTopSetting = 15;
constexpr ULONG kFltGuardLimit = 1000;
constexpr ULONG kFltRadioCount = 6, kFltWordCount = 8;
constexpr UCHAR kFltRadio[kFltRadioCount] = {0x06, 0x08, 0x09, 0x0A, 0x7F, 0x7E};
constexpr USHORT kFltWords[kFltWordCount] = {0xD20A, 0xD217, 0xD218, 0xD23C, 0xD23D, 0xD24D, 0xD24E, 0xD24F};
struct TlzFilterPrivate {
  UCHAR fltSavedRadio[kFltRadioCount];
  USHORT fltSavedWords[kFltWordCount];
  USHORT fltSavedSpace2;
  USHORT fltMeasureStep;
  LONG fltLevel;
  LONG fltTarget;
  UCHAR fltHigh;
  UCHAR fltLow;
  LONG fltLevelHigh;
  LONG fltLevelLow;
  ULONG fltGuard;
};
// One filter measurement with setting `setting`, by fltMeasureStep: 1 waiting, 0 with the
// level in fltLevel, 2 failed.
ULONG mcalibTlzFilterMeasure(CalibSlot* slot, FlowContext* flow, ULONG setting, BOOLEAN search);
// The level of a filter measurement: ((X + Y) × 256) / 8000, toward zero.
LONG prvTlzFilterLevel(LONG x, LONG y);
// The search target of reference level `level`: r128((level × 100 × 128) / 392).
LONG prvTlzFilterTarget(LONG level);

// ---- DC (slot 2) --------------------------------------------------------------------------
constexpr ULONG MIB_VL_TLZ_DC_TABLE = 34;  // 34-38: one table per calibration channel
constexpr ULONG kDcChannels = 5, kDcChains = 3, kDcRows = 7;
constexpr ULONG kDcSavedWordCount = 13, kDcSavedRadioCount = 16;
constexpr ULONG kDcResultBytes = 484;
constexpr ULONG kDbgFlagsNoDcResult = 0x100000;
#pragma pack(push, 1)
struct TlzDcEntry {
  UCHAR inUse;
  UCHAR reserved;
  SHORT residualI;
  SHORT residualQ;
  UCHAR dacI;
  UCHAR dacQ;
  UCHAR dacI2;
  UCHAR dacQ2;
};
struct TlzDcTable {
  TlzDcEntry entry[kDcRows][kDcChains];
};
#pragma pack(pop)
static_assert(sizeof(TlzDcEntry) == 10 && sizeof(TlzDcTable) == 210);
struct TlzDcPrivate {
  USHORT dcSavedWords[kDcSavedWordCount];
  USHORT dcSavedSpace2;
  UCHAR dcSavedRadio[kDcSavedRadioCount];
  ULONG dcChannelIndex;
  ULONG dcRow;
  ULONG dcChain;
  ULONG dcMeasureStep;
  LONG dcResults[12];
};
// From the four measured points per chain (dcResults 0-7) computes each chain's DAC value
// (results 8-9; 128 when the points are degenerate) and residual (10-11); sends nothing.
NTSTATUS performABCcalculation(CalibSlot* slot);
// The defaults of the five tables: zero but for the rows' inUse flags.
NDIS_STATUS mcalibTlzDcSetDefaultTables(CalibSlot* slot);
// Fills one default table: all zero, each row's inUse flag per chain set as the row uses it.
void prvTlzDcDefaultTable(TlzDcTable* table);
// Bytes 4-483 of the 484-byte payload from the five tables.
void prvTlzDcPayload(const TlzDcTable* tables, UCHAR* payload, ULONG length);
// Reads the five tables (MIB table lock taken per read) and sends the 484-byte DC result
// with host command 176; fails, sending nothing, if a table cannot be read.
NDIS_STATUS mcalibTlzDcSendDcCalibHc(CalibSlot* slot, FlowContext* flow);

// ---- TX IQ and LO leakage (slot 4) --------------------------------------------------------
constexpr ULONG MIB_TLZ_LO_PASS = 1458;
constexpr ULONG MIB_TLZ_LO_MEAS_X_PP = 1459, MIB_TLZ_LO_MEAS_X_PM = 1460, MIB_TLZ_LO_MEAS_X_MM = 1461;
constexpr ULONG MIB_TLZ_LO_MEAS_Y_PP = 1462, MIB_TLZ_LO_MEAS_Y_PM = 1463, MIB_TLZ_LO_MEAS_Y_MM = 1464;
constexpr ULONG MIB_TLZ_LO_C0 = 1465, MIB_TLZ_LO_D0 = 1468;  // then passes 1 and 2
constexpr ULONG MIB_VL_TLZ_TXIQ_TABLE = 39, MIB_VL_TLZ_LO_TABLE = 46;
constexpr ULONG kTxIqGroups = 5, kTxIqChains = 2;
constexpr ULONG kTxIqTableBytes = 40, kLoTableBytes = 80;
constexpr ULONG kTxIqResultBytes = kResultHeader + kTxIqTableBytes, kLoResultBytes = kResultHeader + kLoTableBytes;
constexpr ULONG kTxIqSavedWordCount = 13, kTxIqSavedRadioCount = 10;
constexpr LONG kTxIqStep = 20, kTxIqPStart = 255;
struct TlzTxIqPrivate {
  USHORT txIqSavedWords[kTxIqSavedWordCount];
  USHORT txIqSavedSpace2[3];
  UCHAR txIqSavedRadio[kTxIqSavedRadioCount];
  ULONG txIqChain;
  ULONG txIqGroup;
  LONG txIqA;
  LONG txIqP;
  ULONG txIqMagnitudes[4];
  UCHAR txIqMagnitudeFailed;  // bit n: magnitude n + 1 came from a failed answer
};
// The secant step: the old value less r128(20 × N × 128 / D); *value unchanged (FALSE)
// when D is 0.
BOOLEAN prvTlzSecant(const ULONG magnitudes[4], LONG* value);
// C and D of one LO pass from the X values a, b, c and Y values d, e, f; FALSE when a
// denominator is 0.
BOOLEAN prvTlzLoCd(LONG a, LONG b, LONG c, LONG d, LONG e, LONG f, LONG* cOut, LONG* dOut);
// Slope 31 × |v1 − v0| / |v2 − v1| to the nearest integer (0 when v2 = v1).
ULONG prvTlzLoSlope(LONG v0, LONG v1, LONG v2);
// The 8 bytes of one chain's LO result in `group16` (chain 0 at 0, chain 1 at 8).
void prvTlzLoStore(UCHAR* group16, ULONG chain, const LONG c[3], const LONG d[3]);

// ---- TX attenuation (slot 12) -------------------------------------------------------------
constexpr ULONG MIB_VL_TLZ_TXATTEN_TABLE = 40;  // 10 signed 32-bit indexes, channel × 2 + chain
constexpr ULONG kAttenChannels = 5, kAttenChains = 2, kAttenTableBytes = 40;
constexpr ULONG kAttenSavedWordCount = 13, kAttenSavedRadioCount = 10;
constexpr ULONG kAttenIterations = 4;
struct TxAttenState {
  ULONG attenChannelIndex;
  ULONG attenChain;
  ULONG attenIteration;
  ULONG attenReference;
  LONG attenIndex[kAttenChains];
  UCHAR attenReferenceFailed;
  UCHAR attenMeasureFailed;
};
struct TlzTxAttenPrivate {
  USHORT txAttenSavedWords[kAttenSavedWordCount];
  USHORT txAttenSavedSpace2;
  UCHAR txAttenSavedRadio[kAttenSavedRadioCount];
  TxAttenState state;
};
// The DSP value of attenuation index `index` (entry index + 8, clamped to 0-16).
ULONG prvmGetDspattenfromIndex(LONG index);
// Quarter-decibel steps of magnitude m against reference r, signed (+: m above r).
LONG prvTlzAttenSteps(ULONG m, ULONG r);

// ---- Crosstalk (slot 8) ------------------------------------------------------------------
constexpr ULONG MIB_TLZ_XTALK_CHAIN = 1191, MIB_TLZ_XTALK_POINT = 1192;
constexpr ULONG MIB_TLZ_XTALK_I_PP = 1193, MIB_TLZ_XTALK_I_PM = 1194;
constexpr ULONG MIB_TLZ_XTALK_Q_PP = 1196, MIB_TLZ_XTALK_Q_PM = 1197;
constexpr ULONG MIB_TLZ_XTALK_FIRST_I = 1199, MIB_TLZ_XTALK_FIRST_Q = 1200;
constexpr ULONG MIB_VL_TLZ_XTALK_TABLE = 33;  // (point × 2 + chain) × 8: V1, V2
constexpr ULONG kXtalkPoints = 5, kXtalkChains = 2, kXtalkTableBytes = kXtalkPoints * kXtalkChains * 8;
constexpr ULONG kXtalkSavedWordCount = 8, kXtalkSavedRadioCount = 6;
struct TlzXtalkPrivate {
  USHORT xtalkSavedWords[kXtalkSavedWordCount];
  UCHAR xtalkSavedRadio[kXtalkSavedRadioCount];
  UCHAR xtalkFirstFailed;  // the first pass of the point had a zero denominator
};
// The intermediate pair of measurements (a, d), (b, e), (c, f); FALSE when den is 0.
BOOLEAN prvmCalibXtlkCalcIntermediate(LONG a, LONG b, LONG c, LONG d, LONG e, LONG f, LONG* first, LONG* second);
// V1 and V2 of the changes Δ1, Δ2 of the pair.
void prvTlzXtalkCompensation(LONG delta1, LONG delta2, LONG* v1, LONG* v2);

// ---- Shared helpers ----------------------------------------------------------------------
template <typename T>
T* prvTlzPrivate(CalibSlot* slot) {
  static_assert(sizeof(T) <= kCalibSlotPrivateBytes);
  return reinterpret_cast<T*>(slot->privateArea);
}
inline MibOrdinalTable* prvTlzTable(CalibSlot* s) { return s->service ? s->service->ordTable : nullptr; }
// Sends `length` bytes of `payload` as host command `commandId` with the slot's completion;
// the payload is copied into the flow's arena.
NDIS_STATUS prvTlzSendRaw(CalibSlot* slot, FlowContext* flow, USHORT commandId, const UCHAR* payload, ULONG length);
// Sends `length` bytes of results (header included) with host command 176 and the slot's
// completion.
inline NDIS_STATUS prvTlzSendResult(CalibSlot* slot, FlowContext* flow, const UCHAR* payload, ULONG length) {
  return brlcal::prvBrlSendResult(slot, flow, payload, length);
}

}  // namespace tlzcal
