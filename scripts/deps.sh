#!/bin/sh
# Installs the Debian packages the build and the tests need, if any is missing.
set -eu
missing=""
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
# CMake's default generator writes Makefiles; the cmake package only recommends make.
command -v make >/dev/null 2>&1 || missing="$missing make"
[ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
[ -f /usr/include/gmock/gmock.h ] || missing="$missing libgmock-dev"
[ -f /usr/include/benchmark/benchmark.h ] || missing="$missing libbenchmark-dev"
# lorva_prog compresses the RAM loader's chunks with zlib's deflate.
[ -f /usr/include/zlib.h ] || missing="$missing zlib1g-dev"
# -report writes JSON lines and hashes the image.
[ -f /usr/include/nlohmann/json.hpp ] || missing="$missing nlohmann-json3-dev"
[ -f /usr/include/openssl/evp.h ] || missing="$missing libssl-dev"
# The simulated chip runs code in the Unicorn emulator.
[ -f /usr/include/unicorn/unicorn.h ] || missing="$missing libunicorn-dev"
# The install test renders the manual page with man (and groff, which it pulls in).
command -v man >/dev/null 2>&1 || missing="$missing man-db"
# The end-to-end tests of network ports serve the simulated chip with ser2net.
command -v ser2net >/dev/null 2>&1 || missing="$missing ser2net"
if [ -n "$missing" ]; then
    sh "$(dirname "$0")/install-packages.sh" $missing
fi
