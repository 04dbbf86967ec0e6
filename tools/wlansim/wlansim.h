// The parts of the command-line host beside its hardware-layer bring-up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ndis/host/host.h"
#include "sim/air/medium.h"
#include "sim/device/dma_tx.h"
#include "sim/device/family.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/fw_nic.h"

namespace wlansim {

// Prints every queue configuration the simulated adapter recorded, in order.
void PrintQueueConfigs(sim::ucode::SimNic& nic);

// Brings the hardware layer alone up on a fresh adapter of the family (polled, or by
// interrupt), prints what it learned and halts it. 0, or 1 when the bring-up failed.
int RunHardwareLayer(sim::device::Family family, bool interrupt, const std::string& image_dir);

// Resets the virtual clock and the host's contract and error logs, and loads the driver
// shared object at `driver_path` (nullptr, with the reason on stderr, when it does not
// load). `options` is set for an adapter of the family on an open network, on the
// microcode image from `image_dir` when one is named (the host's files are read there
// then); the device models are the caller's.
std::unique_ptr<platform::ndis::host::Driver> LoadDriver(const std::string& driver_path, sim::device::Family family,
                                                         const std::string& image_dir,
                                                         sim::host::SimAdapterOptions* options);

// The host's device-model factory: a fresh M(adapter, args...) for each adapter, the
// latest one's address left in `*out`.
template <typename M, typename... Args>
std::function<std::shared_ptr<void>(sim::device::SimAdapter&)> ModelsInto(M** out, Args... args) {
  return [out, args...](sim::device::SimAdapter& d) {
    auto m = std::make_shared<M>(d, args...);
    *out = m.get();
    return std::static_pointer_cast<void>(m);
  };
}

// Prints each contract violation the host recorded, one a line; how many there were.
size_t PrintViolations();

// Unloads driver and prints the leak check: rc, or 1 when the host recorded a violation.
int UnloadAndCheck(platform::ndis::host::Driver& driver, int rc);

// Loads the driver shared object at `driver_path` into the NDIS host over a fresh adapter
// of the family, initialises, restarts, scans, connects to the open access point as the
// operating system does (its air written to the pcap file `capture`), pauses and halts it,
// and prints each state, the error log, the attributes, the ports, the connection's steps,
// the status indications and the leak check. 0, or 1 on any failure or contract violation.
int RunDriver(sim::device::Family family, const std::string& driver_path, const std::string& image_dir,
              const std::string& capture);

// The OS's connection to the scan scenario's open access point over `adapter` (running,
// after a scan): desired network, scan, BSS list, connect request, traffic both ways and
// the disconnect, each step printed with its virtual time; the air is written to `capture`.
// 0, or 1 when the connection or the traffic failed.
int RunOsConnection(platform::ndis::host::HostAdapter& adapter, sim::device::Family family, sim::device::TxDma& dma,
                    sim::ucode::Microcode& microcode, sim::air::Medium& medium, const std::string& capture);

// The roam scenes (fade and vanish) with wlanmp6 loaded from `driver_path`, both scenes'
// air written to `capture` when it is not empty (the second scene's stamps after the
// first's); 0, or 1 when a scene did not reach its roaming completion or a contract was
// broken.
int RunRoam(sim::device::Family family, const std::string& driver_path, const std::string& capture = "");

// The rate scene with wlanmp6 loaded from `driver_path` (sim/ucode/rate_watch.h), its air
// written to `capture` when it is not empty; 0, or 1 when the station did not connect or a
// contract was broken.
int RunRates(sim::device::Family family, const std::string& driver_path, const std::string& capture = "");

// Loads the driver as RunDriver does, with three open APs of one SSID on the air, runs the
// OS's connection road and prints the BSS list, the AP chosen and the connection
// indications, then disconnects. 0, or 1 when the connection did not complete with 0.
int RunPolicyAir(sim::device::Family family, const std::string& driver_path, const std::string& image_dir,
                 const std::string& capture = "");

// Loads the driver as RunDriver does with a WMM AP whose voice category requires
// admission, connects as the OS does and asks for power save, and prints the request's QoS
// element, the parameters of each access category, one frame of each user priority with its
// TID and the power-save changes; the air goes to `capture`. 0, or 1 on a failure.
int RunQos(sim::device::Family family, const std::string& driver_path, const std::string& capture);
// --dls: a direct link to the BSS's second station asked for through the host, a burst
// sent over it, view 2; 0 when the link carried the burst and nothing leaked.
int RunDls(sim::device::Family family, const std::string& driver_path, const std::string& capture);

// Loads wlanmp6 (at `driver_path`) on a simulated adapter of the family and the WiMAX
// miniport on a simulated WiMAX adapter, then the protocol driver at `wmxlnk_path`, which
// refuses the first and binds the second; a user-mode program on \\.\WMXLNK waits for
// the binds, enumerates, binds its handle, queries and sets an OID, waits for an
// indication and reads the stream. Prints each step; 0, or 1 on any failure, leak or
// contract violation.
int RunWimax(sim::device::Family family, const std::string& driver_path, const std::string& wmxlnk_path);

}  // namespace wlansim
