#!/bin/sh
# Rebuilds the committed firmware fixture (tests/fixtures/firmware) with
# Debian's arm-none-eabi toolchain, installing it if it is missing. The outputs
# are committed so that the tests need no cross compiler; the build is
# reproducible, so running this again with the same toolchain changes nothing.
set -eu
cd "$(dirname "$0")/../tests/fixtures/firmware"

command -v arm-none-eabi-gcc >/dev/null 2>&1 ||
    sh ../../../scripts/install-packages.sh --no-recommends gcc-arm-none-eabi

export LC_ALL=C
# Relative source names keep build paths out of the output; the loop-pattern
# option stops the compiler from turning the start-up copy loops into calls to
# a C library that this firmware does not link; -n packs the sections into the
# file without page alignment, which keeps it small. main.cpp takes the chip's
# registers from the project's header of chip facts (-I ../../..).
flags="-mcpu=cortex-m0 -mthumb -Os -Wall -Wextra -Werror -ffreestanding \
    -fno-tree-loop-distribute-patterns"
arm-none-eabi-gcc $flags -std=c11 -c startup.c -o startup.o
arm-none-eabi-g++ $flags -std=c++17 -fno-exceptions -fno-rtti -fno-threadsafe-statics \
    -I ../../.. -c main.cpp -o main.o
arm-none-eabi-gcc -mcpu=cortex-m0 -mthumb -nostdlib \
    -Wl,--build-id=none -Wl,-n -Wl,-T,lpc1114.ld \
    startup.o main.o -o firmware.elf
rm -f startup.o main.o
arm-none-eabi-objcopy -O ihex firmware.elf firmware.hex
arm-none-eabi-objcopy -O binary firmware.elf firmware.bin

# A routine to start in RAM with "G": only its Intel HEX file is kept.
arm-none-eabi-as -mcpu=cortex-m0 -mthumb ram_echo.s -o ram_echo.o
arm-none-eabi-ld -Ttext=0x10000000 -e start --build-id=none ram_echo.o -o ram_echo.elf
arm-none-eabi-objcopy -O ihex --set-start=0 ram_echo.elf ram_echo.hex
rm -f ram_echo.o ram_echo.elf
chmod 644 firmware.elf firmware.hex firmware.bin ram_echo.hex

arm-none-eabi-size -A firmware.elf
