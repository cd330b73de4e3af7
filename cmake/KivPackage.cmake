# Installation, which the Debian package (debian/) is made from as well.
#
#   cmake --install build --prefix /usr       system-wide: /usr/lib/mozilla/plugins
#   cmake --install build --component user    this user:   ~/.mozilla/plugins
#   dpkg-buildpackage -us -uc -b              browser-plugin-kivarena_<version>_amd64.deb
#
# NPAPI browsers on Linux look for plug-ins in ~/.mozilla/plugins, in
# /usr/lib/mozilla/plugins and in the folders named by MOZ_PLUGIN_PATH. The
# package takes what the plugin component installs below /usr; a file added
# to that component is also listed in debian/browser-plugin-kivarena.install
# (dh_missing fails the package build on one that is not).

set(KIV_PLUGIN_INSTALL_DIR "lib/mozilla/plugins" CACHE STRING
    "Where cmake --install puts the plug-in, below the install prefix")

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
