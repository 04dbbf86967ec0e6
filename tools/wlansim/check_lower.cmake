# Runs wlansim --lower-only for one family and checks the start-up steps: each printed in
# its order with its virtual time, from the NIC calibration through the calibration's
# radio grant (its override, host-interrupt timeout and crystal calibration) and the
# radio's release to the set-up.
#   cmake -DWLANSIM=<program> -DFAMILY=<family> -P check_lower.cmake
execute_process(COMMAND ${WLANSIM} --family ${FAMILY} --lower-only RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
set(t " +[0-9]+\\.[0-9][0-9][0-9]  ")
if(FAMILY STREQUAL "brisel")
  set(timeout " +-  host-interrupt timeout of the calibration written: none: the chip has no such register")
else()
  set(timeout "${t}host-interrupt timeout of the calibration written: 16")
endif()
if(FAMILY STREQUAL "calvex-a" OR FAMILY STREQUAL "calvex-b")
  set(crystal "${t}crystal calibration \\(176\\) taken by the microcode")
else()
  set(crystal " +-  crystal calibration \\(176\\) taken by the microcode: none: PHY type other than 2")
endif()
# A Calvex image carries the transmit-power calibration area, whose bytes 974-1023 are the
# analog override block's: its count reads as no entries there.
if(FAMILY MATCHES "^calvex")
  set(override " +-  analog MIB override \\(79\\) taken by the microcode: none: no override entries in the EEPROM")
else()
  set(override "${t}analog MIB override \\(79\\) taken by the microcode")
endif()
set(steps
    "${t}calibration-pre\n${t}radio asked of coexistence\n${t}radio granted, calibration\n"
    "${t}radio granted to the calibration pass\n${override}\n"
    "${timeout}\n${crystal}\n${t}calibration pass done\n${t}radio given back to coexistence\n"
    "${t}calibration complete\n${t}set-up of the services\n${t}NIC set-up complete\n")
string(CONCAT steps ${steps})
if(NOT rc EQUAL 0 OR NOT out MATCHES "NIC set-up        complete" OR NOT out MATCHES "${steps}"
   OR out MATCHES "not reached")
  message(FATAL_ERROR "wlansim --family ${FAMILY} --lower-only: exit ${rc}, the start-up steps not as expected:\n${out}${err}")
endif()
