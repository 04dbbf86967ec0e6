// Internals of the Brisel host-side calibrations: their ordinals, the slot-area layouts,
// the measurement assembly and the arithmetic shared by the filter, DC, TX IQ and RX IQ
// operations. Each operation is re-entered once per answered command; the slot's step
// counter selects its work, and every value it keeps between calls is an ordinal or lives
// in the slot's private area.
#pragma once

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts.h"

namespace brlcal {

constexpr UCHAR kSpace0 = 0, kSpace1 = 1, kSpace2 = 2, kSpace4 = 4;
constexpr ULONG kUnset = 0xFFFFFFFF;
constexpr ULONG kResultHeader = 4;  // {type; 0; 0; 0}

// Firmware words of the measurement block.
constexpr USHORT kFwStart = 0xD200;
constexpr USHORT kFwIntegration = 0x9019;
constexpr USHORT kFwResultA = 0x9001, kFwResultB = 0x9002, kFwResultHigh = 0x9003;
constexpr USHORT kFwDcI = 0x9004, kFwDcMixed = 0x9005, kFwDcQ = 0x9006;

// Ordinals shared by the calibrations.
constexpr ULONG MIB_BCAL_SAVED_D217 = 1003;
constexpr ULONG MIB_BCAL_CHANNEL = 1005;
constexpr ULONG MIB_BCAL_BAND = 1006;

// ---- Filter (slot 0) -----------------------------------------------------------------
constexpr ULONG MIB_BFLT_CHANNEL = 1014;
constexpr ULONG MIB_BFLT_FW_D202 = 1016;
constexpr ULONG MIB_BFLT_FW_9019 = 1017;
constexpr ULONG MIB_BFLT_CORR_LOW_A = 1020;
constexpr ULONG MIB_BFLT_CORR_LOW_B = 1021;
constexpr ULONG MIB_BFLT_CODE = 1022;
constexpr ULONG MIB_BFLT_REF_LEVEL = 1023;
constexpr ULONG MIB_BFLT_TARGET_LEVEL = 1024;
constexpr ULONG MIB_BFLT_LEVEL = 1025;
constexpr ULONG MIB_BFLT_PREV_CODE = 1026;
constexpr ULONG MIB_BFLT_PREV_LEVEL = 1027;
constexpr ULONG MIB_BFLT_TARGET_DIVISOR = 1028;
constexpr ULONG MIB_BFLT_RADIO0_FIELD = 1029;
constexpr ULONG MIB_BFLT_RADIO3_FIELD = 1030;
constexpr ULONG MIB_BFLT_FW_D20A = 1031;
constexpr ULONG MIB_BFLT_D203_REF = 1032;
constexpr ULONG MIB_BFLT_D203_SEARCH = 1033;
constexpr ULONG MIB_BFLT_SAVED_RADIO0 = 1034;  // then radio 1, radio 3
constexpr ULONG MIB_BFLT_SAVED_S2_0 = 1037;    // then space-2 word 1
constexpr ULONG MIB_BFLT_SAVED_D217 = 1039;    // then D218, D208, D209, D20A, D23D, D23C
struct BrlFilterPrivate {
  UCHAR searchHigh;
  UCHAR searchLow;
};

// ---- DC (slot 2) ---------------------------------------------------------------------
constexpr ULONG MIB_BDC_SAVED_S2_0 = 1007;     // then space-2 words 1, 2
constexpr ULONG MIB_BDC_SAVED_RADIO0 = 1010;   // then radio 1, radio 4
constexpr ULONG MIB_BDC_FW_D202 = 1046;
constexpr ULONG MIB_BDC_MEAS_DIVISOR = 1047;
constexpr ULONG MIB_BDC_IQ_SWAP = 1048;
constexpr ULONG MIB_BDC_S2_ZERO_I = 1049, MIB_BDC_S2_ZERO_Q = 1050;
constexpr ULONG MIB_BDC_S2_STEP_I = 1051, MIB_BDC_S2_STEP_Q = 1052;
constexpr ULONG MIB_BDC_S1_ZERO_I = 1053, MIB_BDC_S1_ZERO_Q = 1054;
constexpr ULONG MIB_BDC_S1_STEP_I = 1055, MIB_BDC_S1_STEP_Q = 1056;
constexpr ULONG MIB_BDC_DIGITAL_I = 1057, MIB_BDC_DIGITAL_Q = 1058;
constexpr ULONG MIB_BDC_SAVED_DIGITAL_I = 1059, MIB_BDC_SAVED_DIGITAL_Q = 1060;
constexpr ULONG MIB_BDC_S2_STEP = 1061;
constexpr ULONG MIB_BDC_S1_STEP = 1062;
constexpr ULONG MIB_BDC_DONE_SLOPE_I = 1063, MIB_BDC_DONE_SLOPE_Q = 1064;
constexpr ULONG MIB_BDC_GAIN_INDEX = 1065;
constexpr ULONG MIB_BDC_DONE_I = 1066, MIB_BDC_DONE_Q = 1067;
constexpr ULONG MIB_BDC_MIN_SLOPE = 1068;
constexpr ULONG MIB_BDC_MEAS_9004 = 1069, MIB_BDC_MEAS_9005 = 1070, MIB_BDC_MEAS_9006 = 1071;
constexpr ULONG MIB_BDC_P1_S1_CODE_I = 1079, MIB_BDC_P1_S1_CODE_Q = 1080;
constexpr ULONG MIB_BDC_P1_S2_CODE_I = 1081, MIB_BDC_P1_S2_CODE_Q = 1082;
constexpr ULONG MIB_BDC_P0_S1_CODE_I = 1083, MIB_BDC_P0_S1_CODE_Q = 1084;
constexpr ULONG MIB_BDC_P0_S2_CODE_I = 1085, MIB_BDC_P0_S2_CODE_Q = 1086;
constexpr ULONG MIB_BDC_SAVED_CODES = 1087;  // 1087-1094: copies of 1079-1086
constexpr ULONG MIB_BDC_S1_COARSE_I = 1095, MIB_BDC_S1_COARSE_Q = 1096;
constexpr ULONG MIB_BDC_S1_FINE = 1097;
constexpr ULONG MIB_BDC_S2_COARSE_I = 1098, MIB_BDC_S2_COARSE_Q = 1099;
constexpr ULONG MIB_BDC_S2_FINE_I = 1100, MIB_BDC_S2_FINE_Q = 1101;
constexpr ULONG MIB_BDC_S2_REG_I = 1102, MIB_BDC_S2_REG_Q = 1103;
constexpr ULONG MIB_BDC_S1_REG_I = 1104, MIB_BDC_S1_REG_Q = 1105;
constexpr ULONG MIB_BDC_PATH_INDEX_A = 1106, MIB_BDC_PATH_INDEX_B = 1108;
constexpr ULONG MIB_BDC_PATH = 1110;
constexpr ULONG kDcGainEntries = 18;
constexpr ULONG kDcResultBytes = 76;
// The stage-2 terms of each channel from the iteration that accepted it ([0] I, [1] Q),
// for the live registers when I and Q are accepted in different iterations.
struct BrlDcPrivate {
  LONG acceptedCoarse[2];
  LONG acceptedFine[2];
};
// One channel's DAC estimate from the values with the DAC at zero and stepped.
struct BrlDacEstimate {
  LONG code;
  LONG coarse;
  LONG fine;
  LONG slope;
  BOOLEAN measurable;  // the step moved the output
};
BrlDacEstimate prvBdcEstimate(LONG zero, LONG stepped, ULONG stepOrdinal);
extern UCHAR dcGainList[kDcGainEntries][2];

// ---- TX IQ (slot 4) ------------------------------------------------------------------
constexpr ULONG MIB_BTXIQ_SAVED_D218 = 1004;
constexpr ULONG MIB_BTXIQ_MEAS_9001 = 1135, MIB_BTXIQ_MEAS_9002 = 1136, MIB_BTXIQ_MEAS_9003 = 1137;
constexpr ULONG MIB_BTXIQ_SAVED_D23D = 1138;  // then D23C, D208, D209, D20A
constexpr ULONG MIB_BTXIQ_SAVED_S2_0 = 1143, MIB_BTXIQ_SAVED_S2_1 = 1144;
constexpr ULONG MIB_BTXIQ_SAVED_RADIO0 = 1145, MIB_BTXIQ_SAVED_RADIO1 = 1146, MIB_BTXIQ_SAVED_RADIO3 = 1147;
constexpr ULONG MIB_BTXIQ_FW_D202 = 1148;
constexpr ULONG MIB_BTXIQ_FW_9019 = 1149;
constexpr ULONG MIB_BTXIQ_TEST_PHASE = 1150;
constexpr ULONG MIB_BTXIQ_RADIO0_FIELD_A = 1151, MIB_BTXIQ_RADIO0_FIELD_B = 1152;
constexpr ULONG MIB_BTXIQ_STEP = 1153;
constexpr ULONG MIB_BTXIQ_ITERATION = 1154, MIB_BTXIQ_ITERATIONS = 1155;
constexpr ULONG MIB_BTXIQ_GROUP = 1156;
constexpr ULONG MIB_BTXIQ_CORR_A = 1157, MIB_BTXIQ_GROUP_CORR_A = 1158;
constexpr ULONG MIB_BTXIQ_CORR_B = 1163, MIB_BTXIQ_GROUP_CORR_B = 1164;
constexpr ULONG MIB_BTXIQ_TEST_LEVEL = 1169, MIB_BTXIQ_DIFF_PLUS = 1170, MIB_BTXIQ_DIFF_MINUS = 1171;
constexpr ULONG kTxIqGroups = 5;
constexpr USHORT kFwCorrA = 0xD206, kFwCorrB = 0x903E;
constexpr ULONG kTxIqResultBytes = 24;
// The secant step δ from the two test differences (P taken as M + 1 when they are
// equal), its products in 64 bits.
LONG prvBtxiqSecant(LONG step, LONG diffPlus, LONG diffMinus);
// The level of a test from its three result words: r128 of 128 × the root of I² + Q².
LONG prvBtxiqLevel(ULONG word9001, ULONG word9002, ULONG word9003);

// ---- RX IQ (slot 5) ------------------------------------------------------------------
constexpr ULONG kRxIqMarkerAddress = 320;
constexpr ULONG kRxIqGroupAddress = 340, kRxIqGroupSpacing = 26, kRxIqGroups = 5;
constexpr ULONG MIB_BRXIQ_EEP_LOW = 1179;
constexpr ULONG MIB_BRXIQ_EEP_HIGH = 1185;
constexpr ULONG kRxIqResultBytes = 84;

// ---- Shared helpers -------------------------------------------------------------------
// x / 128 rounded half away from zero.
inline LONG64 r128(LONG64 x) { return x < 0 ? -((-x + 64) / 128) : (x + 64) / 128; }
// The low 24 bits as a two's-complement value.
inline LONG prvBrlSign24(ULONG v) {
  v &= 0xFFFFFF;
  return (v & 0x800000) ? static_cast<LONG>(v) - 0x1000000 : static_cast<LONG>(v);
}
// {A, B} of a measurement read as 0x9001, 0x9002, 0x9003 (filter and TX IQ).
inline void prvBrlPair(ULONG wordA, ULONG wordB, ULONG high, LONG* a, LONG* b) {
  *a = prvBrlSign24((wordA & 0xFFFF) | (high & 0xFF) << 16);
  *b = prvBrlSign24((wordB & 0xFFFF) | ((high >> 8) & 0xFF) << 16);
}
// {I, Q} of a DC measurement read as 0x9004, 0x9005, 0x9006.
inline void prvBrlDcPair(ULONG word9004, ULONG word9005, ULONG word9006, LONG* i, LONG* q) {
  *i = prvBrlSign24((word9004 & 0xFFFF) | (word9005 & 0xFF) << 16);
  *q = prvBrlSign24((word9006 & 0xFFFF) << 8 | ((word9005 >> 8) & 0xFF));
}

inline MibOrdinalTable* prvBrlTable(CalibSlot* s) { return s->service ? s->service->ordTable : nullptr; }
inline ULONG prvBrlGet(CalibSlot* s, ULONG ordinal) {
  ULONG v = 0;
  mibOrdTblGet(prvBrlTable(s), ordinal, &v);
  return v;
}
inline LONG prvBrlGetSigned(CalibSlot* s, ULONG ordinal) { return static_cast<LONG>(prvBrlGet(s, ordinal)); }
inline NDIS_STATUS prvBrlSet(CalibSlot* s, ULONG ordinal, ULONG value) {
  return mibOrdTblSet(prvBrlTable(s), ordinal, value);
}
// Writes the ordinal only while it holds -1, so that it keeps the first run's value.
inline NDIS_STATUS prvBrlSaveOnce(CalibSlot* s, ULONG ordinal, ULONG value) {
  ULONG current = 0;
  NDIS_STATUS status = mibOrdTblGet(prvBrlTable(s), ordinal, &current);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return current == kUnset ? mibOrdTblSet(prvBrlTable(s), ordinal, value) : NDIS_STATUS_SUCCESS;
}
// The one word or register value of the slot's last reply (16-bit words, 8-bit registers).
inline NDIS_STATUS prvBrlReplyWord(CalibSlot* s, ULONG* out) {
  ULONG v = 0;
  const NDIS_STATUS status = mcalibReadMibHcRes(s, &v, 1);
  *out = v & 0xFFFF;
  return status;
}
inline NDIS_STATUS prvBrlReplyRadio(CalibSlot* s, ULONG* out) {
  ULONG v = 0;
  const NDIS_STATUS status = mcalibReadRadioHcRes(s, &v, 1);
  *out = v & 0xFF;
  return status;
}
inline NDIS_STATUS prvBrlWrite(CalibSlot* s, USHORT address, ULONG value, UCHAR space, FlowContext* flow,
                               BOOLEAN wait = FALSE) {
  return mcalibWriteMibHc(s, address, static_cast<USHORT>(value), space, wait, flow);
}
inline NDIS_STATUS prvBrlRadio(CalibSlot* s, ULONG reg, ULONG value, FlowContext* flow, BOOLEAN wait = FALSE) {
  return mcalibWriteRadioReg(s, static_cast<UCHAR>(reg), static_cast<UCHAR>(value), wait, flow);
}
// Sends `length` bytes of calibration results (the header's type byte included) with
// host command 176 and the slot's completion; the payload is copied from the flow's arena.
NDIS_STATUS prvBrlSendResult(CalibSlot* slot, FlowContext* flow, const UCHAR* payload, ULONG length);
// Sends `length` (non-zero) bytes of `payload` as host command `commandId` with the slot's
// completion; the payload is copied into the flow's arena.
NDIS_STATUS prvBrlSendCommand(CalibSlot* slot, FlowContext* flow, USHORT commandId, const UCHAR* payload, ULONG length);

}  // namespace brlcal

