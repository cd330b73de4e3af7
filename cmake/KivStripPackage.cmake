# Run by CPack once the package's files are staged: keeps the plug-in's debug
# information in npkivarena.so.debug beside the package, then strips the
# staged plug-in and links it to that file by name.
find_program(KIV_OBJCOPY objcopy REQUIRED)
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/npkivarena.so")
if(NOT staged)
  message(FATAL_ERROR "no npkivarena.so staged below ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
set(debug "${CPACK_PACKAGE_DIRECTORY}/npkivarena.so.debug")
foreach(plugin IN LISTS staged)
  foreach(step IN ITEMS "--only-keep-debug;${plugin};${debug}"
                        "--strip-unneeded;--remove-section=.comment;--remove-section=.note;${plugin}"
                        "--add-gnu-debuglink=${debug};${plugin}")
    execute_process(COMMAND ${KIV_OBJCOPY} ${step} RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "objcopy ${step}: ${err}")
    endif()
  endforeach()
endforeach()
file(CHMOD "${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
