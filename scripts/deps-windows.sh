#!/bin/sh
# Installs what the Windows build and its tests need, if any is missing: the
# MinGW-w64 cross compiler (Debian's g++-mingw-w64-x86-64), zlib built for it
# (libz-mingw-w64-dev: lorva_prog compresses the RAM loader's chunks) and
# Wine, which runs the .exe in the tests (wine64, and wine for its command).
set -eu
missing=""
command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1 || missing="$missing g++-mingw-w64-x86-64"
[ -f /usr/x86_64-w64-mingw32/include/zlib.h ] || missing="$missing libz-mingw-w64-dev"
command -v wine64 >/dev/null 2>&1 || [ -x /usr/lib/wine/wine64 ] || missing="$missing wine64"
command -v wine >/dev/null 2>&1 || missing="$missing wine"
if [ -n "$missing" ]; then
    sh "$(dirname "$0")/install-packages.sh" --no-recommends $missing
fi
