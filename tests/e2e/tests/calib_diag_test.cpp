// The calibration's diagnostic requests through the NDIS host: activation of a pass by
// OID_SV_CALIB_START and the saved results of a slot by ADL_OID_SV_QJD_GET_CALIB_DATA,
// both refused unless "DiagnosticsEnabled" is set.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/calibration/mcalib.h"
#include "win_driver/lower_mac/calibration/mcalib_internal.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"

namespace e2e {
namespace {

// Stands in for the lower diagnostic service, not built yet, which forwards the
// calibration-start request to the calibration as MMAC_EV_CALIB_ACTIVATE (a 64-byte copy
// of the request). Subscribed as a service id that takes no such event itself.
constexpr ULONG kForwarderService = 19;
NDIS_STATUS ForwardCalibStart(MacService*, FlowContext* flow, MacEvent* event) {
  if (!event->data || event->length == 0) return STATUS_UNSUCCESSFUL;
  void* copy = cfAllocate(flow, event->length);
  if (!copy) return NDIS_STATUS_RESOURCES;
  std::memcpy(copy, event->data, event->length);
  return cfCreateAndPostEvent(flow, MMAC_EV_CALIB_ACTIVATE, 0, copy, event->length);
}

ULONG g_runs = 0;
ULONG CountingCalibration(CalibSlot*, FlowContext*) {
  g_runs++;
  return kCalibRunDone;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, size_t length) {
  std::vector<uint8_t> out(length, 0);
  size_t at = 0;
  for (uint32_t w : words) {
    std::memcpy(out.data() + at, &w, 4);
    at += 4;
  }
  return out;
}

class CalibDiagTest : public ::testing::Test {
 protected:
  void SetUp() override { g_runs = 0; }
  void Start(sim::device::Family family, bool diagnostics, ULONG mask = 2) {
    StackOptions o;
    o.family = family;
    o.registry = [diagnostics, mask](platform::ndis::ConfigStore& r) {
      if (diagnostics) r.SetInt("DiagnosticsEnabled", 1);
      r.SetInt("CalibrationActive", mask);
    };
    stack_ = std::make_unique<AssociatedStack>(o);
    ASSERT_TRUE(stack_->ok()) << stack_->error();
    ASSERT_EQ(emRegisterHandlerForEvent(stack_->lower()->eventManager, MMAC_EV_OID_SV_CALIB_START, kForwarderService,
                                        ForwardCalibStart),
              NDIS_STATUS_SUCCESS);
  }
  CalibService* calib() {
    return reinterpret_cast<CalibService*>(fpGetServiceName(stack_->lower(), "Calibration Service"));
  }
  size_t CalibSuccesses() {
    size_t n = 0;
    for (const auto& r : stack_->host().status_log())
      n += static_cast<ULONG>(r.code) == ADL_SV_STATUS_CALIB_SUCCESS ||
                   (r.private_code && *r.private_code == (ADL_SV_STATUS_CALIB_SUCCESS & 0xFFFF))
               ? 1
               : 0;
    return n;
  }
  std::unique_ptr<AssociatedStack> stack_;
};

// Tolvar takes one byte per slot 0-9: slot 1 is requested, a pass runs it and reports
// success up to the host; a short buffer and a request outside the idle state are refused.
TEST_F(CalibDiagTest, ActivationRunsAPassAndReportsSuccess) {
  Start(sim::device::Family::Tolvar, true);
  ASSERT_EQ(calib()->processState, CALIB_STATE_IDLE);
  calib()->slots[CALIB_SLOT_TX_POWER]->run = CountingCalibration;

  std::vector<uint8_t> slots(10, 0);
  slots[CALIB_SLOT_TX_POWER] = 1;
  auto r = stack_->host().Set(OID_SV_CALIB_START, slots);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(10);
  EXPECT_EQ(g_runs, 1u);
  EXPECT_EQ(CalibSuccesses(), 1u);
  EXPECT_EQ(calib()->processState, CALIB_STATE_IDLE);
  EXPECT_EQ(calib()->flags & CALIB_FLAG_OID_ACTIVATED, 0u);

  r = stack_->host().Set(OID_SV_CALIB_START, std::vector<uint8_t>(9, 1));
  EXPECT_EQ(r.status, static_cast<NDIS_STATUS>(0xC0010014));
  EXPECT_EQ(r.bytes_needed, 10u);
  calib()->processState = CALIB_STATE_WAITING;
  EXPECT_NE(stack_->host().Set(OID_SV_CALIB_START, slots).status, NDIS_STATUS_SUCCESS);
  calib()->processState = CALIB_STATE_IDLE;
  EXPECT_EQ(g_runs, 1u);
  EXPECT_EQ(CalibSuccesses(), 1u);
}

// Calvex's filter slot keeps a 4-byte block: {type, slot, length, block}; a short buffer
// is told the 16 bytes it needs; a pair without a block and a slot word of 14 fail.
TEST_F(CalibDiagTest, CalibrationDataOfASlotIsReturnedWithItsLength) {
  Start(sim::device::Family::CalvexA, true, 0x3);
  CalibSlot* filter = calib()->slots[CALIB_SLOT_FILTER];
  ASSERT_NE(filter, nullptr);
  // The filter script keeps its block at its place in the slot's private area.
  const CalibScriptSteps* script = mcalibScriptFor(3, CALIB_SLOT_FILTER);
  ASSERT_NE(script, nullptr);
  ASSERT_EQ(script->resultLength, 4u);
  const uint8_t block[4] = {0x11, 0x22, 0x33, 0x44};
  std::memcpy(filter->privateArea + script->resultOffset, block, sizeof(block));

  auto r = stack_->host().Issue(NdisRequestQueryInformation, ADL_OID_SV_QJD_GET_CALIB_DATA, Words({3, 0}, 16), 16);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 16u);
  EXPECT_EQ(r.buffer, (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}));

  r = stack_->host().Issue(NdisRequestQueryInformation, ADL_OID_SV_QJD_GET_CALIB_DATA, Words({3, 0}, 15), 15);
  EXPECT_EQ(r.status, static_cast<NDIS_STATUS>(0xC0010014));
  EXPECT_EQ(r.bytes_needed, 16u);
  for (uint32_t slot : {1u, 14u}) {
    r = stack_->host().Issue(NdisRequestQueryInformation, ADL_OID_SV_QJD_GET_CALIB_DATA, Words({3, slot}, 600), 600);
    EXPECT_NE(r.status, NDIS_STATUS_SUCCESS) << slot;
    EXPECT_EQ(r.bytes_written, 0u) << slot;
  }
}

// Without "DiagnosticsEnabled" the binding refuses both before they reach the MAC.
TEST_F(CalibDiagTest, DiagnosticRequestsAreRefusedUnlessEnabled) {
  Start(sim::device::Family::CalvexA, false, 0x3);
  calib()->slots[CALIB_SLOT_TX_POWER]->run = CountingCalibration;
  EXPECT_EQ(stack_->host().Set(OID_SV_CALIB_START, std::vector<uint8_t>(10, 1)).status, NDIS_STATUS_FAILURE);
  const auto r = stack_->host().Issue(NdisRequestQueryInformation, ADL_OID_SV_QJD_GET_CALIB_DATA, Words({3, 0}, 16), 16);
  EXPECT_EQ(r.status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(r.bytes_written, 0u);
  AssociatedStack::Run(10);
  EXPECT_EQ(g_runs, 0u);
  EXPECT_EQ(CalibSuccesses(), 0u);
}

}  // namespace
}  // namespace e2e
