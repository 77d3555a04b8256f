# The Debian package: `cpack -G DEB` in the build folder writes
# pelk_<version>_amd64.deb with the binary, a commented example configuration
# (a conffile), a systemd unit and the maintainer scripts that create the
# pelk system user.  The service is not started at install.

install(TARGETS pelk RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/config.json DESTINATION /etc/pelk)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelk.service DESTINATION /lib/systemd/system)

# Debian wants the changelog and the manual page compressed at the highest
# level and without a time stamp.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
foreach(doc changelog pelk.1)
  execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/${doc}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${doc}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_SOURCE_DIR}/packaging/pelk.1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
              ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION share/doc/pelk)
install(FILES ${CMAKE_BINARY_DIR}/packaging/pelk.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP gateway that publishes databases as a web API")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "pelk publishes the stored routines and tables of PostgreSQL, SQL Server,\n"
       "Oracle, Firebird, SQLite and YDB databases over HTTP: routine calls, and\n"
       "table reads and writes streamed as NDJSON, CSV, XML or XLSX, with liveness,\n"
       "readiness and Prometheus metrics on an admin port.")
set(CPACK_PACKAGE_CONTACT "pelk maintainers <pelk@example.org>" CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/conffiles ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
