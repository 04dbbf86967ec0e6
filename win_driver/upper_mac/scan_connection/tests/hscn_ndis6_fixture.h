// The scan service through the host: the driver on the simulated adapter, the scan
// microcode's peers, and a stand-in for the management-frame service's probe templates
// (or, with realTemplates_, the management-frame service's own).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ndis/dot11.h"
#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/host/sim_host_adapter.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/miniport/ndis60/tests/wlanmp6_fixture.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hscn_internal.h"

// Sets up the scan tests: it loads the driver, runs it on a simulated adapter and gives tests
// direct access to the scan service behind it. A test calls Start, sends an encoded scan request
// or posts events itself, moves the virtual clock with Run, then reads confirms from the adapter's
// status log or looks into the service. Probe templates come from static state that a plain
// handler function reads, so SetUp restores it for each test. The adapter, context and model
// pointers are usable only after Start has succeeded.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

namespace hscn_test {

using namespace wlanmp6_test;

constexpr NDIS_OID kOidScanRequest = 0x0D01030B;
constexpr ULONG kMgmtServiceId = 11;
constexpr ULONG kPanPolicyServiceId = 22;

// Grows the buffer with zeros when the field ends past it, so fields can be written in any order.
// The bytes go in host order.
inline void Put32(std::vector<uint8_t>& b, size_t at, ULONG v) {
  if (b.size() < at + 4) b.resize(at + 4);
  std::memcpy(b.data() + at, &v, 4);
}
// Copies instead of casting because the fields read this way may be unaligned. The caller must
// guarantee four readable bytes.
inline ULONG Get32(const uint8_t* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}

// The operating system's encoder of DOT11_SCAN_REQUEST_V2: SSIDs, then PHY entries
// (each 28 bytes plus its channel list), then IEs.
struct ScanRequest {
  ULONG bssType = 3;
  ULONG scanType = 3;
  std::vector<std::string> ssids = {""};
  std::vector<ULONG> phys = {0};
  std::vector<uint8_t> ies;
  // Builds a 56-byte header followed by a tail, with the offsets in the header counted from the
  // start of the tail. With one SSID, one PHY and no IEs, the SSID is at 0, the PHY at 36 and the
  // IEs at 68, for 124 bytes in all.
  std::vector<uint8_t> Encode() const {
    std::vector<uint8_t> b(56, 0);
    Put32(b, 0, bssType);
    // The broadcast address fills bytes 4 to 9; bytes 10 and 11 stay zero as padding before the
    // scan type.
    std::memset(b.data() + 4, 0xFF, 6);
    Put32(b, 12, scanType);
    std::vector<uint8_t> tail;
    Put32(b, 20, 0);
    Put32(b, 24, static_cast<ULONG>(ssids.size()));
    for (const std::string& s : ssids) {
      std::vector<uint8_t> e(36, 0);
      Put32(e, 0, static_cast<ULONG>(s.size()));
      // The entry has room for 32 bytes, but the length field above keeps the real size, so a test
      // can send an overlong SSID without overrunning the entry.
      std::memcpy(e.data() + 4, s.data(), s.size() > 32 ? 32 : s.size());
      tail.insert(tail.end(), e.begin(), e.end());
    }
    Put32(b, 40, static_cast<ULONG>(tail.size()));
    Put32(b, 44, static_cast<ULONG>(phys.size()));
    for (ULONG p : phys) {
      std::vector<uint8_t> e(28, 0);
      Put32(e, 0, p);
      tail.insert(tail.end(), e.begin(), e.end());
    }
    // The full-length rule counts 32 bytes per PHY entry.
    tail.resize(tail.size() + 4 * phys.size(), 0);
    // Taken after the padding, so the IEs start behind it: 36 + 28 + 4 = 68 for one SSID and one
    // PHY.
    Put32(b, 48, static_cast<ULONG>(tail.size()));
    Put32(b, 52, static_cast<ULONG>(ies.size()));
    tail.insert(tail.end(), ies.begin(), ies.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  }
};

// Answers every frame-create request of the scan service with a probe-request template,
// in the same flow, as the management-frame service does.
struct Templates {
  static inline int asked = 0;
  static inline bool answer = true;
  static inline std::vector<uint8_t> frame;
};
inline NDIS_STATUS AnswerTemplate(MacService*, FlowContext* flow, MacEvent* event) {
  // Counted before the checks, so requests left unanswered are included.
  Templates::asked++;
  if (!Templates::answer || !event->data || event->length < 32) return NDIS_STATUS_SUCCESS;
  auto* r = static_cast<uint8_t*>(cfAllocate(flow, 32));
  // Starting from the request's own 32 bytes hands back to the requester the fields not
  // overwritten below.
  std::memcpy(r, event->data, 32);
  const uint8_t* frame = Templates::frame.data();
  // Only the pointer is stored, so Templates::frame must not be resized or replaced while a scan
  // may still read it.
  std::memcpy(r, &frame, sizeof(frame));
  const ULONG length = static_cast<ULONG>(Templates::frame.size());
  std::memcpy(r + 8, &length, 4);
  r[12] = 0x40;
  r[13] = 0;
  r[14] = 1;
  r[15] = 0;
  cfCreateAndPostEvent(flow, HMAC_EV_PROBE_REQ_FILL_COMPLETE, 0, r, 32);
  return NDIS_STATUS_SUCCESS;
}

class HscnHostTest : public Wlanmp6Test {
 public:
  void SetUp() override {
    Wlanmp6Test::SetUp();
    Templates::asked = 0;
    Templates::answer = true;
    Templates::frame = ProbeFrame();
    std::string error;
    driver_ = Driver::FromEntry(DriverEntry, &error);
    ASSERT_TRUE(driver_) << error;
  }
  void TearDown() override {
    // A test may have halted the adapter itself. The adapter goes before the driver unloads, and
    // violations are read last so that those raised during teardown count too.
    if (adapter_ && adapter_->state() != AdapterState::Halted) adapter_->Halt();
    adapter_.reset();
    if (driver_) driver_->Unload();
    driver_.reset();
    EXPECT_TRUE(Violations().empty()) << Describe(Violations());
    Wlanmp6Test::TearDown();
  }
  static std::vector<uint8_t> ProbeFrame() {
    std::vector<uint8_t> f = {0x40, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1, 4, 0x82, 0x84, 0x8B, 0x96};
    return f;
  }
  void Start(std::function<void(ConfigStore&)> registry = nullptr) {
    SimAdapterOptions o = Options();
    o.check_for_hang = hangCheck_;
    if (registry) o.registry = registry;
    o.device_models = [this](sim::device::SimAdapter& d) {
      auto m = std::make_shared<Models>(d);
      // A borrowed pointer: the returned shared pointer owns the models.
      models_ = m.get();
      return std::static_pointer_cast<void>(m);
    };
    adapter_ = std::make_unique<SimHostAdapter>(*driver_, o);
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    Settle();
    c_ = static_cast<MiniportAdapterContext*>(adapter_->context());
    // realTemplates_ and hangCheck_ are read only in Start, so a test must set them before calling
    // it.
    if (realTemplates_) return;
    ASSERT_EQ(emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_MGMT_FRAME_CREATE, kMgmtServiceId,
                                        AnswerTemplate),
              NDIS_STATUS_SUCCESS);
  }
  HmacScanService* S() { return hscnOf(scGetService(c_->upperFp->services, kHscnServiceId)); }
  MibOrdinalTable* Ord() { return c_->upperFp->mib->ordTable; }
  sim::ucode::ScanModel& Scanner() { return models_->microcode.commands().Scanner(); }
  OidResult Request(const ScanRequest& r) { return adapter_->Set(kOidScanRequest, r.Encode()); }
  // Counts over the whole log, not since the last call. A confirm with under four bytes is counted
  // but adds no status, so the list can be shorter than the count.
  size_t Confirms(std::vector<ULONG>* statuses = nullptr) {
    size_t n = 0;
    for (const StatusRecord& s : adapter_->status_log()) {
      if (s.code != NDIS_STATUS_DOT11_SCAN_CONFIRM) continue;
      n++;
      if (statuses && s.buffer.size() >= 4) statuses->push_back(Get32(s.buffer.data()));
    }
    return n;
  }
  // Moves the virtual clock in 1 ms steps.
  static void Run(uint64_t ms) {
    // Pending work runs after each millisecond, so work that re-arms a timer does so at the right
    // virtual time, which one large jump would not give.
    for (uint64_t i = 0; i < ms; i++) {
      sched::AdvanceMs(1);
      sched::RunPending();
    }
  }
  // Keeps the management-frame service's frame-create handler on its slot.
  bool realTemplates_ = false;
  // The host's periodic check for hang (and its reset when the driver answers hung).
  bool hangCheck_ = false;
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<SimHostAdapter> adapter_;
  MiniportAdapterContext* c_ = nullptr;
  Models* models_ = nullptr;
};

}  // namespace hscn_test

#include "win_driver/framework/trace.h"
namespace hscn_test {
// The latest breadcrumbs as text, for failure messages.
inline std::string Crumbs(ULONG last = 16) {
  BreadcrumbEntry e[512];
  ULONG position = 0;
  const ULONG n = dbgLogSnapshot(e, 512, &position);
  std::string s;
  // With 20 entries and a limit of 16, printing starts at index 4. The comparison keeps the
  // unsigned subtraction from wrapping when there are fewer entries than the limit.
  for (ULONG i = n > last ? n - last : 0; i < n; i++) s += std::string(e[i].function) + ":" + std::to_string(e[i].line) + " ";
  return s;
}
}  // namespace hscn_test
