# Warnings, sanitizers and the flags of the plug-in's own libraries.

set(KIV_WARNINGS -Wall -Wextra)
if(KIV_WERROR)
  list(APPEND KIV_WARNINGS -Werror)
endif()

set(KIV_SANITIZE_FLAGS "")
if(KIV_SANITIZE)
  set(KIV_SANITIZE_FLAGS -fsanitize=${KIV_SANITIZE} -fno-omit-frame-pointer)
  if(KIV_SANITIZE MATCHES "undefined")
    list(APPEND KIV_SANITIZE_FLAGS -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${KIV_SANITIZE_FLAGS})
  add_link_options(${KIV_SANITIZE_FLAGS})
endif()

# Hardening of optimised builds, as Debian builds its packages: fortified
# libc calls (checked at compile time and at run time) and every symbol bound
# at load, so the relocation tables can be read-only for the whole run.
# Sanitizer and fuzz builds go without: fortified calls bypass the sanitizers'
# interceptors.
if(KIV_SANITIZE OR KIV_FUZZ)
  set(KIV_HARDENED 0)
else()
  set(KIV_HARDENED "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
endif()
add_compile_options($<${KIV_HARDENED}:-U_FORTIFY_SOURCE> $<${KIV_HARDENED}:-D_FORTIFY_SOURCE=2>)
add_link_options($<${KIV_HARDENED}:LINKER:-z,relro> $<${KIV_HARDENED}:LINKER:-z,now>)

if(KIV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (CXX=clang++)")
  endif()
  # Instrument everything for coverage; the fuzz targets add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# kiv_library(name sources...): one of the plug-in's static libraries. They are
# linked into the plug-in and straight into the tests, built without
# exceptions (nothing may unwind across the C boundary) and with hidden
# symbols, so only the NPAPI entry points leave the shared object.
function(kiv_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS} -fno-exceptions -fvisibility=hidden
                                         -fvisibility-inlines-hidden)
endfunction()
