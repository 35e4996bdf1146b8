# Third-party libraries, all from Debian packages. The Windows build uses the
# same header-only libraries through a folder that holds only them, so that
# no Linux system header leaks into it.
find_package(Threads REQUIRED)

if(WIN32)
  set(win_includes ${CMAKE_BINARY_DIR}/third-party/include)
  file(MAKE_DIRECTORY ${win_includes})
  foreach(dir boost nlohmann fmt)
    file(CREATE_LINK /usr/include/${dir} ${win_includes}/${dir} SYMBOLIC)
  endforeach()

  add_library(headeronly INTERFACE)
  target_include_directories(headeronly SYSTEM INTERFACE ${win_includes})
  target_compile_definitions(headeronly INTERFACE
    FMT_HEADER_ONLY _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(headeronly INTERFACE ws2_32 mswsock)

  find_library(GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
  find_library(GPGERROR_LIB NAMES libgpg-error.a REQUIRED)
  add_library(gcrypt INTERFACE)
  target_link_libraries(gcrypt INTERFACE ${GCRYPT_LIB} ${GPGERROR_LIB} ws2_32)

  # One self-contained executable: no mingw runtime DLLs beside it.
  add_link_options(-static -static-libgcc -static-libstdc++)

  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(Boost 1.81 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(GTest REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)

  add_library(headeronly INTERFACE)
  target_link_libraries(headeronly INTERFACE Boost::headers fmt::fmt nlohmann_json::nlohmann_json)

  add_library(gcrypt INTERFACE)
  target_link_libraries(gcrypt INTERFACE PkgConfig::GCRYPT)
endif()
