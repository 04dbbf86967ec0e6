#include "win_driver/lower_mac/data_path/tests/mtx_doubles.h"

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace mtxtest {
namespace {

NDIS_STATUS OnRateSelection(MacService* service, FlowContext*, MacEvent* event) {
  if (mibOrdTblGet(service->fp->mib->ordTable, MIB_MAC_TYPE) != 0) return NDIS_STATUS_SUCCESS;
  auto* d = event->length >= sizeof(MmacFragDesc*) ? *static_cast<MmacFragDesc**>(event->data) : nullptr;
  if (!d) return STATUS_UNSUCCESSFUL;
  d->rateWordCopy = LinkQuality().rateWord;
  d->params.rateWord = LinkQuality().rateWord;
  d->responseRateCode = LinkQuality().responseCode;
  d->protectionRateWord = LinkQuality().protectionRateWord;
  LinkQuality().selections++;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS OnMpduParams(MacService*, FlowContext*, MacEvent* event) {
  if (event->length < sizeof(FragmentList)) return STATUS_UNSUCCESSFUL;
  const auto* list = static_cast<const FragmentList*>(event->data);
  Calibration().calls++;
  for (ULONG i = 0; i < list->count && i < kMaxFragments; i++)
    if (list->fragments[i]) Calibration().fragments++;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

CalibrationDouble& Calibration() {
  static CalibrationDouble d;
  return d;
}

NDIS_STATUS InstallCalibrationDouble(FlowProcessor* fp) {
  Calibration() = {};
  return emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_TX_MPDU_PARAMS, kCalibrationServiceId, OnMpduParams);
}

LinkQualityDouble& LinkQuality() {
  static LinkQualityDouble d;
  return d;
}

NDIS_STATUS InstallDoubles(FlowProcessor* fp) {
  LinkQuality() = {};
  const struct {
    ULONG event;
    ULONG service;
    EventHandler handler;
  } rows[] = {
      {MMAC_EV_TX_RATE_SELECTION, kLinkQualityServiceId, OnRateSelection},
  };
  for (const auto& row : rows) {
    const NDIS_STATUS status = emRegisterHandlerForEvent(fp->eventManager, row.event, row.service, row.handler);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  return InstallCalibrationDouble(fp);
}

}  // namespace mtxtest
