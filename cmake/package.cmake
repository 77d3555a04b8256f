# The Debian package: `cpack -G DEB` in the build folder writes
# pelk_<version>_amd64.deb with the binary, a commented example configuration
# (a conffile), a systemd unit and the maintainer scripts that create the
# pelk system user.  The service is not started at install.

install(TARGETS pelk RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/config.json DESTINATION /etc/pelk)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelk.service DESTINATION /lib/systemd/system)

# Debian wants the changelog compressed at the highest level.
set(PELK_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog COPYONLY)
file(ARCHIVE_CREATE OUTPUT ${PELK_CHANGELOG_GZ} PATHS ${CMAKE_BINARY_DIR}/packaging/changelog
     FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${PELK_CHANGELOG_GZ} ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION share/doc/pelk)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP gateway that publishes databases as a web API")
set(CPACK_PACKAGE_DESCRIPTION
    "pelk publishes the stored routines and tables of PostgreSQL, SQL Server, Oracle,\n"
    "Firebird, SQLite and YDB databases over HTTP: routine calls, table reads and\n"
    "writes streamed as NDJSON, CSV, XML or XLSX, with liveness, readiness and\n"
    "Prometheus metrics on an admin port.")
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