// The DC calibration's helpers, in a lower-MAC flow with no lock held. Without a slot each
// logs and returns STATUS_UNSUCCESSFUL. SetDefaultVals: path 1's codes 128, digital terms
// 0. SaveResults: the first band's copies of the codes and digital terms. SendDcCalibHc:
// the 76-byte result with the slot's completion, the send's status. FillGainList fills
// entries 1-17 of dcGainList.
NDIS_STATUS mcalibDcSetDefaultVals(CalibSlot* slot);
NDIS_STATUS mcalibDcSaveResults(CalibSlot* slot);
NDIS_STATUS mcalibDcSendDcCalibHc(CalibSlot* slot, FlowContext* flow);
void mcalibDcFillGainList();
// The TX IQ calibration's helpers, in a lower-MAC flow with no lock held. RunTest runs the
// position of MIB_BTXIQ_TEST_PHASE of one test (the level into *level at position 4): 0,
// 2 for a reply that could not be read, the send's status when the position's waited
// command did not go out, STATUS_UNSUCCESSFUL for a position above 4.
// SetMibResByGroup stores the corrections of `group` and tunes to the next group's
// channel (the tune's status; 0 after the last group). SetUcodeRes fills bytes 4-23 of the
// 24-byte `payload`.
NDIS_STATUS mcalibTxIqRunTest(CalibSlot* slot, FlowContext* flow, LONG trialA, LONG trialB, ULONG kind, LONG* level);
NDIS_STATUS mcalibTxIqSetMibResByGroup(CalibSlot* slot, ULONG group, FlowContext* flow);
NDIS_STATUS mcalibTxIqSetUcodeRes(CalibSlot* slot, UCHAR* payload, ULONG length);
// The RX IQ calibration's helpers. SetEepValuesInMib: the five EEPROM group words into
// ordinals 1179-1189 (the last read's status). SetUcodeRes fills bytes 4-83 of the 84-byte
// `payload` from them. STATUS_UNSUCCESSFUL without a slot or room.
NDIS_STATUS mcalibRxIqSetEepValuesInMib(CalibSlot* slot);
NDIS_STATUS mcalibRxIqSetUcodeRes(CalibSlot* slot, UCHAR* payload, ULONG length);
