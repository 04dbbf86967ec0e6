// Station field 5: the throughput calculator's pointer and its release.
#include "win_driver/lower_mac/core/mtpt.h"

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"

// The header and ring pointers live inside the calculator block, so every window is released
// before the block itself. A missing member is logged and the loop goes on, so a partly built
// calculator still ends in success.
NDIS_STATUS mTptCalcDestruct(PeerTptCalculator* calculator) {
  if (!calculator) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  for (SlidingWindow& w : calculator->windows) {
    if (w.header)
      OsFreeMemory(w.header);
    else
      BREADCRUMB();
    if (w.ring)
      OsFreeMemory(w.ring);
    else
      BREADCRUMB();
  }
  OsFreeMemory(calculator);
  return NDIS_STATUS_SUCCESS;
}

void mTptFldConstructor(void* field, void*) {
  if (!field) {
    BREADCRUMB();
    return;
  }
  *static_cast<PeerTptCalculator**>(field) = nullptr;
}

void mTptFldDestructor(void* field, void*) {
  if (!field) {
    BREADCRUMB();
    return;
  }
  auto** slot = static_cast<PeerTptCalculator**>(field);
  // An empty slot skips the call, so a station without a calculator leaves no breadcrumb.
  if (*slot && mTptCalcDestruct(*slot) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  *slot = nullptr;
}
