# Runs wlansim --secure NETWORK with its capture at PCAP and checks that it joined, that
# data went both ways protected, and that tshark (when installed) reads the capture with
# no malformed frame or warning and, with the key line wlansim printed, decrypts every
# protected data frame (to the scenario's EtherType or EAPOL).
#   cmake -DWLANSIM=<program> -DFAMILY=<family> -DNETWORK=<network> -DPCAP=<file> -P check_secure.cmake
file(REMOVE ${PCAP})
execute_process(COMMAND ${WLANSIM} --family ${FAMILY} --secure ${NETWORK} --capture ${PCAP} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wlansim --secure ${NETWORK} failed (${rc}):\n${out}\n${err}")
endif()
foreach(line "secure     connected" "sent 8, 8 completed with success; the AP took 8 (8 protected)"
        "the AP sent 8 (8 protected), 8 indicated to NDIS")
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "wlansim's output lacks \"${line}\":\n${out}")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/tshark_check.cmake)
tshark_expert_check(${PCAP})
if(NOT TSHARK)
  return()
endif()
if(NOT out MATCHES "read with  tshark -r [^ ]+ -o (wlan.enable_decryption:TRUE) -o '(uat:80211_keys:[^']+)'")
  message(FATAL_ERROR "wlansim printed no tshark line:\n${out}")
endif()
set(keys -o ${CMAKE_MATCH_1} -o "${CMAKE_MATCH_2}")
execute_process(COMMAND ${TSHARK} -n -r ${PCAP} ${keys} -Y "wlan.fc.type == 2 && wlan.fc.protected == 1" -T fields
                        -e frame.number -e llc.type OUTPUT_VARIABLE rows ERROR_QUIET)
string(REGEX MATCHALL "[0-9]+\t0x(88b5|888e)" plain "${rows}")
string(REGEX MATCHALL "\n" all "${rows}")
list(LENGTH plain decrypted)
list(LENGTH all frames)
if(frames LESS 16 OR NOT decrypted EQUAL frames)
  message(FATAL_ERROR "tshark decrypts ${decrypted} of ${frames} protected data frames of ${PCAP}:\n${rows}")
endif()
