// wmxlnk loaded by the host as a protocol driver and bound to a simulated WiMAX adapter,
// driven from user mode as WiMAX software drives it: CreateFileW and DeviceIoControl on
// \\.\WMXLNK, blocking calls on threads of the test's own.
#pragma once

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/io.h"
#include "platform/ndis/contract.h"
#include "platform/ndis/host/protocol_host.h"
#include "platform/sched/sched.h"
#include "platform/win32/win32.h"
#include "sim/wimax/wimax_adapter.h"
#include "wimax/protocol_driver/wmxlnk.h"

namespace wmxlnk_test {

using platform::ndis::host::BindOptions;
using platform::ndis::host::Driver;
using platform::ndis::host::ProtocolDriver;
using sim::wimax::OidAnswer;
using sim::wimax::WimaxHostAdapter;

inline const std::u16string kAdapterName = u"\\DEVICE\\{6B1D2C0E-WIMAX-0001}";
inline const std::u16string kInstanceName = u"Simulated WiMAX Adapter";
constexpr ULONG kWmxt = PoolTag("Wmxt");

// One DeviceIoControl: its status (the NT status behind a FALSE, else success) and count.
struct Reply {
  NTSTATUS status = STATUS_SUCCESS;
  DWORD bytes = 0;
};

inline Reply Ioctl(HANDLE h, DWORD code, const void* in, DWORD in_length, void* out, DWORD out_length) {
  Reply r;
  const BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), in_length, out, out_length, &r.bytes, nullptr);
  r.status = ok ? STATUS_SUCCESS : RtlGetLastNtStatus();
  return r;
}
inline Reply Ioctl(HANDLE h, DWORD code) { return Ioctl(h, code, nullptr, 0, nullptr, 0); }

inline std::vector<uint8_t> NameBytes(const std::u16string& s) {
  std::vector<uint8_t> b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

template <typename T>
void PutU32(std::vector<uint8_t>& b, size_t at, T v) {
  const uint32_t x = static_cast<uint32_t>(v);
  std::memcpy(b.data() + at, &x, 4);
}
inline uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline WmxlnkStatusCodeList Codes(std::initializer_list<uint32_t> codes) {
  WmxlnkStatusCodeList list{};
  for (uint32_t c : codes) list.Codes[list.Count++] = c;
  return list;
}

// Spins (yielding) until `done`: for another thread to reach a blocking call. Bounded.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 20'000'000; i++) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return false;
}

// Runs `f` on a thread of its own while this one moves the virtual clock, 1 ms at a time,
// until it returns: a blocked waiter does not move the clock itself.
template <typename F>
auto Advancing(F f) {
  auto done = std::async(std::launch::async, f);
  while (done.wait_for(std::chrono::microseconds(50)) != std::future_status::ready) sched::AdvanceMs(1);
  return done.get();
}

class WmxlnkFixture : public ::testing::Test {
 protected:
  // Loads both drivers; binds unless told otherwise; reports binds complete unless told.
  void Start(bool bind = true, bool binds_complete = true, const BindOptions& options = DefaultOptions()) {
    std::string error;
    miniport_ = Driver::FromEntry(sim::wimax::WimaxMiniportEntry, &error);
    ASSERT_TRUE(miniport_) << error;
    adapter_ = std::make_unique<WimaxHostAdapter>(*miniport_);
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
    wmxlnk_ = ProtocolDriver::Load(WMXLNK_PATH, &error);
    ASSERT_TRUE(wmxlnk_) << error;
    if (bind) {
      ASSERT_EQ(wmxlnk_->Bind(*adapter_, options), NDIS_STATUS_SUCCESS);
    }
    if (binds_complete) {
      ASSERT_EQ(wmxlnk_->BindsComplete(), NDIS_STATUS_SUCCESS);
    }
  }

  static BindOptions DefaultOptions() {
    BindOptions o;
    o.adapter_name = kAdapterName;
    o.instance_name = kInstanceName;
    return o;
  }

