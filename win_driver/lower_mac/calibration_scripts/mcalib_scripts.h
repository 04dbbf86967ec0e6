// The radio calibration scripts of the Calvex generation and of the Calvex C adapter's
// Ostrel radio (framework type 4: filter, DC, LO leakage, TX IQ, RX IQ), as step functions
// of the calibration engine, and the Brisel calibrations (framework type 0), as host-side
// operations re-entered once per answered command. The calibration service installs them
// into its slots through mcalibScriptFor and mcalibHostSideFor.
#pragma once

#include "win_driver/lower_mac/calibration/mcalib_internal.h"

// The steps a framework type runs in one slot and where that slot's private area keeps the
// result block that the calibration-data query returns (length 0: no block).
struct CalibScriptSteps {
  CalibStepFn calibrate;
  CalibStepFn results;
  ULONG resultOffset;
  ULONG resultLength;
};

// mcalibScriptFor - the script of (framework type, slot number)
// Any IRQL; takes no lock. Returns a static record, or null when the slot has no script
// for that framework type.
const CalibScriptSteps* mcalibScriptFor(ULONG framework, ULONG slot);

// Calibrate and results steps (CalibStepFn: 1 finished, 3 an engine command is ready).
// Each runs inside the calibration service's engine at the level the engine gives it,
// with the slot record of its own slot; they take no lock and allocate nothing.
ULONG calibCvxFilterCalib(CalibSlot* slot);
ULONG calibCvxFilterSendResults(CalibSlot* slot);
ULONG calibCvxLoCalib(CalibSlot* slot);
ULONG calibCvxLoSendResults(CalibSlot* slot);
ULONG calibCvxTxIqCalib(CalibSlot* slot);
ULONG calibCvxTxIqSendResults(CalibSlot* slot);
ULONG calibCvxRxIqCalib(CalibSlot* slot);
ULONG calibOztRxIqCalib(CalibSlot* slot);
ULONG calibOztFilterCalib(CalibSlot* slot);
ULONG calibOztDcCalib(CalibSlot* slot);
ULONG calibOztDcSendResults(CalibSlot* slot);
ULONG calibOztLoCalib(CalibSlot* slot);
ULONG calibOztLoSendResults(CalibSlot* slot);
ULONG calibOztTxIqCalib(CalibSlot* slot);
ULONG calibOztTxIqSendResults(CalibSlot* slot);

// A host-side calibration of one slot: its calibrate operation, the operation that sets
// its defaults when the slot is created (none: null) and its resume steps by kind 0-3.
struct CalibHostSide {
  CalibRunFn run;
  CalibInitFn init;
  ULONG resumeSteps[4];
};

// mcalibHostSideFor - the host-side calibration of (framework type, slot number)
// Any IRQL; takes no lock. Returns a static record, or null when there is none.
const CalibHostSide* mcalibHostSideFor(ULONG framework, ULONG slot);

// The Brisel calibrate operations (slots 0 filter, 2 DC, 4 TX IQ, 5 RX IQ).
// Called by the calibration service in a lower-MAC flow at up to DISPATCH_LEVEL, with no
// lock held, once to start and again on every answer to a command they sent with the
// slot's completion; the slot's step counter selects the work. They allocate nothing but
// command payloads in `flow`'s arena. TX IQ alone takes the MIB table lock, at step 0 of a
// run activated by request, to copy the channel of the RXON last sent, and drops it before
// it tunes. Return 0 finished (the step counter back at 0), 1 waiting, 2 failed (also
// without a slot or flow).
ULONG mcalibFilterCalibrate(CalibSlot* slot, FlowContext* flow);
ULONG mcalibDcCalibrate(CalibSlot* slot, FlowContext* flow);
ULONG mcalibTxIqCalibrate(CalibSlot* slot, FlowContext* flow);
ULONG mcalibRxIqCalibrate(CalibSlot* slot, FlowContext* flow);

