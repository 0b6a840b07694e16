# The Debian package (`cmake --build build --target package`): the program, its systemd
# unit and settings file, the service user, and the scripts that set up its start folder.
# The install rules lay out a whole root file system (usr/, etc/, lib/) for the package.

install(TARGETS jobimages RUNTIME DESTINATION usr/bin)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/make-dev-certs DESTINATION usr/lib/jobimages)
# One unit text, two units: jobimages.service for one instance a host, and the template
# jobimages@NAME.service for several, each named NAME and reading /etc/jobimages/NAME.env
# after the shared settings (its ports and options; the database settings stay shared).
set(DESCRIPTION "")
set(ENVIRONMENT "")
set(OPTIONS "")
configure_file(${CMAKE_CURRENT_LIST_DIR}/jobimages.service.in units/jobimages.service @ONLY)
set(DESCRIPTION " (instance %i)")
set(ENVIRONMENT "\nEnvironmentFile=/etc/jobimages/%i.env")
set(OPTIONS " --instance-id %i")
configure_file(${CMAKE_CURRENT_LIST_DIR}/jobimages.service.in units/jobimages@.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/units/jobimages.service ${CMAKE_CURRENT_BINARY_DIR}/units/jobimages@.service
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/jobimages.sysusers DESTINATION usr/lib/sysusers.d RENAME jobimages.conf)
# It may hold the database password: root's alone from the moment it is unpacked.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/jobimages.env DESTINATION etc/jobimages
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION usr/share/doc/jobimages)
# The README's screenshots beside it, so that its links work where it is installed.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION usr/share/doc/jobimages)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/deploy/haproxy ${PROJECT_SOURCE_DIR}/deploy/nginx
        ${PROJECT_SOURCE_DIR}/deploy/prometheus DESTINATION usr/share/doc/jobimages/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME jobimages)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_CONTACT "Job Images maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web page for field workers: log in, find the job, open the camera")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Job Images serves one page to phones over HTTP and HTTPS (TLS 1.2): a field worker\n"
       "logs in against the company's job database, enters a job number, confirms the\n"
       "customer and sees the live camera. Runs as the jobimages systemd service.")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# The libraries' packages come from the binary itself (dpkg-shlibdeps); the rest is used at run time:
# the ODBC driver manager and a driver, openssl for the first certificates, systemd-sysusers for the user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "unixodbc, tdsodbc | libsqliteodbc, openssl, systemd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsqliteodbc, haproxy | nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The build keeps its debugging symbols; the package carries the program without them.
set(CPACK_STRIP_FILES ON)
include(CPack)
