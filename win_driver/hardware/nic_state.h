// The NIC bring-up state machine: the interface the hardware layer's base uses. The
// states are built with the bring-up; until then standby and active are placeholders
// that refuse every event.
#pragma once

#include "win_driver/hardware/hw_common.h"

NTSTATUS nicStateStdby(Alon* alon, ULONG event);
NTSTATUS nicStateActive(Alon* alon, ULONG event);
// Under the NIC-state lock, the event to the current handler; a refusal gives 0x00010003.
NTSTATUS nicHandleEvent(Alon* alon, ULONG event);
// packet: the alive notification from its 4-byte header. Runs without the NIC-state lock.
NTSTATUS nicHandleAliveResponse(Alon* alon, UCHAR* packet);
