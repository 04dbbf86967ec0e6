// A recording double of the upper MAC's adaptation interface (hmac_adl.h and
// hmac_adl_ndis6.h): it stands for the driver build's binding in a program that links the
// upper MAC without one, and keeps every call the upper MAC made, in order.
#pragma once

#include <string>
#include <vector>

#include "platform/ndis/ndis.h"

struct AdlDoubleCall {
  std::string function;
  NDIS_HANDLE handle;  // the adapter handle or context the call named (null when none)
  ULONG code;          // the status code, or the completion status
  ULONG length;
  ULONG port;
};

// The calls made since the last reset.
std::vector<AdlDoubleCall>& adlDoubleCalls();
void adlDoubleReset();
