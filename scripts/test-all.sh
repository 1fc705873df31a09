#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test: native,
# sanitizers, the Windows build under Wine, and a bounded fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"
# Each phase's time and the machine's, printed last: where a run was slow,
# its end tells why.
times=""
phase_start="$(date +%s)"
phase() {
  local now
  now="$(date +%s)"
  times="$times $1 $((now - phase_start)) s,"
  phase_start="$now"
}
report() {
  echo "== times:${times%,}; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
}
trap report EXIT

scripts/install-deps.sh
export WINEDEBUG=-all
export KORVEX_WINEPREFIX="${KORVEX_WINEPREFIX:-$HOME/.cache/korvex-wine}"
export WINEPREFIX="$KORVEX_WINEPREFIX"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== creating the Wine prefix"
  mkdir -p "$WINEPREFIX"
  wine wineboot --init >/dev/null 2>&1
  wineserver -w || true
fi
phase "set-up"

for preset in linux asan windows; do
  echo "== build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  phase "build $preset"
done

status=0
for preset in linux asan windows; do
  echo "== test $preset"
  if [ "$preset" = windows ]; then
    # One Wine server and its services for the whole suite, started here with
    # no test's output: services that a test's program started would hold
    # that test's output open for as long as they live. Wine's tests mostly
    # wait, so twice as many run as there are cores, but eight at most: the
    # one server and its services serve them all, and beyond eight the suite
    # is no quicker while each request waits longer (on eight cores: 244 s
    # with eight at once, 252 s with sixteen, requests past their deadlines
    # with thirty-two).
    wineserver -p || true
    wine wineboot </dev/null >/dev/null 2>&1 || true
    # Wine's desktop process too, held open for the whole suite
    # (testtools/wine-desktop tells why); it says when the desktop is up.
    exec {desktop}< <(wine build/windows/bin/wine-desktop.exe </dev/null 2>/dev/null)
    read -r -t 60 _ <&"$desktop" || echo "== Wine's desktop did not start"
    exec {desktop}<&-
    wine_jobs=$((jobs * 2 > 8 ? 8 : jobs * 2))
    ctest --preset "$preset" -j "$wine_jobs" || status=1
    wineserver -k || true
  else
    ctest --preset "$preset" -j "$jobs" || status=1
  fi
  phase "test $preset"
done

echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
phase "build fuzz"
# Each fuzzer runs for a bounded time; as many run at once as there are cores.
fuzz_one() {
  local fuzzer="$1" corpus
  corpus="$(mktemp -d)"
  if ! "$fuzzer" -max_total_time="${KORVEX_FUZZ_SECONDS:-60}" -rss_limit_mb=2048 -max_len=65536 "$corpus" 2>"$corpus.log"; then
    echo "== $fuzzer failed"; tail -n 40 "$corpus.log"; rm -rf "$corpus" "$corpus.log"; return 1
  fi
  rm -rf "$corpus" "$corpus.log"
}
running=0
for fuzzer in build/fuzz/bin/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  if [ "$running" -ge "$jobs" ]; then wait -n || status=1; running=$((running - 1)); fi
  fuzz_one "$fuzzer" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do wait -n || status=1; running=$((running - 1)); done
phase "fuzz"
exit "$status"
