# What `cmake --install` and the .deb put where (docs/install.md), the CMake
# package (find_package(Kestrix): Kestrix::kxplatform, Kestrix::headers) and
# kestrix.pc.
include(CMakePackageConfigHelpers)

# The public interfaces of the log server and the runtime components, on the
# platform's types.
add_library(kestrix_headers INTERFACE)
set_target_properties(kestrix_headers PROPERTIES EXPORT_NAME headers)
target_include_directories(kestrix_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/LogServer/include>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/KestrixRuntime/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(kestrix_headers INTERFACE kxplatform)

# Installed programs find the platform library relative to themselves, so
# the tree can sit under any prefix.
file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH module_to_lib ${KX_INSTALL_FULL_MODULEDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
string(REGEX REPLACE "/$" "" module_to_lib "${module_to_lib}")
set_target_properties(kxlog kxlogd PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
set_target_properties(KXLogServer KXRuntime PROPERTIES INSTALL_RPATH "$ORIGIN/${module_to_lib}")

install(TARGETS kxplatform kestrix_headers EXPORT KestrixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kxlog kxlogd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS KXLogServer KXRuntime LIBRARY DESTINATION ${KX_INSTALL_MODULEDIR})
install(DIRECTORY ${PROJECT_BINARY_DIR}/tools/kxlog/doc/man1 DESTINATION ${CMAKE_INSTALL_MANDIR})
install(FILES ${PROJECT_BINARY_DIR}/tools/kxlog/doc/kxlog.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kxlog)
install(DIRECTORY
  ${PROJECT_SOURCE_DIR}/platform/include/kx
  ${PROJECT_SOURCE_DIR}/LogServer/include/kestrix
  ${PROJECT_SOURCE_DIR}/KestrixRuntime/include/kestrix
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# The daemon's viewer, and its systemd unit naming the program where this
# install puts it (the prefix is known only at install time: cpack installs
# under /usr).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/kxlogd/www/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrix/kxlogd/www)
install(CODE "
  set(KXLOGD_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kxlogd\")
  configure_file(\"${PROJECT_SOURCE_DIR}/tools/kxlogd/packaging/kxlogd.service.in\"
    \"${PROJECT_BINARY_DIR}/kxlogd.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
    FILES \"${PROJECT_BINARY_DIR}/kxlogd.service\")
")

set(KX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrix)
install(EXPORT KestrixTargets NAMESPACE Kestrix:: DESTINATION ${KX_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KestrixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KestrixConfig.cmake
  INSTALL_DESTINATION ${KX_INSTALL_CMAKEDIR}
  PATH_VARS KX_INSTALL_MODULEDIR)
# The interfaces keep their binary layout within a major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestrixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KestrixConfig.cmake
  ${PROJECT_BINARY_DIR}/KestrixConfigVersion.cmake DESTINATION ${KX_INSTALL_CMAKEDIR})

# kestrix.pc names its prefix relative to its own place (${pcfiledir}), so
# it stays right whatever prefix the tree is installed under.
set(KX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${KX_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrix.pc.in ${PROJECT_BINARY_DIR}/kestrix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrix.pc DESTINATION ${KX_PC_DIR})

# cpack -G DEB: one package with the tool, the modules, the library, the
# headers and the development files.
set(CPACK_PACKAGE_NAME kestrix-logserver)
set(CPACK_PACKAGE_VENDOR "Brenvik GmbH")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrix log server: modules, platform library, the kxlog tool and the kxlogd daemon")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
if(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "Kestrix maintainers <kestrix@localhost>")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# DESTDIR staging, so that install-time paths (the unit's program) are the
# package's own, not the staging directory's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
# kxlogd's user and settings (postinst), its service stopped on removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/tools/kxlogd/packaging/postinst
  ${PROJECT_SOURCE_DIR}/tools/kxlogd/packaging/prerm
  ${PROJECT_SOURCE_DIR}/tools/kxlogd/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
find_program(KX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KX_DPKG_SHLIBDEPS)
  # The versions the binaries need, from the system's symbol files (the
  # platform library, the package's own, it finds through the RUNPATHs).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libc6, libgcc-s1, libstdc++6, libsqlite3-0, libpq5, libssl3")
endif()
include(CPack)
