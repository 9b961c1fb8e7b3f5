#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# SPDX-FileCopyrightText: The Tarvik developers

# Builds Tarvik and runs every test: a normal build, one under AddressSanitizer
# and UndefinedBehaviorSanitizer, the receiver/window hand-off under
# ThreadSanitizer, and each libFuzzer target for a short, fixed time.
# Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

echo "== Build and test =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

echo "== Installing: desktop entry, AppStream metadata, manual page, Debian package =="
scripts/check-package.sh build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVIK_WERROR=ON \
  -DTARVIK_SANITIZE=address,undefined -DTARVIK_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   LSAN_OPTIONS=suppressions="$PWD/../tests/lsan.supp" \
   ctest --output-on-failure -j "$jobs")

echo "== ThreadSanitizer: receiver, writer and window hand-off =="
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVIK_WERROR=ON \
  -DTARVIK_SANITIZE=thread -DTARVIK_BENCH=OFF >/dev/null
# The suites of the link, the device watch, the receiver and the writer, the
# window ending held sends and sending files as they are; Qt itself is not built for TSan, so races inside it
# are suppressed.
cmake --build build-tsan -j "$jobs" --target link_test receiver_test device_watch_test send_writer_test held_send_test \
  receive_store_test receive_model_test terminal_core_test text_finder_test receive_finder_test network_link_test \
  line_control_test port_worker_test raw_send_test raw_send_window_test receive_log_test arrival_column_test
# TSan needs the classic address-space layout that high ASLR entropy breaks.
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/tsan.supp" \
   setarch "$(uname -m)" -R ctest --output-on-failure -L tsan)

echo "== libFuzzer targets, ${TARVIK_FUZZ_SECONDS:=20} s each =="
if command -v clang++ >/dev/null 2>&1; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DTARVIK_WERROR=ON -DTARVIK_FUZZ=ON -DTARVIK_SANITIZE=address,undefined \
    -DBUILD_TESTING=OFF -DTARVIK_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzzers
  mkdir -p build-fuzz/artifacts
  fuzzers=(escape_codec_fuzz code_page_fuzz integer_field_fuzz receive_model_fuzz telnet_fuzz)
  for target in "${fuzzers[@]}"; do
    corpus=$(mktemp -d)
    log=build-fuzz/$target.log
    status=0
    LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "build-fuzz/fuzz/$target" -max_total_time="$TARVIK_FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=build-fuzz/artifacts/ "$corpus" >"$log" 2>&1 || status=$?
    rm -rf "$corpus"
    if [ "$status" -ne 0 ]; then
      tail -n 40 "$log"
      echo "$target failed; the input is in build-fuzz/artifacts, replay it with build-fuzz/fuzz/$target FILE" >&2
      exit 1
    fi
    echo "$target: $(grep -E '^Done' "$log")"
  done
  echo "fuzz: ${#fuzzers[@]} passed, 0 failed"
else
  echo "clang++ is not installed: libFuzzer targets skipped"
fi
