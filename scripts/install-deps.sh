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

# The real OpenCode, pinned, for the test that sends its model request to
# the stand-in router (src/app/agent_opencode_e2e_test.cpp looks for it here).
opencode_version=1.19.5
opencode_dir="$HOME/.cache/korvex-opencode/$opencode_version"
if [ ! -x "$opencode_dir/node_modules/.bin/opencode" ]; then
  echo "installing: opencode-ai@$opencode_version"
  mkdir -p "$opencode_dir"
  npm install --prefix "$opencode_dir" --no-audit --no-fund --loglevel=error "opencode-ai@$opencode_version" >/dev/null
fi

# The real Claude Code, pinned, for the test that sends its model request to
# the stand-in router (src/app/agent_claude_e2e_test.cpp looks for it here).
# Its package carries the program for this machine; nothing else is fetched.
claude_version=2.1.349
claude_dir="$HOME/.cache/korvex-claude-code/$claude_version"
if [ ! -x "$claude_dir/node_modules/.bin/claude" ]; then
  echo "installing: @anthropic-ai/claude-code@$claude_version"
  mkdir -p "$claude_dir"
  npm install --prefix "$claude_dir" --no-audit --no-fund --loglevel=error "@anthropic-ai/claude-code@$claude_version" >/dev/null
fi
