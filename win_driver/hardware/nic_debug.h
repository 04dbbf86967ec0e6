// Firmware debug module: see dbm_dump.h.
#pragma once

#include "win_driver/hardware/dbm_dump.h"
