# What the Debian package installs and how CPack builds it: `cpack -G DEB` in a Release build
# tree (scripts/package does both).

set(QUILLET_DEPLOY_DIR ${PROJECT_SOURCE_DIR}/deploy)

# The binaries go below the packaging prefix (/usr); the unit and the settings go where systemd
# and the administrator look for them, whatever the prefix.
install(TARGETS quillet quilletctl RUNTIME DESTINATION bin)
install(FILES ${QUILLET_DEPLOY_DIR}/quillet.service ${QUILLET_DEPLOY_DIR}/quillet@.service
        DESTINATION /lib/systemd/system)
# The settings hold the admin token and possibly the webhook secret: root reads them and hands
# them to the service (systemd reads EnvironmentFile= as root), nobody else.
install(FILES ${QUILLET_DEPLOY_DIR}/quillet.env DESTINATION /etc/quillet PERMISSIONS OWNER_READ OWNER_WRITE)
# Where the unit loads the TLS certificate and key from.
install(DIRECTORY DESTINATION /etc/quillet/tls DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(FILES ${QUILLET_DEPLOY_DIR}/debian/copyright ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/quillet)
install(FILES ${QUILLET_DEPLOY_DIR}/prometheus/quillet.rules.yml DESTINATION share/quillet/prometheus)

# The manual pages, compressed as Debian installs them: gzip -9n keeps no name and no time in
# the file, so the same page always gives the same bytes.
find_program(QUILLET_GZIP gzip REQUIRED)
set(QUILLET_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(QUILLET_MAN_PAGES quillet.8 quilletctl.1)
set(QUILLET_MAN_OUTPUTS)
foreach(page ${QUILLET_MAN_PAGES})
  set(out ${QUILLET_MAN_DIR}/${page}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLET_MAN_DIR}
    COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${QUILLET_GZIP} ${PROJECT_SOURCE_DIR}/docs/man/${page} ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  list(APPEND QUILLET_MAN_OUTPUTS ${out})
endforeach()
add_custom_target(quillet_man ALL DEPENDS ${QUILLET_MAN_OUTPUTS})
install(FILES ${QUILLET_MAN_DIR}/quillet.8.gz DESTINATION share/man/man8)
install(FILES ${QUILLET_MAN_DIR}/quilletctl.1.gz DESTINATION share/man/man1)
install(FILES ${QUILLET_DEPLOY_DIR}/grafana/quillet.json DESTINATION share/quillet/grafana)

set(QUILLET_PACKAGE_MAINTAINER "quillet maintainers <maintainers@quillet.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillet)
# CPack takes the version from project(); spelled out so that nothing else can change it.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "store-and-forward relay for inbound webhooks")
set(CPACK_PACKAGE_DESCRIPTION
    "quillet accepts XML (SOAP) webhooks over HTTPS, stores each one durably in a local SQLite queue,\n\
answers 202 at once and delivers the queue, oldest first, to one target URL, with a circuit\n\
breaker, dead letters, an admin API and Prometheus metrics. quilletctl is its operator's tool.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME quillet)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUILLET_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the shared libraries the binary needs (dpkg-shlibdeps), and procps for the
# /bin/kill of the unit's ExecReload.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS procps)
# CPack marks no conffile by itself; the maintainer scripts only tell systemd about the unit.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QUILLET_DEPLOY_DIR}/debian/conffiles ${QUILLET_DEPLOY_DIR}/debian/postinst ${QUILLET_DEPLOY_DIR}/debian/prerm
    ${QUILLET_DEPLOY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
