#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# one target, or all of them one after another, for a given time each. A finding stops the run: the
# input that shows it is left in the build folder's fuzz/findings/ and its path is printed.
#   scripts/fuzz.sh TARGET|all SECONDS [--seed N]
# --seed makes the inputs tried the same from run to run (the test command's short smoke uses it).
#   targets: base64 json_reader print_request powershell_output label_answer ipp_answer routing http1 http2 pem documents
# The targets are built in build-asan, with the sanitized unit tests (scripts/sanitizer-build.sh); the
# corpus each target grows is kept in build-asan/fuzz/corpus/TARGET and reused by later runs.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 TARGET|all SECONDS [--seed N]" >&2; exit 2; }
(($# >= 2)) || usage
target=$1
seconds=$2
shift 2
build="$PWD/build-asan"
seed=()
while (($#)); do
  case "$1" in
    --seed) [[ "${2:-}" =~ ^[0-9]+$ ]] || usage; seed=(-seed="$2"); shift 2 ;;
    *) usage ;;
  esac
done
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

all=(base64 json_reader print_request powershell_output label_answer ipp_answer routing http1 http2 pem documents)
if [[ "$target" == all ]]; then
  targets=("${all[@]}")
else
  [[ " ${all[*]} " == *" $target "* ]] || { echo "fuzz: unknown target $target (${all[*]})" >&2; exit 2; }
  targets=("$target")
fi

scripts/sanitizer-build.sh asan $(printf 'fuzz_%s ' "${targets[@]}")

findings="$build/fuzz/findings"
mkdir -p "$findings"
export ASAN_OPTIONS=detect_leaks=1
# The targets' scratch folders (a home for the agent, PEM files) stay in the build folder.
export TMPDIR="$build/fuzz/tmp"
mkdir -p "$TMPDIR"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for t in "${targets[@]}"; do
  corpus="$build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  seeds=fuzz/seeds/$t
  [[ -d "$seeds" ]] || seeds="$build/fuzz/seeds/$t"
  log="$build/fuzz/$t.log"
  echo "fuzz: $t for ${seconds}s"
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$findings/$t-" ${seed[@]+"${seed[@]}"} \
      "$corpus" "$seeds" >"$log" 2>&1; then
    # The last status line: executions, coverage and corpus size.
    summary=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
    echo "fuzz: $t: no finding; $summary"
  else
    status=1
    echo "fuzz: $t: FINDING (log $log):" >&2
    grep -E 'ERROR|SUMMARY|property does not hold|Test unit written' "$log" >&2 || tail -30 "$log" >&2
  fi
done
exit $status
