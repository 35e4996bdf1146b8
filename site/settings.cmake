# Writes the build settings of a program for the simulated site: its relay
# and Internet-check stand-ins from site.env, and the relay host key read
# from KEY_FILE (no relay at all when KEY_FILE is not given). The writing
# itself is cmake/settings.cmake's; the function is siteSettings().
#   cmake -DSOURCE_DIR=… -DOUTPUT=… [-DKEY_FILE=….pub] -P site/settings.cmake
file(STRINGS ${SOURCE_DIR}/site/site.env lines REGEX "^SITE_[A-Z_]+=")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([A-Z_]+)=(.*)$" _ "${line}")
  set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()

set(RELAY_ADDRS "")
set(RELAY_HOST_KEY "")
if(KEY_FILE)
  set(RELAY_ADDRS "${SITE_RELAY}:${SITE_RELAY_PORT}")
  file(READ ${KEY_FILE} RELAY_HOST_KEY)
  string(STRIP "${RELAY_HOST_KEY}" RELAY_HOST_KEY)
endif()
set(RELAY_USER rescue)
set(RELAY_BIND 127.0.0.1)
set(INTERNET_PROBE "${SITE_INTERNET_PROBE}")
set(FUNCTION siteSettings)
include(${SOURCE_DIR}/cmake/settings.cmake)
