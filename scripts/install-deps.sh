#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Safe to run again;
# prints nothing when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config git openssl python3
  libboost1.81-dev libboost-system1.81-dev libboost-thread1.81-dev
  libboost-filesystem1.81-dev libboost-date-time1.81-dev
  libjsoncpp-dev libssl-dev libspdlog-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev clang-format gdb
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
