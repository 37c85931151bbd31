#!/usr/bin/env bash
# Sets up, builds and runs every test: first a normal build, then the same
# tests built with AddressSanitizer and UndefinedBehaviorSanitizer, then a
# short libFuzzer run of every fuzz target, then the threaded tests under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)

run() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build-sanitize -DCMAKE_BUILD_TYPE=Debug -DRYN_SANITIZE=ON

# Every fuzz target for a bounded time, all at once. New inputs go to a
# scratch folder, so the seed corpora in the tree stay as they are; a crash
# leaves its input in build-fuzz/artifacts/.
fuzz_time=${RYN_FUZZ_TIME:-15}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DRYN_FUZZ=ON
cmake --build build-fuzz -j "$jobs" --target fuzzers
rm -rf build-fuzz/work build-fuzz/artifacts
mkdir -p build-fuzz/artifacts
pids=()
targets=()
for corpus in tests/fuzz/corpus/*/; do
  name=$(basename "$corpus")
  mkdir -p "build-fuzz/work/$name"
  "build-fuzz/bin/fuzz_$name" -max_total_time="$fuzz_time" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$name-" "build-fuzz/work/$name" "tests/fuzz/corpus/$name" \
    >"build-fuzz/work/$name.log" 2>&1 &
  pids+=($!)
  targets+=("$name")
done
fuzz_failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${targets[$i]}: $(grep -m1 '^stat::number_of_executed_units' "build-fuzz/work/${targets[$i]}.log" | awk '{print $2}') runs, no crash"
  else
    echo "fuzz ${targets[$i]}: FAILED"
    tail -n 40 "build-fuzz/work/${targets[$i]}.log"
    fuzz_failed=1
  fi
done
if [ "$fuzz_failed" -ne 0 ]; then
  echo "a fuzz target crashed; the inputs are in build-fuzz/artifacts/" >&2
  exit 1
fi

# The tests that run several threads, under ThreadSanitizer: the platform's
# threads, messaging, sockets and processes, the socket windows and send
# queues, TLS sockets, the server's listening, lifetime and users in every
# threading mode, the HTTP engine with real clients, logins and uploads, CGI
# and extension runs, and the rynweb host.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYN_TSAN=ON
tsan_targets=(win_tests net_tests transport_tests objects_tests gateway_tests server_integration_tests
  tls_integration_tests tls_config_probe http_integration_tests auth_integration_tests ntlm_unit_tests
  cgi_integration_tests isapi_integration_tests host_integration_tests rynweb)
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
threaded='^(Messaging|Threads|Events|Sync|Libraries|LastError|AsyncSelect|Sockets|SocketWindow|SendQueue|Listener|Server/ThreadingModes|TlsSocket|Modes/ServerTls|ServerGate|ServerRelease|UsersCollection|DyingServer|Stop|Counts|Process|Pipes|CgiEnvironment|CgiWorker|CgiCompletion|Modes/CgiRuns|RynwebCgiBin|Uploads/UploadStream|LogonUser|Modes/RynwebServes)\.|^(Http|Auth)/|^(Modes/)?Isapi|^NtlmLogon\.ConcurrentLogons'
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$jobs" --timeout 600 --no-tests=error -R "$threaded")
echo "all tests passed"