// The Brisel defaults: each writes its calibration's default ordinals unconditionally.
// Any IRQL the MIB allows; no lock. 0, or STATUS_UNSUCCESSFUL without a slot.
NDIS_STATUS mcalibFilterSetOrdinals(CalibSlot* slot);
NDIS_STATUS mcalibDcSetOrdinals(CalibSlot* slot);
NDIS_STATUS mcalibTxIqSetOrdinals(CalibSlot* slot);

// Lower-MAC ordinal of the Tolvar voltage calibration's result (signed 32-bit), read by
// the transmit-power calibration.
constexpr ULONG MIB_VOLTAGE_CALIB_RESULT = 1408;

// mcalibTlzHostSideFor - the Tolvar host-side calibration of a slot number
// Any IRQL; takes no lock. Returns a static record, or null when the slot has none.
const CalibHostSide* mcalibTlzHostSideFor(ULONG slot);

// The Tolvar calibrate operations (slots 5 RX IQ, 6 voltage), called as the Brisel ones
// are: in a lower-MAC flow at up to DISPATCH_LEVEL with no lock held, once to start and
// again on every answer to a command sent with the slot's completion. They allocate
// nothing but command payloads in `flow`'s arena. Return 0 finished, 1 waiting, 2 failed
// (also without a slot or flow). RX IQ ends with its step counter at 0; voltage keeps 9,
// so that a later pass finishes at once and MIB_VOLTAGE_CALIB_RESULT keeps its first value.
ULONG mcalibTLZRxIqCalibrate(CalibSlot* slot, FlowContext* flow);
// Filter (slot 0): the setting of radio registers 0x77 and 0x79, kept in ordinal 1456;
// ends with its step counter at 0, and fails after more than 1000 steps in one run.
ULONG mcalibTlzFilterCalibrate(CalibSlot* slot, FlowContext* flow);
// Filter defaults: setting 7 and the search's start values. Any IRQL the MIB allows; no
// lock. 0, or STATUS_UNSUCCESSFUL without a slot.
NDIS_STATUS mcalibTlzFilterSetOrdinals(CalibSlot* slot);
// DC (slot 2): five channels and three chains, the tables in variable-length ordinals
// 34-38, sent as calibration type 0; a full run ends with the counter at 14. It takes the
// MIB table lock for each table it reads or writes, and drops it before sending.
ULONG mcalibTlzDcCalibrate(CalibSlot* slot, FlowContext* flow);
// DC defaults: the five tables with their rows' flags and the run's counters. Any IRQL the
// MIB allows; takes the MIB table lock per table. 0, 2 when a table could not be stored,
// STATUS_UNSUCCESSFUL without a slot.
NDIS_STATUS mcalibTlzDcSetOrdinals(CalibSlot* slot);
// TX IQ with LO leakage (slot 4): five groups and two chains, the tables in variable-length
// ordinals 39 and 46, sent as calibration types 1 and 3; ends with the counter at 0. It
// takes the MIB table lock for each table access and drops it before sending.
ULONG mcalibTLZTxIqCalibrate(CalibSlot* slot, FlowContext* flow);
// TX attenuation (slot 12): the attenuation index per channel and chain, kept in
// variable-length ordinal 40 for the transmit-power calibration; nothing is sent. Takes
// the MIB table lock for each table access.
ULONG mcalibTlzTxAttenCalibrate(CalibSlot* slot, FlowContext* flow);
// Crosstalk (slot 8): two compensation values per test point and chain, kept in
// variable-length ordinal 33; no result command. Runs in full on every pass. Takes the MIB
// table lock for each table access.
ULONG mcalibXTalkElimination(CalibSlot* slot, FlowContext* flow);
// Voltage (slot 9): measures once, writes the first result to the voltage ordinal, restores
// the saved registers; once done it stays at step 9, so later passes keep that result.
ULONG mcalibTlzVoltageCalibrate(CalibSlot* slot, FlowContext* flow);
