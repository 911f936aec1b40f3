# The Debian package (CPack DEB; scripts/package builds it).
#
# The service's home folder, /opt/kevrin-service/, holds its settings file and everything it
# writes; it belongs to the system user kevrin-service that postinst creates, as the folders
# the service writes in do. The program is root's and lives apart from it, in
# /usr/lib/kevrin-service/, so the service's user cannot put another program in its place.
# /usr/bin/kevrin-service is a small script that names the home folder (KEVRIN_HOME) and
# runs the program, so CHECK and CONTROL can be typed without a path. The unit in
# /lib/systemd/system is the one INSTALL writes for the default settings; postinst runs
# INSTALL, which writes the unit for the settings in force to /etc/systemd/system (that one
# wins).

set(KEVRIN_PACKAGE_HOME "/opt/kevrin-service")
set(KEVRIN_PACKAGE_PROGRAM_DIR "/usr/lib/kevrin-service")
set(KEVRIN_PACKAGE_USER "kevrin-service")
set(KEVRIN_PACKAGE_FILES "${CMAKE_BINARY_DIR}/package-staging")

add_custom_command(
  OUTPUT "${KEVRIN_PACKAGE_FILES}/kevrin-service.service" "${KEVRIN_PACKAGE_FILES}/kevrin-service.ini"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${KEVRIN_PACKAGE_FILES}"
  COMMAND package-files "${KEVRIN_PACKAGE_FILES}" "${KEVRIN_PACKAGE_HOME}/" "${KEVRIN_PACKAGE_USER}"
          "${KEVRIN_PACKAGE_PROGRAM_DIR}/kevrin-service"
  DEPENDS package-files
  COMMENT "Unit and default settings of the package")
add_custom_target(package-contents ALL
  DEPENDS "${KEVRIN_PACKAGE_FILES}/kevrin-service.service"
          "${KEVRIN_PACKAGE_FILES}/kevrin-service.ini" kevrin-service)

install(TARGETS kevrin-service DESTINATION "usr/lib/kevrin-service"
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)
install(FILES "${KEVRIN_PACKAGE_FILES}/kevrin-service.ini" DESTINATION "opt/kevrin-service"
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES "${KEVRIN_PACKAGE_FILES}/kevrin-service.service" DESTINATION "lib/systemd/system"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
configure_file("${PROJECT_SOURCE_DIR}/packaging/files/kevrin-service.in"
               "${KEVRIN_PACKAGE_FILES}/bin/kevrin-service" @ONLY)
install(PROGRAMS "${KEVRIN_PACKAGE_FILES}/bin/kevrin-service" DESTINATION "usr/bin")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "usr/share/doc/kevrin-service"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kevrin-service")
set(CPACK_PACKAGE_VERSION "${KEVRIN_VERSION}")
set(CPACK_PACKAGE_CONTACT "Kevrin pharmacy link maintainers <kevrin-service@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Pharmacy link service: replication, catalogue requests and central catalogue sync")
set(CPACK_PACKAGE_DESCRIPTION
    "Links a retail pharmacy's Firebird database to the central server of its chain: sends \
catalogue change requests, carries out the central server's catalogue decisions and \
(when enabled) builds and uploads replication archives. Runs as a systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "firebird3.0-server-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/debian/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/postrm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
