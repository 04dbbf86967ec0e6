// KvapiL5 under concurrency: the library's reader thread delivering responses while the
// engine finalizes the slot they belong to.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sched/sched.h"
#include "platform/win32/registry.h"
#include "platform/win32/usermode.h"
#include "sim/chanrelay/chanrelay.h"
#include "sim/chanrelay/wimax_stack.h"
#include "wimax/ctlrelay/kvapi_internal.h"

namespace fs = std::filesystem;

namespace {

// Raised on the library's reader thread and read by the test thread, so it has to be atomic.
std::atomic<int> g_received{0};
bool OnReceive(int32_t, MocTask*, uint32_t, void*) {
  g_received++;
  return true;
}
int32_t OnAlert(int32_t, int32_t, void*) { return 1; }

TEST(KvapiRace, ResponsesFloodingASlotWhileItFinalizes) {
  sched::Reset();
  platform::win32::RegistryReset();
  ChanRelaySim_Reset();
  char tmpl[] = "/tmp/kvapi-race-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "Windows" / "System32");
  ::setenv("WIN32_SIM_ROOT", root.c_str(), 1);
  fs::create_symlink(CHANRELAY_LIB_PATH, root / "Windows" / "System32" / "libChanRelay.so");
  sim::chanrelay::WimaxStack stack((root / "stack.sock").string());
  ASSERT_TRUE(stack.Start());
  ::setenv("CHANRELAY_STACK_SOCKET", stack.SocketPath().c_str(), 1);
  WRAPPER_COMMON_ProcessAttach();

  for (int round = 0; round < 10; ++round) {
    g_received = 0;
    const int32_t slot = Kvapi_Init(OnReceive, OnAlert);
    ASSERT_GE(slot, 0);
    ASSERT_EQ(Kvapi_Connect(slot, "127.0.0.1", 1234), 0);
    // The connect just made is taken to be the newest session, hence the last index.
    const size_t session = stack.Sessions() - 1;
    // Copied before the flood starts, so the flooding thread does not read the slot while it is
    // being finalized.
    const uint16_t socketId = prvKvapiSlots()[slot].socketId;
    std::atomic<bool> stop{false};
    // The flood also ends by itself once a send fails, so `stop` matters while the stack still
    // accepts sends.
    std::thread flood([&] {
      while (!stop && stack.SendResponse(session, socketId, 0x10, 1, 0, {1, 2, 3})) {
      }
    });
    while (g_received < 5) std::this_thread::yield();
    // At least five responses have arrived by now, so the finalize meets a running flood and not
    // an idle slot.
    EXPECT_EQ(Kvapi_Finalize(slot), 0);
    // Taken while the flood may still be sending: a response that reached OnReceive between here
    // and the join would raise the count above this value.
    const int after = g_received;
    stop = true;
    flood.join();
    EXPECT_EQ(g_received, after);  // no delivery once the finalize returned
  }
  EXPECT_EQ(prvKvapiLoadCount(), 0u);
  EXPECT_EQ(ChanRelaySim_OpenConnections(), 0u);
  WRAPPER_COMMON_ProcessDetach();
  stack.Stop();
  ::unsetenv("CHANRELAY_STACK_SOCKET");
  ::unsetenv("WIN32_SIM_ROOT");
  fs::remove_all(root);
}

}  // namespace
