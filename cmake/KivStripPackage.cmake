# Run by CPack once the package's files are staged: keeps the debug
# information of the plug-in and of its fetch helper in npkivarena.so.debug
# and kivfetch.debug beside the package, then strips each staged file and
# links it to its debug file by name.
find_program(KIV_OBJCOPY objcopy REQUIRED)
foreach(name IN ITEMS npkivarena.so kivfetch)
  file(GLOB_RECURSE staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/${name}")
  if(NOT staged)
    message(FATAL_ERROR "no ${name} staged below ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  endif()
  set(debug "${CPACK_PACKAGE_DIRECTORY}/${name}.debug")
  foreach(binary IN LISTS staged)
    foreach(step IN ITEMS "--only-keep-debug;${binary};${debug}"
                          "--strip-unneeded;--remove-section=.comment;--remove-section=.note;${binary}"
                          "--add-gnu-debuglink=${debug};${binary}")
      execute_process(COMMAND ${KIV_OBJCOPY} ${step} RESULT_VARIABLE rc ERROR_VARIABLE err)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "objcopy ${step}: ${err}")
      endif()
    endforeach()
  endforeach()
  file(CHMOD "${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
