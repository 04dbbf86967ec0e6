# Runs wlansim's modes that print statuses, indications and reasons and checks that each is
# printed by name: no bare status number after such a word, no rate in 500 kb/s units.
#   cmake -DWLANSIM=<program> -P check_names.cmake
foreach(mode "" "--roam" "--adhoc" "--connect" "--ampdu" "--choose" "--family tolvar --send" "--hardware-only")
  separate_arguments(args UNIX_COMMAND "${mode}")
  execute_process(COMMAND ${WLANSIM} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "wlansim ${mode} failed (${rc}):\n${out}${err}")
  endif()
  string(REGEX MATCH "[^\n]*(indication|status|request|confirm|reason|completed|again|disconnect|alonNicConfig) 0x[0-9A-Fa-f]+[^\n]*" bare "${out}")
  string(REGEX MATCH "[^\n]*500 kb/s[^\n]*" units "${out}")
  if(bare OR units)
    message(FATAL_ERROR "wlansim ${mode} prints a bare code:\n${bare}${units}")
  endif()
endforeach()
