# Runs wlansim's default scenario with its capture at PCAP and checks that it connected,
# exchanged traffic and disconnected, and that tshark (when installed) reads the capture
# without a malformed packet or a warning.
#   cmake -DWLANSIM=<program> -DFAMILY=<family> -DPCAP=<file> -P check_capture.cmake
file(REMOVE ${PCAP})
execute_process(COMMAND ${WLANSIM} --family ${FAMILY} --capture ${PCAP} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wlansim failed (${rc}):\n${out}\n${err}")
endif()
foreach(line "os road    connected" "traffic    sent 16 lists, 16 completed with success, 16 reached the AP"
        "16 indicated to NDIS" "indication disassociation" "frame      deauthentication")
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "wlansim's output lacks \"${line}\":\n${out}")
  endif()
endforeach()
if(NOT EXISTS ${PCAP})
  message(FATAL_ERROR "no capture at ${PCAP}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/tshark_check.cmake)
tshark_expert_check(${PCAP})
if(NOT TSHARK)
  return()
endif()
execute_process(COMMAND ${TSHARK} -n -r ${PCAP} -Y "wlan.fc.type_subtype == 0x00 || wlan.fc.type_subtype == 0x0b || wlan.fc.type_subtype == 0x0c"
                OUTPUT_VARIABLE frames ERROR_QUIET)
string(REGEX MATCHALL "\n" lines "${frames}")
list(LENGTH lines count)
if(count LESS 4)
  message(FATAL_ERROR "tshark finds too few connection frames in ${PCAP}:\n${frames}")
endif()
