// The card set-up from the hardware layer: kept apart so that the translation code
// links without the rest of the hardware layer.
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/mhiff_card.h"

NDIS_STATUS mhiffInitializeCardSpecifics(Mib* mib, Alon* alon) {
  AlonMib hardware;
  if (alon == nullptr || alonGetMib(alon, &hardware) != STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // The first word of the hardware information is the revision code.
  return mhiffInitializeCardSpecificsForRevision(mib, hardware.hardwareFlags);
}
