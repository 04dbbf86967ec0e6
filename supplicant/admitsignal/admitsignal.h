// admitsignal: tells a component that may run under another account that a
// network-access event happened, by setting the global manual-reset event
// "Global\KVT-AEIEvent-NAC-Notify".
#pragma once

#include <cstdint>

#if defined(__i386__)
#define AEI_CDECL __attribute__((cdecl))
#else
#define AEI_CDECL
#endif

/**
 * AEIEvent - signals a network-access event.
 * @flags: only bits 4-7 are looked at; at least one must be set
 * @command: 1 (signal); no other command exists
 *
 * Caller cleans the stack (cdecl). Any thread; serialised inside. The event's handle is
 * kept for the rest of the process's life and reused by later calls.
 * Returns 0 when the event was set, 0x80000000 when the socket library failed to start
 * or @command is not 1, 0x80000001 when @flags carry no event bit or the event could not
 * be created, opened or set.
 */
extern "C" __attribute__((visibility("default"))) uint32_t AEI_CDECL AEIEvent(uint32_t flags, int32_t command);
