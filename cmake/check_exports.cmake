# Fails unless the shared library LIBRARY exports exactly the functions the
# header HEADER declares: run as
#   cmake -DHEADER=... -DLIBRARY=... -DNM=... -P check_exports.cmake
include(${CMAKE_CURRENT_LIST_DIR}/MensuraExports.cmake)
mensura_header_exports("${HEADER}" wanted)

# Every MENSURA_API declaration must have given a name: a declaration the
# reader above misses would otherwise go unexported and unnoticed.
file(READ "${HEADER}" text)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "\n${text}")
string(REGEX MATCHALL "\n[ ]*MENSURA_API " declarations "${text}")
list(LENGTH declarations declared)
list(LENGTH wanted named)
if(NOT declared EQUAL named OR named EQUAL 0)
  message(FATAL_ERROR "${HEADER}: ${declared} MENSURA_API declarations, ${named} names read")
endif()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(exported "")
foreach(line IN LISTS lines)
  # "address type name[@version]"; the version node itself is no export.
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^@ ]+)")
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND exported "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()
list(SORT exported)

set(extra ${exported})
list(REMOVE_ITEM extra ${wanted})
set(missing ${wanted})
list(REMOVE_ITEM missing ${exported})
if(extra OR missing)
  message(FATAL_ERROR "${LIBRARY} exports differ from ${HEADER}:\n"
    "  exported, not declared: ${extra}\n  declared, not exported: ${missing}")
endif()
list(LENGTH exported count)
message(STATUS "${LIBRARY}: exactly the ${count} functions of ${HEADER}")
