# Makes the hand-out file (cmake --build build/windows --target release):
# the exe without debug information in ${OUT}, signed when a certificate is
# given, and its SHA-256 beside it in the form `sha256sum -c` reads.
#
# Signing (osslsigncode), from the environment of the build:
#   RESCUE_SIGN_PKCS12     the code-signing certificate and key, a .pfx/.p12 file
#   RESCUE_SIGN_PASSWORD   its password (optional)
#   RESCUE_SIGN_TIMESTAMP  an RFC 3161 time-stamp server URL (optional; without
#                          one the signature ends with the certificate)
# Without RESCUE_SIGN_PKCS12 the file stays unsigned.
#
# It also says which Debian revisions of the libraries built from source it
# links (${DEPS}/<name>/.built), and when a newer one is listed but could
# not be fetched (${DEPS}/<name>.newer: "listed used").
file(MAKE_DIRECTORY ${OUT})
get_filename_component(name ${EXE} NAME)
set(unsigned ${OUT}/${name}.unsigned)
set(final ${OUT}/${name})
execute_process(COMMAND ${STRIP} --strip-all -o ${unsigned} ${EXE} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "strip failed")
endif()

file(REMOVE ${final})
if(DEFINED ENV{RESCUE_SIGN_PKCS12} AND NOT "$ENV{RESCUE_SIGN_PKCS12}" STREQUAL "")
  set(sign osslsigncode sign -pkcs12 $ENV{RESCUE_SIGN_PKCS12} -h sha256
    -n "Tolvaris rescue")
  if(DEFINED ENV{RESCUE_SIGN_PASSWORD})
    list(APPEND sign -pass $ENV{RESCUE_SIGN_PASSWORD})
  endif()
  if(DEFINED ENV{RESCUE_SIGN_TIMESTAMP} AND NOT "$ENV{RESCUE_SIGN_TIMESTAMP}" STREQUAL "")
    list(APPEND sign -ts $ENV{RESCUE_SIGN_TIMESTAMP})
  endif()
  execute_process(COMMAND ${sign} -in ${unsigned} -out ${final} RESULT_VARIABLE failed
    OUTPUT_QUIET)
  if(failed)
    message(FATAL_ERROR "signing with $ENV{RESCUE_SIGN_PKCS12} failed")
  endif()
  file(REMOVE ${unsigned})
  message(STATUS "Release: ${final} (signed)")
else()
  file(RENAME ${unsigned} ${final})
  message(STATUS "Release: ${final} (unsigned: set RESCUE_SIGN_PKCS12 to sign)")
endif()

file(SHA256 ${final} hash)
file(WRITE ${final}.sha256 "${hash}  ${name}\n")

foreach(lib libssh curl)
  file(READ ${DEPS}/${lib}/.built revision)
  string(STRIP "${revision}" revision)
  message(STATUS "Release links ${revision}")
  if(EXISTS ${DEPS}/${lib}.newer)
    file(READ ${DEPS}/${lib}.newer newer)
    string(REPLACE " " ";" newer "${newer}")
    list(GET newer 0 listed)
    string(STRIP "${listed}" listed)
    message(STATUS "Note: ${listed} is listed but its source could not be fetched; "
      "the release links ${revision}")
  endif()
endforeach()
