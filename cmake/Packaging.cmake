# What `cmake --install` puts beside the programs (man pages, AppStream
# metainfo, Debian documentation) and the two Debian packages CPack makes of
# the install components:
#   app    glimmerdock, glimmerdock-headless, the .desktop entry, icon and
#          metainfo              -> glimmerdock_VERSION_ARCH.deb
#   relay  glimmerdock-relay and its systemd unit, which is installed but not
#          enabled               -> glimmerdock-relay_VERSION_ARCH.deb
# scripts/package.sh builds them from build/release; nothing here compiles
# anything, so packaging reuses that build's objects.

set(GLIMMERDOCK_HOMEPAGE "https://glimmerdock.app"
    CACHE STRING "Home page named in the packages and the AppStream metainfo")
set(GLIMMERDOCK_MAINTAINER "Glimmerdock maintainers <maintainers@glimmerdock.app>"
    CACHE STRING "Maintainer of the Debian packages (NAME <EMAIL>)")

set(packaging_dir ${CMAKE_SOURCE_DIR}/packaging/debian)
set(packaged_dir ${CMAKE_BINARY_DIR}/packaged)
set(appstream_id app.glimmerdock.Glimmerdock)

# The changelog's newest entry is the version being packaged.
file(STRINGS ${packaging_dir}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^glimmerdock \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry must be version "
                      "${PROJECT_VERSION}, found: ${changelog_head}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging_dir}/changelog)

configure_file(${CMAKE_SOURCE_DIR}/app/desktop/glimmerdock.metainfo.xml.in
               ${packaged_dir}/${appstream_id}.metainfo.xml @ONLY)

# Debian wants man pages and changelogs compressed, without a name or time
# in the gzip header so that the same sources give the same bytes.
find_program(GLIMMERDOCK_GZIP gzip REQUIRED)
set(compressed)
foreach(source IN ITEMS docs/man/glimmerdock.1 docs/man/glimmerdock-headless.1
                        docs/man/glimmerdock-relay.8 packaging/debian/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(
    OUTPUT ${packaged_dir}/${name}.gz
    COMMAND ${GLIMMERDOCK_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/${source} > ${packaged_dir}/${name}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND compressed ${packaged_dir}/${name}.gz)
endforeach()
add_custom_target(packaged_docs ALL DEPENDS ${compressed})

# Everything the install components need built; scripts/package.sh builds
# this instead of every target (tests and benchmarks are never installed).
add_custom_target(packaged_files)
add_dependencies(packaged_files packaged_docs glimmerdock-headless glimmerdock-relay)
if(TARGET glimmerdock)
  add_dependencies(packaged_files glimmerdock)
endif()

install(FILES ${packaged_dir}/glimmerdock.1.gz ${packaged_dir}/glimmerdock-headless.1.gz
        DESTINATION share/man/man1 COMPONENT app)
install(FILES ${packaged_dir}/${appstream_id}.metainfo.xml DESTINATION share/metainfo
        COMPONENT app)
install(FILES ${packaged_dir}/glimmerdock-relay.8.gz DESTINATION share/man/man8 COMPONENT relay)
foreach(component_package IN ITEMS app:glimmerdock relay:glimmerdock-relay)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${packaging_dir}/copyright ${packaged_dir}/changelog.gz
          DESTINATION share/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME glimmerdock)
set(CPACK_PACKAGE_VENDOR "The Glimmerdock developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${GLIMMERDOCK_MAINTAINER})
set(CPACK_COMPONENTS_ALL app relay)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories CPack makes on its own get the usual modes, whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE glimmerdock)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${GLIMMERDOCK_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${GLIMMERDOCK_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps reads each package's executables for the libraries they
# load, so the relay's dependencies are its own (no GTK, no WebKit).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Each description's first line is its package's synopsis (so no
# CPACK_PACKAGE_DESCRIPTION_SUMMARY, which CPack would put before both).
set(CPACK_DEBIAN_APP_PACKAGE_NAME glimmerdock)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_APP_DESCRIPTION
    "receive photos from your phone, end-to-end encrypted
Glimmerdock receives photos from phones. A phone pairs once by scanning a
QR code that the desktop shows; after that it sends each photo, encrypted
with a key only the two of them know, through a relay server. Glimmerdock
saves each photo in your folder, at once or after you accept it, keeps a
history of transfers and shows a notification.
.
The phone needs nothing installed: it uses the web app that the relay
serves. This package holds the desktop app (glimmerdock) and its back end
without a window (glimmerdock-headless).")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME glimmerdock-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RELAY_DESCRIPTION
    "relay server between Glimmerdock desktops and phones
glimmerdock-relay passes end-to-end encrypted photos and pairing messages
between Glimmerdock desktops and phones over WebSocket (ws, or wss with a
certificate). It never decrypts anything, keeps everything in memory and
writes nothing to disk. On the same port it serves the Glimmerdock phone
web app, a health check and Prometheus metrics.
.
The package installs a systemd unit, glimmerdock-relay.service, but does
not enable it; see glimmerdock-relay(8) for setting it up.")

include(CPack)
