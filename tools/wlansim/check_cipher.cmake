# Runs the connect scenario protected (--connect --cipher CIPHER) with its capture at PCAP
# and checks that both directions held (each side took each MSDU once, protected), that
# tshark (when installed) reads the capture with no malformed frame or warning, and, for
# the ciphers it takes keys of (WEP, CCMP), that the printed tshark line decrypts every
# protected data frame to the scenario's EtherType.
#   cmake -DWLANSIM=<program> -DFAMILY=<family> -DCIPHER=<cipher> -DPCAP=<file> -P check_cipher.cmake
file(REMOVE ${PCAP})
execute_process(COMMAND ${WLANSIM} --family ${FAMILY} --connect --cipher ${CIPHER} --capture ${PCAP} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wlansim --connect --cipher ${CIPHER} failed (${rc}):\n${out}\n${err}")
endif()
foreach(line "pairwise key set             status NDIS_STATUS_SUCCESS"
        "the AP sent 3 protected MSDUs (0 in the clear); 3 indicated, 3 equal to what was sent"
        "3 MSDUs: 3 completed, 0 failed; the AP took 3 (3 protected, 3 equal to what was sent), 0 in the clear")
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "wlansim's output lacks \"${line}\":\n${out}")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/tshark_check.cmake)
tshark_expert_check(${PCAP})
if(NOT TSHARK OR NOT out MATCHES "decrypt with +tshark -r [^ ]+ -o (wlan.enable_decryption:TRUE) -o '(uat:80211_keys:[^']+)'")
  return()
endif()
set(keys -o ${CMAKE_MATCH_1} -o "${CMAKE_MATCH_2}")
execute_process(COMMAND ${TSHARK} -n -r ${PCAP} ${keys} -Y "wlan.fc.type == 2 && wlan.fc.protected == 1" -T fields
                        -e frame.number -e llc.type OUTPUT_VARIABLE rows ERROR_QUIET)
string(REGEX MATCHALL "[0-9]+\t0x88b5" plain "${rows}")
string(REGEX MATCHALL "\n" all "${rows}")
list(LENGTH plain decrypted)
list(LENGTH all frames)
if(frames LESS 6 OR NOT decrypted EQUAL frames)
  message(FATAL_ERROR "tshark decrypts ${decrypted} of ${frames} protected data frames of ${PCAP}:\n${rows}")
endif()
