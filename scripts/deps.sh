#!/usr/bin/env bash
# Installs the Debian packages Pelmo needs: "build" for building and running,
# "test" for the whole test suite (sanitizers, fuzzers, benchmarks), "bench"
# for the fetch comparison in bench/ (fetchmail and procmail as the other
# tool it is timed against).
# As root, missing packages are installed with apt-get; otherwise the
# missing ones are listed and the script fails.
set -euo pipefail

what=${1:-build}
packages=(cmake ninja-build g++ make)
if [ "$what" = test ]; then
  # curl, fetchmail and python3 are real peers of the tests, which fail
  # without them under scripts/test.sh (dovecot-pop3d, the other one, is
  # installed by tests/servers/dovecot.sh when it starts the test server).
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3 curl fetchmail)
elif [ "$what" = bench ]; then
  packages+=(libbenchmark-dev fetchmail procmail)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "Pelmo needs these Debian packages, which are not installed:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
