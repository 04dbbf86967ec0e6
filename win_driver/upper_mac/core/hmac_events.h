// Event ids of the upper flow processor "hmacFP" (valid ids 4 .. kHmacEventIdCount - 1;
// 1-3 carry no event). Only the ids this tree raises or subscribes are named yet; the
// services that own the others name theirs when they are built.
#pragma once

#include "platform/ndis/ndis.h"

constexpr ULONG kHmacEventIdCount = 533;

constexpr ULONG HMAC_EV_INIT = 4;
constexpr ULONG HMAC_EV_SETUP_COMPLETE = 10;
constexpr ULONG HMAC_EV_SUSPEND_LINK = 13;
constexpr ULONG HMAC_EV_RESET_INIT = 14;
constexpr ULONG HMAC_EV_RESET_COMPLETE = 15;
constexpr ULONG HMAC_EV_HALT = 18;
constexpr ULONG HMAC_EV_CLEANUP = 19;
constexpr ULONG HMAC_EV_CLEAR_MEDIUM_HALT = 20;
constexpr ULONG HMAC_EV_INDICATE_DISCONNECT = 213;
constexpr ULONG HMAC_EV_TX_COMPLETE = 224;
constexpr ULONG HMAC_EV_RX_RETURN_PACKET = 239;
constexpr ULONG HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED = 426;
// Chosen here (free values at the top of the range).
constexpr ULONG HMAC_EV_CHECK_FOR_HANG = 520;
constexpr ULONG HMAC_EV_CHECK_STATUS = 521;
constexpr ULONG HMAC_EV_RESTART = 522;
constexpr ULONG HMAC_EV_TX_PACKET_ARRAY = 523;
constexpr ULONG HMAC_EV_RX_FRAME_ARRAY = 524;
static_assert(HMAC_EV_RX_FRAME_ARRAY < kHmacEventIdCount);
