#!/bin/sh
# Installs what the tests need, when it is missing and we may (root).
set -e
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -f /usr/include/benchmark/benchmark.h ] || need="$need libbenchmark-dev"
command -v bsdtar >/dev/null 2>&1 || need="$need libarchive-tools"
command -v 7zz >/dev/null 2>&1 || need="$need 7zip"
command -v lhasa >/dev/null 2>&1 || need="$need lhasa"
command -v jlha >/dev/null 2>&1 || need="$need jlha-utils"
command -v lintian >/dev/null 2>&1 || need="$need lintian"
command -v dpkg-shlibdeps >/dev/null 2>&1 || need="$need dpkg-dev"
command -v clang++ >/dev/null 2>&1 || need="$need clang"
[ -n "$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ] || need="$need libclang-rt-dev"
if [ -z "$need" ]; then exit 0; fi
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q || true
  # shellcheck disable=SC2086
  apt-get install -y -q $need
else
  echo "Missing test dependencies:$need (run 'make test' as root to install them)"
fi
