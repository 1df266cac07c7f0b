#!/bin/sh
# Installs Debian packages with apt-get, through sudo unless run as root.
# --no-recommends leaves out the packages they only recommend.
#   scripts/install-packages.sh [--no-recommends] PACKAGE...
set -eu
options="-y"
if [ "${1:-}" = "--no-recommends" ]; then
    options="$options --no-install-recommends"
    shift
fi
echo "Installing: $*"
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
$sudo_cmd apt-get update
$sudo_cmd apt-get install $options "$@"
