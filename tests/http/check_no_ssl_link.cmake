# Fails when the shared object or program BIN records libssl or libcrypto
# among the libraries it needs: the download client binds them at run time,
# so a machine without libssl3 still loads the plug-in.
execute_process(COMMAND readelf -d ${BIN} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${BIN}")
endif()
if(dyn MATCHES "NEEDED[^\n]*(libssl|libcrypto)")
  message(FATAL_ERROR "${BIN} is linked against OpenSSL:\n${dyn}")
endif()
