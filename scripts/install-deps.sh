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
  fuse3 libfuse3-dev    # a test file system that keeps no permission bits
  golang-github-burntsushi-toml-dev  # the toml-test corpus the TOML reader is checked against
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm installs the real OpenCode and Claude Code below. A machine may already
# carry a Node.js with its own npm from outside Debian, which Debian's npm
# conflicts with.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: nodejs npm"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# The real agents, pinned, each in a cache folder of its own, for the tests
# that send their model requests to the stand-in router (they look for them
# there): OpenCode for src/app/agent_opencode_e2e_test.cpp, Claude Code for
# src/app/agent_claude_e2e_test.cpp. Each package carries its program for
# this machine; nothing else is fetched.
install_pinned() {  # package version folder program
  local dir="$HOME/.cache/$3/$2"
  if [ ! -x "$dir/node_modules/.bin/$4" ]; then
    echo "installing: $1@$2"
    mkdir -p "$dir"
    npm install --prefix "$dir" --no-audit --no-fund --loglevel=error "$1@$2" >/dev/null
  fi
}
install_pinned opencode-ai 1.19.5 korvex-opencode opencode
install_pinned @anthropic-ai/claude-code 2.1.349 korvex-claude-code claude
