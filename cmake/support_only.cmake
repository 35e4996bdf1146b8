# tolvaris-support alone, for the relay: Debian's libfmt and libgcrypt and
# nothing of the laptop's (no libssh, Boost, curl or test packages). The
# `package` target makes the relay's Debian package with CPack.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt gpg-error)
add_library(gcrypt INTERFACE)
target_link_libraries(gcrypt INTERFACE PkgConfig::GCRYPT)
add_library(headeronly INTERFACE)
target_link_libraries(headeronly INTERFACE fmt::fmt)

function(rescue_add_tests)
endfunction()

add_subdirectory(src/base)
add_subdirectory(src/platform)
add_subdirectory(src/tunnel/rescuecode)
add_subdirectory(src/support)

install(TARGETS tolvaris-support RUNTIME DESTINATION bin)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvaris-support)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Tolvaris rescue support")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Tolvaris rescue relay: access codes, sessions and the relay's set-up")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The libraries from dpkg-shlibdeps; sshd is what the laptops talk to,
# sudo how staff run the tool as the relay user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-server, sudo, procps")
include(CPack)
