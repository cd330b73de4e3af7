# Fails when the program BIN records libpng or libjpeg among the shared
# libraries it needs.
execute_process(COMMAND readelf -d ${BIN} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${BIN}")
endif()
if(dyn MATCHES "NEEDED[^\n]*(libpng|libjpeg)")
  message(FATAL_ERROR "${BIN} is linked against libpng or libjpeg:\n${dyn}")
endif()
