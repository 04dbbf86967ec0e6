// What the simulated adapter recorded of the queues the driver configured.
#include <cstdio>

#include "tools/wlansim/wlansim.h"

namespace wlansim {

void PrintQueueConfigs(sim::ucode::SimNic& nic) {
  const auto configs = nic.dma.QueueConfigs();
  std::printf("queue configurations the adapter recorded: %zu\n", configs.size());
  if (configs.empty()) return;
  std::printf("  queue  fifo  mode  active  window  frames  station/TID  aggregation  start\n");
  for (const auto& c : configs)
    std::printf("  %5u  %4u  %4u  %6u  %6u  %6u  %11u  %11u  %5u\n", c.queue, c.fifo, c.scheduler_mode, c.active,
                c.window, c.frame_limit, c.station_tid, c.aggregation, c.start_position);
}

}  // namespace wlansim
