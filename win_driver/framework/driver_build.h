// Which driver build this translation unit belongs to: the one place that selects it.
// WLAN_NDIS6 builds wlanmp6 over NET_BUFFER_LISTs; WLAN_NDIS51 is kept for wlanmp5 over
// NDIS_PACKETs, which has no packet view yet. With neither defined, the build is NDIS 6.
// Headers with a build-specific part include it as `*_ndis6.h` under `#if WLAN_NDIS6`.
#pragma once

#if !defined(WLAN_NDIS6) && !defined(WLAN_NDIS51)
#define WLAN_NDIS6 1
#endif

#if defined(WLAN_NDIS6) && defined(WLAN_NDIS51)
#error "define one driver build: WLAN_NDIS6 or WLAN_NDIS51"
#elif defined(WLAN_NDIS51)
#error "the NDIS 5.1 build (NDIS_PACKET) has no packet view yet"
#elif !defined(WLAN_NDIS6)
#error "unknown driver build"
#endif
