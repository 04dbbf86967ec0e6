// KvapiL5 internals shared by its files and its tests.
#pragma once

#include <cstdint>

#include "wimax/ctlrelay/kvapi_l5.h"

// Loads the channel-relay library once for all slots (counted), resolves its two
// run-time entries and checks its version. Takes the wrapper lock.
bool WRAPPER_COMMON_LoadChanRelay();
// Drops one load; the last frees the library and forgets its entries and table.
void WRAPPER_COMMON_UnloadChanRelay();
// Closes the slot's L5 connection (disconnecting set first, so the close raises nothing).
void Kvapi_DisconnectL5(int32_t slot);

// The request bytes of `task` (MocL4Header, MocHeader, payload) into `out`: 12 +
// `mocLength` bytes. 0 when the task's payload length is above 8,192, `mocLength` is not
// that length + 16, or `out` is short.
uint32_t prvKvapiBuildRequest(const MocTask& task, uint32_t mocLength, uint8_t socketId, uint8_t* out,
                              uint32_t outSize);
// A response indication of `length` bytes into `task`: false when it is shorter than the
// two headers or its payload length exceeds 8,192 or the bytes after them.
bool prvKvapiParseResponse(const uint8_t* message, uint32_t length, uint16_t* socketId, MocTask* task);

// For tests: the slot table, the load count and the held dispatcher table.
KvapiSlot* prvKvapiSlots();
uint32_t prvKvapiLoadCount();
const void* prvKvapiDispatcher();
// For tests: a taken slot's socket id and disconnecting flag, as this side sets them.
void prvKvapiSetSocketId(int32_t slot, uint8_t socketId);
void prvKvapiSetDisconnecting(int32_t slot, int32_t disconnecting);
// For tests: puts `table` (a dispatcher table of the library's shape) in place of the
// held one and returns the one held.
void* prvKvapiSwapDispatcher(void* table);
