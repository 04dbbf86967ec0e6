// Frame-fill handlers that several upper services subscribe for their own events.
#pragma once

#include "win_driver/framework/flow.h"

// hUtilHandleEvRestoreFrameBuffer - a fill event's handler (data: the frame under
// construction, a MgmtFrameDescriptor): puts the saved frame contents (the request's data
// and length) back as the frame's body, its length the saved length, the write position
// just behind it. The flow's thread, no lock. 0; 0xE0020001 for a missing argument or a
// saved length that the body buffer cannot hold (the frame is left as it was).
NDIS_STATUS hUtilHandleEvRestoreFrameBuffer(MacService* service, FlowContext* flow, MacEvent* event);
