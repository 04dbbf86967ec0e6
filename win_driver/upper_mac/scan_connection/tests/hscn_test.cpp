// The scan service's rules as tables: the freshness table and the periodic delays.
#include <gtest/gtest.h>

#include "win_driver/upper_mac/scan_connection/hscn_internal.h"

namespace {

// Checks two pure rules of the scan service against literal tables, with no host or clock running.
// The first case looks up whether a scan is allowed for a mode, freshness, load and requester, and
// with which two timing values. The second computes the periodic scan delay from a set of inputs.
// The cases share no state, and each row stands alone.
TEST(HscnFreshness, TableRowByRow) {
  struct Row {
    ULONG mode, f, load;
    bool os;
    ULONG allowed, out, suspend;
  };
  // The requester can decide alone: mode 0, freshness 0, load 1 gives 40 and 3000 when `os` is
  // false, but is refused when it is true.
  const Row rows[] = {
      {0, 0, 0, false, 1, 600, 100},  {0, 0, 1, false, 1, 40, 3000},  {0, 0, 1, true, 0, 0, 0},
      {0, 0, 2, false, 0, 0, 0},      {0, 0, 5, false, 0, 0, 0},      {0, 0, 3, false, 0, 0, 0},
      {1, 0, 1, false, 1, 40, 3000},  {2, 1, 1, true, 0, 0, 0},       {1, 1, 0, true, 1, 600, 100},
      {1, 1, 1, false, 1, 120, 1000}, {1, 1, 1, true, 0, 0, 0},       {1, 1, 2, false, 1, 40, 3000},
      {1, 1, 5, false, 1, 40, 3000},  {1, 1, 5, true, 0, 0, 0},       {1, 1, 3, false, 0, 0, 0},
      {1, 2, 0, true, 1, 600, 100},   {1, 2, 1, true, 1, 600, 100},   {1, 2, 2, true, 1, 600, 100},
      {1, 2, 5, false, 1, 40, 3000},  {1, 2, 5, true, 0, 0, 0},       {1, 2, 4, false, 0, 0, 0},
      {1, 3, 0, false, 0, 0, 0},
  };
  for (const Row& r : rows) {
    ULONG out = 0, suspend = 0;
    // The lookup takes the mode last, while the rows list it first.
    EXPECT_EQ(prvHscnLookupFreshnessControlTbl(r.f, r.load, r.os, r.mode, &out, &suspend), r.allowed)
        << "mode " << r.mode << " F " << r.f << " L " << r.load << " os " << r.os;
    // For a refused row the outputs are not compared, so the zeros in its last two columns are
    // only fillers.
    if (r.allowed) {
      EXPECT_EQ(out, r.out);
      EXPECT_EQ(suspend, r.suspend);
    }
  }
}

TEST(HscnSchedule, DelaysOfEveryCase) {
  // Ten million units to the second, so sinceNoCandidate counts in steps of 100 ns.
  constexpr LONGLONG kSecond = 10000000;
  struct Row {
    const char* what;
    HscnDelayInputs in;
    ULONG delay;
  };
  auto base = [] { return HscnDelayInputs{}; };
  // Changes a default-initialised copy, so a row names only the inputs that differ from the
  // defaults.
  auto with = [&](auto f) {
    HscnDelayInputs in = base();
    f(in);
    return in;
  };
  // The step falls exactly at 60 s: 599999999 units still give 5000, 600000000 give 22000, and 120
  // s give 64000. A fixed period replaces the computed delay, and association picks which one:
  // with fixAssociated 9000 and fixDisassociated 1, the associated row expects 9000.
  const Row rows[] = {
      {"no network", base(), 64000},
      {"no network, battery, state 4", with([](auto& i) { i.powerState = 4; }), 120000},
      {"no network, battery, state 5", with([](auto& i) { i.powerState = 5; }), 180000},
      {"no network, mains, state 5", with([](auto& i) { i.powerState = 5, i.powerSource = 1; }), 64000},
      {"network, mains", with([](auto& i) { i.desiredNetwork = true, i.powerSource = 1; }), 5000},
      {"network, 60 s", with([&](auto& i) { i.desiredNetwork = true, i.sinceNoCandidate = 60 * kSecond - 1; }), 5000},
      {"network, just over 60 s", with([&](auto& i) { i.desiredNetwork = true, i.sinceNoCandidate = 60 * kSecond; }),
       22000},
      {"network, 120 s", with([&](auto& i) { i.desiredNetwork = true, i.sinceNoCandidate = 120 * kSecond; }), 64000},
      {"associated", with([](auto& i) { i.desiredNetwork = i.associated = true; }), 64000},
      {"associated, load 1 F 0", with([](auto& i) { i.desiredNetwork = i.associated = true, i.infrastructureMode = 1, i.load = 1; }),
       120000},
      {"associated, load 1 F 1",
       with([](auto& i) { i.desiredNetwork = i.associated = true, i.infrastructureMode = 1, i.load = 1, i.freshness = 1; }),
       64000},
      {"associated, load 5 F 2",
       with([](auto& i) { i.desiredNetwork = i.associated = true, i.infrastructureMode = 1, i.load = 5, i.freshness = 2; }),
       120000},
      {"associated, LP, state 5",
       with([](auto& i) { i.desiredNetwork = i.associated = true, i.lpEnabled = true, i.powerState = 5; }), 128000},
      {"OS requested", with([](auto& i) { i.osRequested = true; }), 0},
      {"OS requested, fixed period", with([](auto& i) { i.osRequested = true, i.fixDisassociated = 7000; }), 7000},
      {"associated, fixed period", with([](auto& i) { i.associated = true, i.fixAssociated = 9000, i.fixDisassociated = 1; }),
       9000},
  };
  for (const Row& r : rows) EXPECT_EQ(hscnPeriodicDelay(r.in), r.delay) << r.what;
}

}  // namespace
