// The lower MAC brought up alone over a simulated adapter, associated to one access point,
// with the upper MAC stood in for (its send completions counted, and recorded on request;
// received packets handed back at once), and data MSDUs for it as the upper transmit
// service hands them down. For the send road's benches and fuzz targets.
//
// Test support of the lower MAC (library `lower_mac_test_support`): never linked into a
// driver. A program that links it links no upper MAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/ndis/nbl.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/packet.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/data_path/mtx.h"

// The miniport's adapter context, as far as the lower MAC reaches it.
struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

namespace lmtest {

inline constexpr UCHAR kAp[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline constexpr UCHAR kOwn[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr uint8_t kTxResponseId = 0x1C;
inline constexpr uint8_t kStatisticsId = 0x9D;

// Send completions the upper stand-in took since ClearCompleted.
size_t CompletedCount();
// Starts the count again.
void ClearCompleted();
// From now on each completed packet is appended to `into` as well (nullptr: counted only).
void RecordCompletions(std::vector<MacPacket*>* into);

// Prints "<program>: <what>" (the program a LowerStack was built for) and aborts.
[[noreturn]] void Fail(const char* what);

// One data MSDU from kOwn through the AP as the upper transmit service hands it down: body
// bytes 0x5A behind an LLC/SNAP header for IPv4, in shared memory with its scatter-gather
// list; a QoS data frame of `qosTid` when that is 0 or more.
struct Msdu {
  Msdu(NDIS_HANDLE adapter, ULONG body, const UCHAR* receiver = kAp, int qosTid = -1);
  ~Msdu();
  Msdu(const Msdu&) = delete;
  Msdu& operator=(const Msdu&) = delete;

  MacTxPacketBlock block{};
  std::unique_ptr<platform::ndis::TestNbl> nbl;
  std::vector<uint8_t> sg;
  NDIS_HANDLE adapter = nullptr;
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa{};
  ULONG length = 0;
};

struct LowerStackOptions {
  const char* program = "lower MAC";  // names the program in Fail's messages
  sim::device::Family family = sim::device::Family::CalvexA;
  // Reset the scheduler for this stack, or only for the first one of the process (stacks
  // that live side by side share it: a reset would drop the timers of those built before).
  bool resetOnce = false;
  const char* lockOwner = "bench";  // the station table's lock owner
  // Fills the adapter's configuration before the lower MAC reads it.
  std::function<void(platform::ndis::ConfigStore&)> registry = nullptr;
};

// The lower MAC on its simulated adapter, initialised and run for 200 ms of virtual time.
class LowerStack {
 public:
  explicit LowerStack(const LowerStackOptions& options);
  LowerStack(const LowerStack&) = delete;
  LowerStack& operator=(const LowerStack&) = delete;

  // Sends the lower MAC an associated RXON to kAp (channel 6, chain A, one stream), which
  // opens the transmit service's data gate, and runs 5 ms.
  void OpenDataGate();
  // Adds the AP to the station table with its rate record (rate word 3, response rate 13);
  // `ht` marks it an HT station. Fails when the AP has no rate record.
  void AddAp(bool ht = false);
  Mib* mib() { return context.lowerFp->mib; }
  // Runs the virtual clock `ms` milliseconds, 1 ms a step.
  static void Run(int ms);

  platform::ndis::Adapter adapter;
  sim::ucode::SimNic nic;
  MiniportAdapterContext context;
  NDIS_HANDLE config = nullptr;

 protected:
  const char* lockOwner_;
};

}  // namespace lmtest
