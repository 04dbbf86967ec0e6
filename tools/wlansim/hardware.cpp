// wlansim's hardware-layer run: loads the hardware layer on a simulated adapter and brings
// the NIC up the way the lower MAC's initialisation does (alonNicConfig with image 0 and
// flags 0x14, or 0x17 by interrupt), then prints what the hardware layer learned. A run
// in which the hardware layer broke one of the device's rules fails, the breaches named.
#include <cstdio>
#include <string>

#include "platform/ndis/miniport.h"
#include "platform/ndis/ndis_file.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "tools/wlansim/wlansim.h"
#include "tools/wlansim/names.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/nic_state.h"
#include "win_driver/hardware/test_support/binding_entries.h"

namespace {

using sim::device::Family;

// Adapter context passed to alonInitialize. Its alon stays null until that call has succeeded, so
// AlonOf yields null for a lookup made earlier.
struct Binding {
  Alon* alon = nullptr;
};

// What the notifications reported, kept at file scope because OnNotification ignores its context
// argument and writes here directly. RunHardwareLayer reads it back for the report and the exit
// code.
struct Learned {
  bool alive = false;
  UCHAR major = 0, minor = 0;
  UCHAR subtype = 0;
  bool rfKill = false;
  bool error = false;
} learned;

Alon* AlonOf(NDIS_HANDLE context) { return static_cast<Binding*>(context)->alon; }

// The lower MAC's part, reduced to what it learns from the notifications.
NDIS_STATUS OnNotification(PVOID, UCHAR* packet, ULONG length) {
  // Byte 0x10 is the furthest one read below, so the packet must hold at least 17 bytes. A shorter
  // packet of type 0x01 changes nothing and leaves alive false.
  if (packet[0] == 0x01 && length > 0x10) {
    learned.alive = true;
    learned.rfKill = (packet[1] & 0x02) != 0;
    learned.minor = packet[4];
    learned.major = packet[5];
    learned.subtype = packet[0x10];
  } else if (packet[0] == 0x02) {
    learned.error = true;
  }
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS OnReceive(PVOID, AlonRxIndication*) { return NDIS_STATUS_SUCCESS; }

// A generation outside the list gives "unknown" instead of failing, so the report still prints.
const char* GenerationName(ULONG flags) {
  switch (HwGeneration(flags)) {
    case 0x02: return "Brisel";
    case 0x04: return "Tolvar";
    case 0x84: return "Calvex B";
    case 0x94: return "Calvex C";
    case 0xA4: return "Calvex A";
  }
  return "unknown";
}

}  // namespace

namespace wlansim {

// Brings the NIC up, prints the findings, shuts it down and then asks the device for breaches.
// Returns 1 when initialisation fails, the NIC does not become active, an error notification
// arrives or a breach is found; otherwise 0.
int RunHardwareLayer(sim::device::Family family, bool interrupt, const std::string& image_dir) {
  // Clears what an earlier run in the same process left, so an old alive is not reported as this
  // run's.
  learned = Learned{};
  sched::Reset();
  dbgLogConstruct();
  hwtest::InstallBindingEntries(AlonOf);

  int rc = 0;
  {
    // The simulated NIC is declared first in this scope and so destroyed last, after the adapter,
    // resources and binding that work against it.
    sim::ucode::SimNic nic(family);
    platform::ndis::Adapter adapter;
    platform::ndis::AttachDevice(adapter.handle(), &nic.device);
    if (!image_dir.empty()) {
      adapter.config().SetInt("ExternalImage", 1);
      platform::ndis::SetFileDirectory(image_dir);
    }
    NDIS_HANDLE config = platform::ndis::OpenConfiguration(adapter.config());
    platform::ndis::ResourceList resources(adapter.handle());
    Binding binding;
    AlonUpcalls upcalls{};
    upcalls.context = &binding;
    upcalls.receiveComplete = OnReceive;
    upcalls.notification = OnNotification;

    Alon* alon = nullptr;
    NTSTATUS s = alonInitialize(&alon, adapter.handle(), &binding, config, resources.get(), &upcalls);
    // Closed here, ahead of the status check, so that the failure path releases it too.
    NdisCloseConfiguration(config);
    if (s != STATUS_SUCCESS) {
      std::fprintf(stderr, "wlansim: alonInitialize failed: %s\n", wlansim::StatusText(s).c_str());
      rc = 1;
    } else {
      // From here on AlonOf can resolve the context, which has to hold before alonNicConfig starts
      // the bring-up.
      binding.alon = alon;
      // The lower MAC's start-up takes the EEPROM semaphore for every chip it drives (the
      // management engine may share the EEPROM).
      alonExSetEepSemNeeded(alon);
      const sched::Ticks start = sched::Now();
      s = alonNicConfig(alon, 0, interrupt ? 0x17 : 0x14);
      // By interrupt, the state handler reaches nicStateActive only as simulated time passes, so
      // step up to 500 times 100 us, 50 ms of virtual time, and stop early once active. A polled
      // run skips the loop.
      for (int i = 0; interrupt && i < 500 && alon->nicStateHandler != nicStateActive; i++) {
        sched::AdvanceUs(100);
        sched::RunPending();
      }
      sched::RunPending();
      // Taken before the EEPROM queries, so whatever time they use is not counted as bring-up.
      const sched::Ticks up = sched::Now();
      const bool active = alon->nicStateHandler == nicStateActive;

      UCHAR mac[6] = {};
      // One byte longer than the 9 that are read; the zeroed last byte ends the string for %s.
      char pba[10] = {};
      USHORT hw = 0;
      // The PBA number sits at a different EEPROM offset on this generation: 0x77 here, 0xAD on
      // the others.
      const bool brisel = HwGeneration(alon->mib.hardwareFlags) == 0x02;
      alonExQueryEeprom(alon, 0x2A, 6, mac);
      alonExQueryEeprom(alon, brisel ? 0x77 : 0xAD, 9, pba);
      alonExQueryEeprom(alon, 0x8C, 2, &hw);

      std::printf("family            %s (hardware flags 0x%03X, revision 0x%08X)\n", GenerationName(alon->mib.hardwareFlags),
                  static_cast<unsigned>(alon->mib.hardwareFlags), static_cast<unsigned>(alon->mib.revision));
      std::printf("bring-up          %s (alonNicConfig %s, %s)\n", active ? "active" : "FAILED",
                  wlansim::StatusText(s).c_str(), interrupt ? "by interrupt" : "polled");
      if (learned.alive)
        std::printf("microcode version %X.%02X (subtype %u%s)\n", learned.major, learned.minor, learned.subtype,
                    learned.rfKill ? ", RF kill" : "");
      else
        std::printf("microcode version (no alive)\n");
      std::printf("MAC address       %02X:%02X:%02X:%02X:%02X:%02X\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
      std::printf("PBA number        %s\n", pba);
      // The second nibble from the top is printed first, then the top one, then the low byte:
      // 0x2314 prints as 3.2.20.
      std::printf("hardware version  %u.%u.%u\n", (hw >> 8) & 0xF, (hw >> 12) & 0xF, hw & 0xFF);
      // The cast comes before the division so that fractions of a millisecond survive. The value
      // is printed only if an alive was seen; otherwise 0.0 stands in its place.
      const double boot_to_alive = static_cast<double>(nic.microcode.AliveTime() - nic.microcode.BootTime()) / sched::kTicksPerMs;
      std::printf("time to alive     %.3f ms after the microcode was released (%.3f ms for the whole bring-up, virtual time)\n",
                  learned.alive ? boot_to_alive : 0.0, static_cast<double>(up - start) / sched::kTicksPerMs);
      PrintQueueConfigs(nic);
      // Reaching the active state is not enough: an error notification also fails the run. The
      // status from alonNicConfig is only printed.
      if (!active || learned.error) rc = 1;

      // Everything needed from alon has been read by now. The status of this second configuration
      // is ignored and does not affect the exit code.
      alonNicConfig(alon, 3, 0x48);
      alonHalt(alon);
    }
    // Lets work left by the halt run before the device is asked about teardown breaches. The
    // failed-initialisation path comes through here too.
    sched::RunPending();
    const std::string breaches = nic.device.DescribeTeardownBreaches();
    if (!breaches.empty()) {
      std::fprintf(stderr, "wlansim: the driver broke the device's rules:\n%s", breaches.c_str());
      rc = 1;
    }
    // Detach while the NIC still exists, since it is destroyed at the end of this scope. The file
    // directory is not tied to the adapter, so it is reset for later runs.
    platform::ndis::AttachDevice(adapter.handle(), nullptr);
    platform::ndis::SetFileDirectory("");
  }
  dbgLogRelease();
  return rc;
}

}  // namespace wlansim
