#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# `install-deps.sh fuzz` adds clang and its libFuzzer runtime for the fuzzers (make fuzz).
set -euo pipefail
packages=(cmake ninja-build g++ make googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libicu-dev tshark python3
          dtv-scan-tables libdvbv5-dev libudev-dev libbitstream-dev libdvbpsi-dev ffmpeg
          librsvg2-bin libexpat1-dev)
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q "${missing[@]}"
