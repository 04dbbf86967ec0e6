// The frame-fill handlers shared by upper services.
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/upper_mac/core/hutil.h"

// Checks the descriptor fully before the first write, then copies the request's saved bytes into
// the frame body and sets length and position to match.
NDIS_STATUS hUtilHandleEvRestoreFrameBuffer(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* f = static_cast<MgmtFrameDescriptor*>(event->data);
  // A null context is accepted with a dataLength of 0, which leaves an empty body. A bodyEnd below
  // fixedFields must stop here, as the unsigned room computed next would come out huge.
  if (!f || event->length < sizeof(*f) || !f->fixedFields || !f->bodyEnd || f->bodyEnd < f->fixedFields ||
      (f->dataLength && !f->context))
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const ULONG room = static_cast<ULONG>(f->bodyEnd - f->fixedFields);
  if (f->dataLength > room) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (f->dataLength) RtlMoveMemory(f->fixedFields, f->context, f->dataLength);
  f->fixedFieldsLength = f->dataLength;
  f->writePosition = f->fixedFields + f->dataLength;
  return NDIS_STATUS_SUCCESS;
}
