// The SV filter of the upper transmit service in the NDIS 6 build: the frames it reads are
// 802.11 frames in NET_BUFFER_LISTs, whose EAPOL EtherType sits in the LLC/SNAP header behind
// the 802.11 header.
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/htx_internal.h"

namespace {

bool isEapol(NET_BUFFER_LIST* nbl) {
  MDL* mdl = nullptr;
  UCHAR* data = nullptr;
  ULONG usable = 0, length = 0;
  mpdlGetFirstBufferFromNetBufferSafe(nbl, &mdl, &data, &usable, &length);
  if (!data || usable < kDot11HeaderBytes || length < kDot11HeaderBytes) return false;
  const ULONG header = utilDot11HeaderLength(data, usable);
  // The SNAP header's EtherType sits at header + 6: the first buffer must hold all 8 bytes.
  if (header + 8 > usable || header + 8 > length) return false;
  return data[header + 6] == 0x88 && data[header + 7] == 0x8E;
}

}  // namespace

BOOLEAN prvhTxSvFilter(const SendNblList* lists) {
  ULONG n = 0;
  for (NET_BUFFER_LIST* nbl = lists->first; nbl && n < lists->listCount; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl), n++) {
    if (!isEapol(nbl)) {
      BREADCRUMB();
      return TRUE;
    }
  }
  return FALSE;
}
