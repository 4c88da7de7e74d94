#!/bin/sh
# Says what building bruzo needs before a build starts, and stops when one
# of them is missing: CMake 3.25 or later and a C++20 compiler (the one
# CMake will take: $CXX, else c++).
#   check-tools.sh [HINT]   HINT is printed after what is missing
set -e
need="bruzo needs CMake 3.25 or later and a C++20 compiler (g++ 12 or clang 14)"
hint=$1
missing() {
  echo "$need: $*."
  echo "On Debian: apt-get install cmake g++"
  [ -z "$hint" ] || echo "$hint"
  exit 1
}

command -v cmake >/dev/null 2>&1 || missing "cmake is not installed"
full=$(cmake --version | sed -n 's/^cmake version //p')
version=$(echo "$full" | sed -n 's/^\([0-9][0-9]*\.[0-9][0-9]*\).*/\1/p')
major=${version%.*}
minor=${version#*.}
if [ -z "$version" ] || [ "$major" -lt 3 ] || { [ "$major" -eq 3 ] && [ "$minor" -lt 25 ]; }; then
  missing "this cmake is version ${full:-unknown}"
fi

cxx=${CXX:-c++}
command -v "$cxx" >/dev/null 2>&1 || missing "there is no C++ compiler '$cxx'"
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
cat >"$probe/probe.cpp" <<'CPP'
#include <bit>
#include <compare>
#include <concepts>
#include <span>
template <std::unsigned_integral T> constexpr int width(T v) { return std::bit_width(v); }
struct P { int a; int b; auto operator<=>(const P&) const = default; };
int main() {
  int v[2] = {1, 2};
  std::span<int> s(v);
  constexpr P p{.a = 1, .b = 2};
  return (p < P{.a = 1, .b = 3}) && width(8u) == 4 && s.size() == 2 ? 0 : 1;
}
CPP
"$cxx" -std=c++20 -c -o "$probe/probe.o" "$probe/probe.cpp" >"$probe/log" 2>&1 ||
  missing "'$cxx' does not compile C++20"
echo "$need: found cmake $full and $cxx."
