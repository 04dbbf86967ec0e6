#include "win_driver/upper_mac/scan_connection/tests/hmfm_fixture.h"
