// The upper MAC linked with a recording double in place of a driver build's binding: the
// roads that leave the upper MAC reach the adaptation interface, and only it.
#include <gtest/gtest.h>

#include "win_driver/framework/packet.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hsys.h"
#include "win_driver/upper_mac/core/tests/adl_double.h"

namespace {

// A processor that was never started: every flow is refused, so each entry point takes its
// no-flow road out through the binding.
struct AdlRoads : ::testing::Test {
  MiniportAdapterContext adapter{};
  FlowProcessor fp{};
  int handle = 0;
  void SetUp() override {
    adlDoubleReset();
    adapter.adapterHandle = &handle;
    adapter.upperFp = &fp;
    fp.adapter = &adapter;
  }
};

TEST_F(AdlRoads, StatusIndicationGoesToTheBindingWithItsPortAndLength) {
  const UCHAR data[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(hmacAlMpIndicateStatusExWithPort(&fp, 0x40030001, data, sizeof(data), "t", 1, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(hmacAlMpIndicateStatusExWithPort(&fp, 0x40030002, nullptr, 9, "t", 2, 0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(adlDoubleCalls().size(), 2u);
  const AdlDoubleCall& first = adlDoubleCalls()[0];
  EXPECT_EQ(first.function, "adlIndicateStatusWithPort");
  EXPECT_EQ(first.handle, &handle);
  EXPECT_EQ(first.code, 0x40030001u);
  EXPECT_EQ(first.length, 6u);
  EXPECT_EQ(first.port, 1u);
  EXPECT_EQ(adlDoubleCalls()[1].length, 0u);  // no data, no length
}

TEST_F(AdlRoads, NoAdapterHandleIndicatesNothing) {
  adapter.adapterHandle = nullptr;
  EXPECT_EQ(hmacAlMpIndicateStatusExWithPort(&fp, 0x40030001, nullptr, 0, "t", 1, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(hmacAlMpIndicateStatusExWithPort(nullptr, 0x40030001, nullptr, 0, "t", 1, 0), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(adlDoubleCalls().empty());
}

TEST_F(AdlRoads, RefusedDiagnosticResetCompletesThePendedRequestAsFailed) {
  EXPECT_NE(hmacAlMpDiagnosticReset(&fp), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(adlDoubleCalls().size(), 1u);
  EXPECT_EQ(adlDoubleCalls()[0].function, "adlCompletePendingOidRequest");
  EXPECT_EQ(adlDoubleCalls()[0].handle, &adapter);
  EXPECT_EQ(adlDoubleCalls()[0].code, static_cast<ULONG>(NDIS_STATUS_FAILURE));
}

TEST_F(AdlRoads, SendThatCannotStartIsCompletedOnceAsFailed) {
  NET_BUFFER_LIST nbl{};
  SendNblList lists{};
  lists.first = &nbl;
  lists.listCount = 1;
  hmacAlMpSendPackets(&fp, &lists);
  ASSERT_EQ(adlDoubleCalls().size(), 1u);
  EXPECT_EQ(adlDoubleCalls()[0].function, "mpdlMpListSendComplete");
  EXPECT_EQ(adlDoubleCalls()[0].handle, &lists);
  EXPECT_EQ(adlDoubleCalls()[0].code, static_cast<ULONG>(NDIS_STATUS_FAILURE));
  EXPECT_EQ(adlDoubleCalls()[0].length, 1u);
}

}  // namespace
