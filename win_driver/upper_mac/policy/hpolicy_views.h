// The policy's diagnostic text views (views 1 and 10) and their prints.
#pragma once

#include "win_driver/upper_mac/policy/hpolicy_internal.h"

struct VornTextBuffer;

// One row of the roaming view.
struct VornCandidateRecord {
  ULONG ssidLength;
  UCHAR ssid[32];
  UCHAR bssid[6];
  LONG rssi;
  LONG txRate;
  LONG throughput;
  LONG priorityDelta;
  LONG weighted[kMatchingCriteria];
  UCHAR isActive;
  UCHAR hasNeighbor;
  LONG neighborMinRssi;
  LONG priority;
};

