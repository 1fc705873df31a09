#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: only
# what is missing is installed. Runs as root (or through sudo when present).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libssl-dev            # libcrypto: SHA-256, HMAC, random source (POSIX build)
  libboost1.74-dev      # Boost.Beast/Asio headers (both builds, header-only)
  libtomlplusplus-dev   # toml++ headers (both builds, header-only)
  googletest            # GoogleTest sources, compiled by both builds
  g++-mingw-w64-x86-64-posix  # Windows cross build
  wine wine64           # runs the Windows tests
  clang-16 libfuzzer-16-dev libclang-rt-16-dev  # fuzz targets
  util-linux            # setpriv for the permission tests
  strace                # traces the file modes of an Agent write in a test
  golang-github-burntsushi-toml-dev  # the toml-test corpus the TOML reader is checked against
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
