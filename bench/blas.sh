#!/bin/sh
# Runs bench/blas.R under R's reference BLAS and then under Debian's single-threaded OpenBLAS,
# unpacked (not installed) into bench/.openblas (ignored by git) and put first on the library
# path of that process alone; each run prints the BLAS and LAPACK it loaded. From the
# repository root after `make install` (Debian or Ubuntu on x86-64, with apt-get):
#   sh bench/blas.sh
set -e
here=$(cd "$(dirname "$0")" && pwd)
root="$here/.openblas"
lib="$root/usr/lib/x86_64-linux-gnu/openblas-serial"
if [ ! -f "$lib/libblas.so.3" ]; then
  mkdir -p "$root"
  # a fresh machine may have no package lists yet: fetch them (as root) and try again
  (cd "$root" && { apt-get download libopenblas0-serial 2> /dev/null ||
                   { apt-get update -qq && apt-get download libopenblas0-serial; }; } &&
   dpkg-deb -x libopenblas0-serial_*.deb .)
fi
# one thread for everything: OpenMP (which fastglm links) and OpenBLAS
export OMP_NUM_THREADS=1
Rscript bench/blas.R reference
R_LD_LIBRARY_PATH="$lib:$(R RHOME)/lib:/usr/lib/x86_64-linux-gnu" OPENBLAS_NUM_THREADS=1 \
  Rscript bench/blas.R openblas
