# Runs wlansim with each malformed, unknown or conflicting command line and checks the exit
# code (2, the usage line on stderr) and the message; a capture that cannot be written
# (exit 1); the image files and the trace of a failed run; then --list and --help (exit 0).
#   cmake -DWLANSIM=<program> -P check_options.cmake
# Each case: the arguments, then '|', then a text the message must hold.
set(cases
    "--burst abc|'--burst abc': the count is a whole number from 1 to 1000000"
    "--burst -3|'--burst -3': the count is a whole number"
    "--burst 0|'--burst 0': the count is a whole number"
    "--burst 1000001|the count is a whole number"
    "--burst|'--burst' needs a value"
    "--roam --connect|'--roam' and '--connect' are two modes: give one"
    "--scan --scan|'--scan' given twice"
    "--bogus|unknown option '--bogus'"
    "-x|unknown option '-x'"
    "--family|'--family' needs a value"
    "--family --roam|'--family' needs a value"
    "--family x|unknown family 'x'"
    "--family brisel --family tolvar|'--family' given twice"
    "--interrupt|'--interrupt' is not an option of the default run"
    "--connect --amsdu|'--amsdu' is not an option of '--connect'"
    "--connect --cipher wpa|unknown cipher 'wpa' (wep, tkip, ccmp or ckip)"
    "--connect --cipher|'--cipher' needs a value"
    "--send --cipher ccmp|'--cipher' is not an option of '--send'"
    "--cipher ccmp|'--cipher' is not an option of the default run"
    "--secure|'--secure' needs a value"
    "--secure wpa3|unknown network 'wpa3' (wpa2-psk, wpa-psk, wep or wep-shared)"
    "--secure wep --burst 2|'--burst' is not an option of '--secure'"
    "--lower-only --capture x.pcap|'--capture' is not an option of '--lower-only'"
    "--hardware-only --capture x.pcap|'--capture' is not an option of '--hardware-only'"
    "--scan --image-dir d|'--image-dir' is not an option of '--scan'"
    "--ibss a.pcap --capture b.pcap|'--capture' given twice"
    "--write-images|'--write-images' needs a value"
    "--write-images d --roam|'--write-images' and '--roam' are two modes"
    "--write-images d --trace --image-dir e|'--image-dir' is not an option of '--write-images'"
    "--rates --burst 2|'--burst' is not an option of '--rates'")
foreach(c ${cases})
  string(FIND "${c}" "|" bar)
  string(SUBSTRING "${c}" 0 ${bar} line)
  separate_arguments(args UNIX_COMMAND "${line}")
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${c}" ${from} -1 want)
  execute_process(COMMAND ${WLANSIM} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 2)
    message(FATAL_ERROR "wlansim ${args}: exit ${rc}, not 2\n${out}${err}")
  endif()
  string(FIND "${err}" "${want}" at)
  string(FIND "${err}" "usage: wlansim" usage)
  if(at EQUAL -1 OR usage EQUAL -1)
    message(FATAL_ERROR "wlansim ${args}: stderr lacks \"${want}\" or the usage line:\n${err}")
  endif()
endforeach()
# A capture that cannot be written fails the run (exit 1), in every mode that captures.
foreach(mode "" "--adhoc" "--ibss" "--qos" "--dls" "--burst 2" "--send --burst 2" "--connect" "--connect --cipher wep" "--secure wep" "--send" "--receive" "--choose" "--roam"
        "--ampdu" "--scan")
  separate_arguments(args UNIX_COMMAND "${mode} --capture ${CMAKE_CURRENT_BINARY_DIR}/no-such-dir/x.pcap")
  execute_process(COMMAND ${WLANSIM} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${err}" "wlansim: cannot write" at)
  if(NOT rc EQUAL 1 OR at EQUAL -1)
    message(FATAL_ERROR "wlansim ${args}: exit ${rc}, not 1 with the file named:\n${out}${err}")
  endif()
endforeach()
# --write-images writes what --image-dir reads; a missing file is named; a file that does not
# load fails the run, which prints the driver's trace on stderr unasked.
set(images ${CMAKE_CURRENT_BINARY_DIR}/wlansim_images)
file(REMOVE_RECURSE ${images})
execute_process(COMMAND ${WLANSIM} --write-images ${images} --family tolvar RESULT_VARIABLE rc OUTPUT_VARIABLE out)
execute_process(COMMAND ${WLANSIM} --family tolvar --lower-only --image-dir ${images} --trace RESULT_VARIABLE rc2
                OUTPUT_VARIABLE out2 ERROR_VARIABLE err2)
if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT out2 MATCHES "NIC set-up        complete"
   OR NOT out2 MATCHES "trace      the lower MAC's breadcrumb ring: [1-9]")
  message(FATAL_ERROR "--write-images then --image-dir --trace: exit ${rc}, ${rc2}:\n${out}${out2}${err2}")
endif()
file(REMOVE ${images}/mu_d0_inst.bin)
execute_process(COMMAND ${WLANSIM} --family tolvar --lower-only --image-dir ${images} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "no image file [^\n]*mu_d0_inst.bin \\(wlansim --write-images [^\n]* --family tolvar")
  message(FATAL_ERROR "a missing image file: exit ${rc}:\n${err}")
endif()
file(WRITE ${images}/mu_d0_inst.bin "")
execute_process(COMMAND ${WLANSIM} --family tolvar --lower-only --image-dir ${images} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "trace      the lower MAC's breadcrumb ring: [1-9][0-9]* breadcrumbs.*PrepareImage")
  message(FATAL_ERROR "an image that does not load: exit ${rc}, no trace on stderr:\n${out}${err}")
endif()
file(REMOVE_RECURSE ${images})
# The whole driver's trace, read through the host.
execute_process(COMMAND ${WLANSIM} --trace --capture ${CMAKE_CURRENT_BINARY_DIR}/wlansim_trace.pcap RESULT_VARIABLE rc
                OUTPUT_VARIABLE out)
file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/wlansim_trace.pcap)
if(NOT rc EQUAL 0 OR NOT out MATCHES "trace      the driver's breadcrumb ring \\(its log OID\\): [1-9]")
  message(FATAL_ERROR "wlansim --trace: exit ${rc}:\n${out}")
endif()
execute_process(COMMAND ${WLANSIM} --list RESULT_VARIABLE rc OUTPUT_VARIABLE out)
string(REGEX MATCHALL "\n" lines "${out}")
list(LENGTH lines count)
if(NOT rc EQUAL 0 OR NOT count EQUAL 19 OR NOT out MATCHES "--roam +connects" OR NOT out MATCHES "--rates +sends")
  message(FATAL_ERROR "wlansim --list: exit ${rc}, ${count} lines:\n${out}")
endif()
execute_process(COMMAND ${WLANSIM} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: wlansim")
  message(FATAL_ERROR "wlansim --help: exit ${rc}:\n${out}")
endif()