  void SetUp() override {
    sched::Reset(Mode());
    platform::ndis::ClearViolations();
    platform::win32::SetProcessAccount(platform::win32::Account::System);
  }
  virtual sched::Mode Mode() const { return sched::Mode::Virtual; }

  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
    handles_.clear();
    if (wmxlnk_) wmxlnk_->Unload();
    wmxlnk_.reset();
    adapter_.reset();
    if (miniport_) miniport_->Unload();
    miniport_.reset();
    EXPECT_EQ(pool_outstanding(kWmxt), 0u);
    for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
    platform::io::ResetNamespace();
  }

  HANDLE Open() {
    HANDLE h = CreateFileW(WMXLNK_USER_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }
  void Close(HANDLE h) {
    std::erase(handles_, h);
    CloseHandle(h);
  }
  HANDLE OpenBound(const std::u16string& name = kAdapterName) {
    HANDLE h = Open();
    const auto bytes = NameBytes(name);
    EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_BIND_ADAPTER, bytes.data(), bytes.size(), nullptr, 0).status, STATUS_SUCCESS);
    return h;
  }

  // Raises an indication and lets it arrive.
  void Indicate(uint32_t code, const std::vector<uint8_t>& data) {
    model().Indicate(static_cast<NDIS_STATUS>(code), data);
    sched::RunPending();
  }
  Reply Register(HANDLE h, const WmxlnkStatusCodeList& list) {
    return Ioctl(h, IOCTL_WMXLNK_REGISTER_STATUS_CODES, &list, sizeof(list), nullptr, 0);
  }
  uint32_t SavedCount(HANDLE h) {
    uint32_t n = ~0u;
    EXPECT_EQ(Ioctl(h, IOCTL_WMXLNK_GET_SAVED_COUNT, nullptr, 0, &n, 4).status, STATUS_SUCCESS);
    return n;
  }

  // Returns once a wait is pending on the adapter: a probe for a code nobody registered is
  // refused as committed then (and answered no-match, without pending, before).
  bool UntilWaitPending(HANDLE probe) {
    return Eventually([&] {
      const WmxlnkStatusCodeList codes = Codes({0x7FFFFFF0});
      WmxlnkIndicationRecord record;
      return Ioctl(probe, IOCTL_WMXLNK_WAIT_INDICATION, &codes, sizeof(codes), &record, sizeof(record)).status ==
             STATUS_ALREADY_COMMITTED;
    });
  }
  Reply Read(HANDLE h, std::vector<uint8_t>* out) {
    return Ioctl(h, IOCTL_WMXLNK_READ_RING_BUFFER, nullptr, 0, out->empty() ? nullptr : out->data(), out->size());
  }
  // Two readers of the empty ring on two handles: one blocks, the other is refused with
  // STATUS_DEVICE_BUSY. Returns which one blocked (its read still pending in `readers`).
  int OneReaderBlocked(HANDLE h0, HANDLE h1, std::vector<uint8_t> out[2], std::future<Reply> readers[2]) {
    readers[0] = std::async(std::launch::async, [=, this] { return Read(h0, &out[0]); });
    readers[1] = std::async(std::launch::async, [=, this] { return Read(h1, &out[1]); });
    for (;;) {
      for (int i = 0; i < 2; i++)
        if (readers[i].wait_for(std::chrono::microseconds(20)) == std::future_status::ready) {
          EXPECT_EQ(readers[i].get().status, STATUS_DEVICE_BUSY);
          return 1 - i;
        }
    }
  }

  sim::wimax::WimaxModel& model() { return adapter_->model(); }

  std::unique_ptr<Driver> miniport_;
  std::unique_ptr<WimaxHostAdapter> adapter_;
  std::unique_ptr<ProtocolDriver> wmxlnk_;
  std::vector<HANDLE> handles_;
};

}  // namespace wmxlnk_test
