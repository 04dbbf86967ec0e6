// wlansim's print of the policy's view of the link: the association status word, the
// current profile and the PHY lists, read through the host as the management software
// and the OS read them.
#pragma once

namespace platform::ndis::host {
class HostAdapter;
}

namespace wlansim {

void PrintPolicyView(platform::ndis::host::HostAdapter& adapter);

}  // namespace wlansim
