#!/usr/bin/env bash
# Builds the agent and its tests again with sanitizers (scripts/sanitizer-build.sh), each in a build
# folder of its own, and runs a selection of the suite there:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer: the unit tests and the process tests
#               (the agent's own process against real clients and a throw-away cupsd)
#   build-tsan  ThreadSanitizer: the tests whose code runs on several threads (the runtime's event
#               loops, the blocking pool, the job history, the process runner, printing and its
#               idle connections, the cloud loops, the HTTP client)
# The browser tests, the Windows steps and the Debian package are left to the plain build: they test
# the page, Wine and the packaging, not memory or threads of the agent. Any finding ends the process that has it, so its test fails.
#   scripts/test-sanitizers.sh [asan|tsan|all]      (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

which=${1:-all}
case "$which" in asan | tsan | all) ;; *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;; esac

# Programs and process tests that run code on several threads at once, and what they need built.
TSAN_LABELS='^(common_blocking_test|jobs_test|printers_print_test|printers_discovery_test|printers_idle_pool_test|printers_cups_print_test|cloud_test|integration_server_test|integration_print_endpoints_test|integration_tls_h2_test|http_client_test)$'
TSAN_TARGETS=(corvane-print-bridge common_blocking_test jobs_test printers_print_test printers_discovery_test
  printers_idle_pool_test print_probe cloud_test http_client_probe)

status=0
if [[ "$which" == asan || "$which" == all ]]; then
  scripts/sanitizer-build.sh asan
  # detect_leaks: the unit test programs end normally, so anything they leak is reported.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure --parallel 2 --timeout 900 \
    -E '^(browser_|windows_|deb_package_test$)' || status=1
fi
if [[ "$which" == tsan || "$which" == all ]]; then
  scripts/sanitizer-build.sh tsan "${TSAN_TARGETS[@]}"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure --parallel 2 --timeout 900 -L "$TSAN_LABELS" || status=1
fi
exit $status
