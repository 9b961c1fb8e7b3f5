#!/usr/bin/env bash
# Builds Tarvik and runs every test: a normal build, one under AddressSanitizer
# and UndefinedBehaviorSanitizer, and the receiver/window hand-off under
# ThreadSanitizer. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

echo "== Build and test =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVIK_WERROR=ON \
  -DTARVIK_SANITIZE=address,undefined -DTARVIK_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   LSAN_OPTIONS=suppressions="$PWD/../tests/lsan.supp" \
   ctest --output-on-failure -j "$jobs")

echo "== ThreadSanitizer: receiver and window hand-off =="
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVIK_WERROR=ON \
  -DTARVIK_SANITIZE=thread -DTARVIK_BENCH=OFF >/dev/null
# Only the suites of the link and the receiver: Qt itself is not built for TSan.
cmake --build build-tsan -j "$jobs" --target link_test receiver_test receive_store_test receive_model_test
# TSan needs the classic address-space layout that high ASLR entropy breaks.
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   setarch "$(uname -m)" -R ctest --output-on-failure -L tsan)
