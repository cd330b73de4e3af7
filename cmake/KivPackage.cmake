# Installation and the Debian package.
#
#   cmake --install build --prefix /usr       system-wide: /usr/lib/mozilla/plugins
#   cmake --install build --component user    this user:   ~/.mozilla/plugins
#   cpack --config build/CPackConfig.cmake    browser-plugin-kivarena_<version>_<arch>.deb
#
# NPAPI browsers on Linux look for plug-ins in ~/.mozilla/plugins, in
# /usr/lib/mozilla/plugins and in the folders named by MOZ_PLUGIN_PATH.

set(KIV_PLUGIN_INSTALL_DIR "lib/mozilla/plugins" CACHE STRING
    "Where cmake --install puts the plug-in, below the install prefix")
set(KIV_PACKAGE_NAME browser-plugin-kivarena)

# A browser maps the plug-in, it never executes it: no execute bits.
set(kiv_plugin_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS npkivarena LIBRARY DESTINATION ${KIV_PLUGIN_INSTALL_DIR} COMPONENT plugin
        PERMISSIONS ${kiv_plugin_permissions})
# The fetch helper lives beside the plug-in, which looks for it in its own
# folder (and fetches in the browser's process, with a log line, where it is
# missing, or refuses to when confinement is required).
set(kiv_helper_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS kivfetch RUNTIME DESTINATION ${KIV_PLUGIN_INSTALL_DIR} COMPONENT plugin
        PERMISSIONS ${kiv_helper_permissions})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/${KIV_PACKAGE_NAME} COMPONENT plugin)
# The package's change log and copyright file, where Debian's tools look for
# them: the change log compressed the way dpkg and lintian expect (gzip -9,
# no name or time stamp in the header, so two builds give the same bytes).
find_program(KIV_GZIP gzip REQUIRED)
set(kiv_changelog_gz ${CMAKE_BINARY_DIR}/package-doc/changelog.gz)
add_custom_command(OUTPUT ${kiv_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package-doc
  COMMAND ${KIV_GZIP} -9nc ${CMAKE_SOURCE_DIR}/cmake/debian/changelog > ${kiv_changelog_gz}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog
  COMMENT "Compressing the package's change log" VERBATIM)
add_custom_target(kiv_package_doc ALL DEPENDS ${kiv_changelog_gz})
install(FILES ${kiv_changelog_gz} ${CMAKE_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION share/doc/${KIV_PACKAGE_NAME} COMPONENT plugin)
# The user's own folder, resolved when the install runs; never part of a
# plain install or of the package.
install(CODE "
  if(\"\$ENV{HOME}\" STREQUAL \"\")
    message(FATAL_ERROR \"HOME is not set: no user plug-in folder to install into\")
  endif()
  file(INSTALL DESTINATION \"\$ENV{HOME}/.mozilla/plugins\" TYPE FILE PERMISSIONS ${kiv_plugin_permissions}
       FILES \"$<TARGET_FILE:npkivarena>\")
  file(INSTALL DESTINATION \"\$ENV{HOME}/.mozilla/plugins\" TYPE FILE PERMISSIONS ${kiv_helper_permissions}
       FILES \"$<TARGET_FILE:kivfetch>\")"
  COMPONENT user EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KIV_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Kivarena")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kivarena game-engine plug-in for NPAPI browsers")
# Below the summary line; CPack indents it and writes empty lines as the
# " ." Debian's control files need.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "This plug-in for NPAPI browsers on Linux embeds the Kivarena game engine
in web pages that use the types application/x-kivplugin,
text/x-quaketvident and application/x-multiviewdemo.

The tag's attributes and page script choose the server to join, the map
to load, the stream to play and the player's name. A click in the window,
or page script, starts the engine in the window and forwards later
changes to it; until then the window shows a splash picture (PNG, JPEG,
Targa, PCX or BMP) and the run's status.

The engine itself is not part of this package: it is downloaded over
HTTP or HTTPS into ~/.kiv/ on first use and run only when its SHA-256 digest
matches the one built into the plug-in.")
set(CPACK_PACKAGE_CONTACT "Kivarena developers <dev@kivarena.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};plugin;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package ships the plug-in stripped. Its debug information is kept in
# npkivarena.so.debug beside the package, which the stripped copy names
# (and which its build id identifies) for debuggers.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/KivStripPackage.cmake)
# Folders as Debian expects them, whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The libraries the plug-in loads at run time, which no tool can see in the
# shared object; the C and C++ runtimes it links come from dpkg-shlibdeps
# (or, without it, from the list below, for the compilers Debian 12 has).
# libssl3 serves https:// downloads. libXt serves only browsers that run Xt,
# libXext only shared-memory drawing: the plug-in works without either.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libpng16-16, libjpeg62-turbo, libssl3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libxt6, libxext6, libxcomposite1, libxdamage1, libxfixes3")
find_program(KIV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KIV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(PREPEND CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), ")
endif()
include(CPack)
