// The device models of an adapter the host loads the driver over, with an air of its own:
// the medium first (so that what reaches it goes before it), the transmit models of the
// family with the microcode's cipher, the DMA engine, the microcode and its receive model
// listening on the medium.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/air/ac_tx_model.h"
#include "sim/air/medium.h"
#include "sim/device/dma_tx.h"
#include "sim/device/family.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/rx_model.h"

namespace wlansim {

struct AirModels {
  AirModels(sim::device::SimAdapter& d, sim::device::Family family)
      : dev(d),
        transmit(medium, [this] { return Channel(); }),
        ac(medium, [this] { return Channel(); }, family == sim::device::Family::Brisel),
        older(family == sim::device::Family::Brisel || family == sim::device::Family::Tolvar),
        loader(d),
        dma(d, &loader),
        microcode(d, dma),
        receiver(d, microcode) {
    microcode.SetOwnStatistics(true);  // a statistics notification every beacon interval once associated
    transmit.SetCipher(microcode.cipher().TransmitHook());
    ac.SetCipher(microcode.cipher().TransmitHook());
    dma.SetFrameResponder(
        [this](const sim::device::TxDma::Frame& f) { return older ? ac.Answer(f) : transmit.Answer(f); });
    receiver.Attach(&medium);
  }
  ~AirModels() {
    receiver.Attach(nullptr);
    dma.SetFrameResponder(nullptr);
  }
  AirModels(const AirModels&) = delete;
  AirModels& operator=(const AirModels&) = delete;
  // Frames go out on the main RXON's channel (6 before there is one).
  uint16_t Channel() {
    uint16_t c = 6;
    dev.WithLock([&] {
      const auto rxon = microcode.commands().RxOnOf(0);
      if (rxon && rxon->channel) c = rxon->channel;
    });
    return c;
  }
  sim::device::SimAdapter& dev;
  sim::air::Medium medium;
  sim::air::TransmitModel transmit;
  sim::air::AcTransmitModel ac;  // the older families' transmit commands
  bool older;
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
  sim::ucode::RxModel receiver;
};

// Initialises adapter, whose device models are *models, and has the medium write its air
// to capture when one is named. False, with the reason on stderr, when either fails; a
// capture that cannot be written halts the adapter and unloads driver first.
inline bool StartOnAir(sim::host::SimHostAdapter& adapter, platform::ndis::host::Driver& driver, AirModels* models,
                       const std::string& capture) {
  if (adapter.Initialize() != NDIS_STATUS_SUCCESS || !models) {
    std::fprintf(stderr, "wlansim: initialise failed\n");
    return false;
  }
  if (!capture.empty() && !models->medium.CaptureTo(capture)) {
    std::fprintf(stderr, "wlansim: cannot write %s\n", capture.c_str());
    adapter.Halt();
    driver.Unload();
    return false;
  }
  return true;
}

}  // namespace wlansim
