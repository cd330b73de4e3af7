cmake_minimum_required(VERSION 3.25)
# Fails when the plug-in records among the libraries it needs any beyond the
# C and C++ runtimes (and a sanitizer's): the X libraries, libpng and libjpeg
# are loaded at run time, where a browser without them still loads the
# plug-in.
execute_process(COMMAND readelf -d ${PLUGIN} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PLUGIN}")
endif()
string(REGEX MATCHALL "NEEDED[^\n]*\\[([^]\n]+)\\]" rows "${dyn}")
set(allowed "^(libc|libm|libstdc\\+\\+|libgcc_s|libpthread|libdl|ld-linux-x86-64|libasan|libubsan|libtsan)\\.so")
foreach(row IN LISTS rows)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" lib "${row}")
  if(NOT lib MATCHES "${allowed}")
    message(FATAL_ERROR "${PLUGIN} needs ${lib}:\n${dyn}")
  endif()
endforeach()
