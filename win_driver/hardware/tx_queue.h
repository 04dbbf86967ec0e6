// Transmit and command queues: see txq_queue.h.
#pragma once

#include "win_driver/hardware/txq_queue.h"
