# Third-party libraries, all from Debian packages. The Windows build uses the
# same header-only libraries through a folder that holds only them, so that
# no Linux system header leaks into it. libssh (and on Windows libcurl) are
# built from Debian's source by scripts/deps/, on the first configure if
# they are not there yet.
find_package(Threads REQUIRED)

# The prefix that scripts/deps/<name>.sh fills for `target`, building it
# there first when `library` is missing.
function(deps_prefix out target name library)
  set(prefix ${PROJECT_SOURCE_DIR}/build/${target}-deps/${name})
  if(NOT EXISTS ${prefix}/lib/${library})
    message(STATUS "Building ${name} for ${target} (scripts/deps/${name}.sh ${target})")
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/deps/${name}.sh ${target}
                    RESULT_VARIABLE failed)
    if(failed OR NOT EXISTS ${prefix}/lib/${library})
      message(FATAL_ERROR "scripts/deps/${name}.sh ${target} did not build ${library}")
    endif()
  endif()
  set(${out} ${prefix} PARENT_SCOPE)
endfunction()

if(WIN32)
  set(win_includes ${CMAKE_BINARY_DIR}/third-party/include)
  file(MAKE_DIRECTORY ${win_includes})
  foreach(dir boost nlohmann fmt)
    file(CREATE_LINK /usr/include/${dir} ${win_includes}/${dir} SYMBOLIC)
  endforeach()

  add_library(headeronly INTERFACE)
  target_include_directories(headeronly SYSTEM INTERFACE ${win_includes})
  # Asio's select reactor instead of completion ports: the servers here hold
  # a handful of sockets, and under Wine, where the Windows tests run,
  # completion ports now and then lose an accept or a read for good.
  # Boost's system messages in UTF-8 rather than the ANSI code page, like
  # every other text that reaches the log.
  target_compile_definitions(headeronly INTERFACE
    FMT_HEADER_ONLY _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX BOOST_ASIO_DISABLE_IOCP
    BOOST_SYSTEM_USE_UTF8)
  target_link_libraries(headeronly INTERFACE ws2_32 mswsock)

  # libcurl with Schannel, static.
  deps_prefix(curl_prefix windows curl libcurl.a)
  add_library(curl INTERFACE)
  target_include_directories(curl SYSTEM INTERFACE ${curl_prefix}/include)
  target_compile_definitions(curl INTERFACE CURL_STATICLIB)
  target_link_libraries(curl INTERFACE ${curl_prefix}/lib/libcurl.a
    ws2_32 crypt32 secur32 bcrypt advapi32 normaliz)

  # Debian's libgcrypt-mingw-w64-dev, static.
  add_library(gcrypt INTERFACE)
  target_link_libraries(gcrypt INTERFACE ${CMAKE_FIND_ROOT_PATH}/lib/libgcrypt.a
    ${CMAKE_FIND_ROOT_PATH}/lib/libgpg-error.a ws2_32)

  # libssh (libgcrypt backend, zlib), static.
  deps_prefix(libssh_prefix windows libssh libssh.a)
  find_library(ZLIB_LIB NAMES libz.a REQUIRED)
  add_library(libssh INTERFACE)
  target_include_directories(libssh SYSTEM INTERFACE ${libssh_prefix}/include)
  target_compile_definitions(libssh INTERFACE LIBSSH_STATIC)
  target_link_libraries(libssh INTERFACE ${libssh_prefix}/lib/libssh.a gcrypt ${ZLIB_LIB}
    ws2_32 iphlpapi)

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
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

  add_library(headeronly INTERFACE)
  target_link_libraries(headeronly INTERFACE Boost::headers fmt::fmt nlohmann_json::nlohmann_json)

  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt gpg-error)
  add_library(gcrypt INTERFACE)
  target_link_libraries(gcrypt INTERFACE PkgConfig::GCRYPT)

  # libssh (libgcrypt backend, zlib), static: the same source and options
  # as the Windows build.
  deps_prefix(libssh_prefix linux libssh libssh.a)
  find_package(ZLIB REQUIRED)
  add_library(libssh INTERFACE)
  target_include_directories(libssh SYSTEM INTERFACE ${libssh_prefix}/include)
  target_compile_definitions(libssh INTERFACE LIBSSH_STATIC)
  target_link_libraries(libssh INTERFACE ${libssh_prefix}/lib/libssh.a gcrypt ZLIB::ZLIB)

  add_library(curl INTERFACE)
  target_link_libraries(curl INTERFACE PkgConfig::CURL)
endif()

# Asio and Beast compiled once, in base/asio_beast.cpp, instead of in every
# file that includes the HTTP server.
target_compile_definitions(headeronly INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
