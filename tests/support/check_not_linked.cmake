# Fails when the shared object or program BIN records among the libraries it
# needs one whose name begins with any of LIBS (a "|"-separated list): those
# are bound at run time, so a machine without them still loads the program.
execute_process(COMMAND readelf -d ${BIN} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${BIN}")
endif()
if(dyn MATCHES "NEEDED[^\n]*(${LIBS})")
  message(FATAL_ERROR "${BIN} is linked against ${CMAKE_MATCH_1}:\n${dyn}")
endif()
