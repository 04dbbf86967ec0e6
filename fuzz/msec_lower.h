// The lower MAC built once over a simulated Tolvar adapter with two peers in its station
// table, for the security service's fuzz targets (each target is a program of its own, so
// the upper MAC's entry points are defined here once per program).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/security/msec_internal.h"

#include "fuzz/lower_stand_in.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "security fuzz: %s\n", what);
  std::abort();
}

constexpr UCHAR kPeers[2][6] = {{0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x70}};

struct Lower : StandInLower {
  Lower() : StandInLower(sim::device::Family::Tolvar) {
    if (!InitializeLower(adapter, nic.device, context)) Fail("the lower MAC did not build");
    if (!AwaitSetupComplete()) Fail("start-up did not complete");
    // Two peers, as an IBSS holds them, so that station keys have a record to go to.
    Mib* mib = context.lowerFp->mib;
    MibLockRequest lock{};
    lock.staTable = mib->staTable;
    imibAquireTblLock(mib, &lock);
    for (const auto& peer : kPeers) {
      UCHAR added = 0;
      void* record = nullptr;
      UCHAR index = 0;
      if (mibStaTblAdd(mib->staTable, peer, 0, 0, &added, &record, &index) != NDIS_STATUS_SUCCESS || !record)
        Fail("no station record");
      auto* body = static_cast<AddStaParams*>(record);
      std::memcpy(body->stationAddress, peer, 6);
      body->stationNumber = index;
    }
    imibReleaseTblLock(mib, &lock);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLowerStandIn();
  return 0;
}

