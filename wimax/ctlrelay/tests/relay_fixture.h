// The relay against the simulated channel-relay library and WiMAX stack on a real
// Unix-domain socket, in a scratch system image that is also the current directory.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sched/sched.h"
#include "platform/win32/registry.h"
#include "platform/win32/threads.h"
#include "sim/chanrelay/wimax_stack.h"

namespace relay_test {

namespace fs = std::filesystem;

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    platform::win32::RegistryReset();
    char tmpl[] = "/tmp/ctlrelay-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "Windows" / "System32");
    fs::create_symlink(CHANRELAY_LIB_PATH, root_ / "Windows" / "System32" / "libChanRelay.so");
    ::setenv("WIN32_SIM_ROOT", root_.c_str(), 1);
    ::setenv("CHANRELAY_TRACE_FILE", (root_ / "trace.txt").c_str(), 1);
    ASSERT_TRUE(::getcwd(oldCwd_, sizeof oldCwd_));
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    stack_ = std::make_unique<sim::chanrelay::WimaxStack>((root_ / "stack.sock").string());
    ASSERT_TRUE(stack_->Start());
    ::setenv("CHANRELAY_STACK_SOCKET", stack_->SocketPath().c_str(), 1);
  }
  void TearDown() override {
    StopClock();
    stack_->Stop();
    ::chdir(oldCwd_);
    ::unsetenv("CHANRELAY_STACK_SOCKET");
    ::unsetenv("CHANRELAY_TRACE_FILE");
    ::unsetenv("WIN32_SIM_ROOT");
    fs::remove_all(root_);
  }
  void WriteIni(const std::string& text) { std::ofstream(root_ / "Sorv.ini") << "[Common]\n" << text; }
  std::string Trace() {
    std::stringstream ss;
    ss << std::ifstream(root_ / "trace.txt").rdbuf();
    return ss.str();
  }
  // Moves the virtual clock by `stepMs` whenever a thread waits with a time-out.
  void RunClock(uint64_t stepMs) {
    clockOn_ = true;
    clock_ = std::thread([this, stepMs] {
      while (clockOn_) {
        if (platform::win32::TimedWaiterCount() > 0) sched::AdvanceMs(stepMs);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  void StopClock() {
    clockOn_ = false;
    if (clock_.joinable()) clock_.join();
  }
  // The sequence number the stack saw in the last request's value word.
  uint8_t LastSeq() { return static_cast<uint8_t>(stack_->MocRequests().back().value >> 24); }

  fs::path root_;
  char oldCwd_[4096]{};
  std::unique_ptr<sim::chanrelay::WimaxStack> stack_;
  std::atomic<bool> clockOn_{false};
  std::thread clock_;
};

}  // namespace relay_test
