#!/usr/bin/env bash
# Builds the package with gcc's AddressSanitizer and UndefinedBehaviorSanitizer (with its check
# of float-to-integer casts out of range, which -fsanitize=undefined leaves out) into a private
# library and runs the whole test suite and a fuzz run of the engines and the user layer
# (tools/fuzz.R, whose watchdog counts a hang as a failure) against it, with the sanitizer
# runtimes preloaded into R. Any report fails the run: AddressSanitizer stops the process at its
# first error, and UndefinedBehaviorSanitizer's reports are collected in log files.
# Usage, from the package's root:
#   tools/sanitize.sh [work directory, default a new temporary one] [engine calls] [user cases]
set -euo pipefail

work=${1:-$(mktemp -d)}
mkdir -p "$work/lib" "$work/logs"
rm -f "$work"/logs/*
flags="-g -O1 -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer"
cat >"$work/Makevars" <<EOF
CFLAGS = $flags
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined,float-cast-overflow
EOF

# Also read by the harnesses that the tests compile with Rcpp::sourceCpp.
export R_MAKEVARS_USER="$work/Makevars"
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
# R cannot load the instrumented library before the runtimes are preloaded.
TAVRIN_KEEP_DEBUG=1 R CMD INSTALL --preclean --no-test-load -l "$work/lib" .

runtimes="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
# R itself does not free everything at exit, so leak detection is off.
export LD_PRELOAD="$runtimes"
export ASAN_OPTIONS="detect_leaks=0:log_path=$work/logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$work/logs/ubsan"
status=0
Rscript tools/run-tests.R || status=$?
Rscript tools/fuzz.R "${2:-5000}" "${3:-2000}" || status=$?
unset LD_PRELOAD

if compgen -G "$work/logs/*" >/dev/null; then
  cat "$work"/logs/*
  echo "sanitizers: reports in $work/logs" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitizers: the test suite or the fuzz run failed (status $status)" >&2
  exit "$status"
fi
echo "sanitizers: no AddressSanitizer or UndefinedBehaviorSanitizer report"
