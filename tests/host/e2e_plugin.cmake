cmake_minimum_required(VERSION 3.25)
# Builds a second copy of the plug-in whose engine download points at a
# loopback server and expects the reference engine's digest, for the
# end-to-end test. The digest is known only once the engine is built, so this
# runs at build time:
#   cmake -DSOURCE= -DBINARY= -DENGINE= -DURL= -DGENERATOR= -DCXX= -DC= -DBUILD_TYPE= -DSANITIZE= -P e2e_plugin.cmake
file(SHA256 ${ENGINE} digest)
# Everything compiled into the copy; a change of any of them reconfigures it.
set(settings "${URL} ${digest} ${CXX} ${BUILD_TYPE} ${SANITIZE}")
set(stamp ${BINARY}/settings.stamp)
set(old "")
if(EXISTS ${stamp})
  file(READ ${stamp} old)
endif()
if(NOT old STREQUAL settings OR NOT EXISTS ${BINARY}/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
                          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${C} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
                          -DKIV_SANITIZE=${SANITIZE} -DKIV_BUILD_TESTS=OFF
                          -DKIV_ENGINE_URL=${URL} -DKIV_ENGINE_SHA256=${digest}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring the end-to-end plug-in failed")
  endif()
  file(WRITE ${stamp} "${settings}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target npkivarena kivfetch RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the end-to-end plug-in failed")
endif()
