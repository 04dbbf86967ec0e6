#pragma once

#include <cstdint>

inline constexpr uint32_t kAeiSet = 0;
inline constexpr uint32_t kAeiBadCommand = 0x80000000u;
inline constexpr uint32_t kAeiNoEvent = 0x80000001u;
inline constexpr uint32_t kAeiEventBits = 0xF0u;
inline constexpr char kAeiEventName[] = "Global\\KVT-AEIEvent-NAC-Notify";
// SYSTEM and the administrators full control; everyone else SYNCHRONIZE | EVENT_MODIFY_STATE.
inline constexpr char kAeiEventSddl[] = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;WD)";

// Closes the kept event handle (tests only: the library keeps it for the process's life).
void prvAeiCloseEvent();
