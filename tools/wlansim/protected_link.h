// The protected step of the connect scenario: a pairwise key set by internal command, then
// data both ways with an access point that keeps its own ciphers.
#pragma once

#include <string>

#include "platform/ndis/ndis_constants.h"
#include "sim/air/medium.h"
#include "sim/device/family.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/flow.h"

namespace wlansim {

// The --cipher values, in the order usage gives them.
inline constexpr const char* kLinkCiphers[] = {"wep", "tkip", "ccmp", "ckip"};
bool IsLinkCipher(const std::string& name);

// With the lower MAC of `family` associated with the access point `bssid` on `channel`:
// sets the pairwise key of `cipher` (one of kLinkCiphers) by MMAC_CMD_KEY_SET, gives the
// same key to a serving AP of `medium` that encrypts and decrypts with its own code, has
// the AP send three MSDUs and the station three, and prints what each side took and the
// tshark line that reads `capture` (the file the medium writes). 0, or 1 when a key was
// refused or an MSDU was lost, doubled, changed or sent in the clear.
int RunProtectedLink(FlowProcessor* fp, sim::ucode::SimNic& nic, NDIS_HANDLE adapter, sim::device::Family family,
                     const unsigned char* bssid, unsigned short channel, const std::string& cipher,
                     sim::air::Medium& medium, const std::string& capture);

}  // namespace wlansim
