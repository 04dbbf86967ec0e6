// The security part of the lower station records.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/security/msec.h"

void mSecFldConstructor(void* field, void*) {
  if (!field) {
    BREADCRUMB();
    return;
  }
  RtlZeroMemory(field, sizeof(StationSecurity));
}
