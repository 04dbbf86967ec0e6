// wlansim --secure: the whole driver joins a protected network through the OS's road.
#pragma once

#include <string>

#include "sim/device/family.h"

namespace wlansim {

// The --secure values: wpa2-psk, wpa-psk, wep, wep-shared.
bool IsSecureNetwork(const std::string& name);

// Loads the driver at `driver_path` as RunDriver does over an air with one AP of
// `network`, joins it as the OS does (security profile, connect, the supplicant's key
// handshakes and key OIDs for the PSK networks), sends and receives data protected,
// disconnects and writes the air to `capture`, printing each step and the tshark line that
// decrypts the capture. 0, or 1 when it did not join or a frame went astray.
int RunSecure(sim::device::Family family, const std::string& driver_path, const std::string& image_dir,
              const std::string& network, const std::string& capture);

}  // namespace wlansim
