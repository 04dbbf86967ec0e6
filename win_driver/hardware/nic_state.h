// The NIC bring-up state machine: standby, instruction load, data load, start, active and
// error; the current state is the Alon's NIC state handler. Events come from
// alonNicConfig, alonShutdown, the interrupt DPC and the alive notification.
#pragma once

#include "win_driver/hardware/hw_common.h"

// Request flags of the NIC configuration word (low 16 bits; the image index is in the
// high 16 bits).
constexpr ULONG kNicCfgInterruptLoad = 0x0001;
constexpr ULONG kNicCfgInterruptAlive = 0x0002;
constexpr ULONG kNicCfgReadEeprom = 0x0004;
constexpr ULONG kNicCfgStopDma = 0x0008;
constexpr ULONG kNicCfgResetBeforeSuspend = 0x0080;
constexpr ULONG kNicCfgAuxPowerReload = 0x0100;
constexpr ULONG kNicCfgMainPowerReload = 0x0200;

// The state handlers: each takes one NIC event, may move the Alon to another state and
// spins on the device (polled copies and the alive poll up to 10 ms each). Called with
// the NIC-state lock held, at DISPATCH_LEVEL. 0, 0x00010003 for an event the state
// refuses, or the failing step's status.
NTSTATUS nicStateStdby(Alon* alon, ULONG event);
NTSTATUS nicStateInstLoad(Alon* alon, ULONG event);
NTSTATUS nicStateDataLoad(Alon* alon, ULONG event);
NTSTATUS nicStateStart(Alon* alon, ULONG event);
NTSTATUS nicStateActive(Alon* alon, ULONG event);
NTSTATUS nicStateError(Alon* alon, ULONG event);
// Under the NIC-state lock, the event to the current handler; a refusal gives 0x00010003.
NTSTATUS nicHandleEvent(Alon* alon, ULONG event);
// Handles the microcode's alive notification: a good status updates the log addresses,
// resets the transmit queues and moves the NIC state on; a bad or short one is a
// microcode error. `packet` holds `length` bytes from its 4-byte header on. Receive
// dispatch, up to dispatch level; runs without taking the NIC-state lock. Returns 0,
// 0xE0020001 for a missing argument, or NDIS_STATUS_NOT_ACCEPTED.
NTSTATUS nicHandleAliveResponse(Alon* alon, const UCHAR* packet, ULONG length);
