#!/usr/bin/env bash
# Starts one persistent Wine server for all Wine runs, with Wine's own
# services (started by the first program it runs) started here: started by
# a test, they would keep that test's output pipe open and ctest waiting on
# it until the test's timeout. The server needs the prefix folder to exist;
# a new prefix is made without offering to install Wine's Mono and Gecko.
export WINEDEBUG=-all
mkdir -p "${WINEPREFIX:-$HOME/.wine}"
wineserver -p </dev/null >/dev/null 2>&1 || true
WINEDLLOVERRIDES="mscoree,mshtml=" wineboot </dev/null >/dev/null 2>&1 || true
# A crash ends the process at once instead of starting Wine's debugger,
# which waits for input until the test's time limit.
for value in Auto:0 Debugger:; do
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v "${value%%:*}" /d "${value#*:}" /f </dev/null >/dev/null 2>&1 || true
done
# No X server here: Wine's null display driver still lets programs make
# their hidden windows (the session-end window of the signal watch). Set
# after wineboot has made the prefix, it counts from the next server on:
# the server and the desktop process wineboot started are replaced by ones
# that use it, the desktop started here rather than by the first test that
# makes a window.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 || true
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true # killed: the wait ends with it
wineserver -p </dev/null >/dev/null 2>&1 || true
wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
