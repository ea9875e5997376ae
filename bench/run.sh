#!/usr/bin/env bash
# Builds the benchmark and what it runs against (linux preset) and the Windows worker (win64
# and win32 presets, run under Wine in a private prefix), installs missing Debian packages when
# run as root, then prints one table. --quick: a few exchanges, for the test
# command; it fails only when a measurement breaks, never on the figures. Other options go to
# tavrin-bench (see --help there).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
fi
# What the peers need, checked here so a missing piece is named before anything is built.
missing=()
/usr/bin/python3 -c 'import serial' 2>/dev/null || missing+=(python3-serial)
pkg-config --exists libserialport 2>/dev/null || missing+=(libserialport-dev)
command -v x86_64-w64-mingw32-g++ >/dev/null || missing+=(g++-mingw-w64-x86-64)
command -v i686-w64-mingw32-g++ >/dev/null || missing+=(g++-mingw-w64-i686)
command -v wine >/dev/null || missing+=(wine)
command -v ser2net >/dev/null || [ -x /usr/sbin/ser2net ] || missing+=(ser2net)
command -v mcs >/dev/null || missing+=(mono-mcs)
command -v mono >/dev/null || missing+=(mono-runtime)
if [ ${#missing[@]} -ne 0 ]; then
  echo "bench/run.sh: missing ${missing[*]}; run as root, or: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
mkdir -p build
# build_targets PRESET TARGET...
build_targets() {
  local preset=$1
  shift
  if ! cmake --preset "$preset" >"build/configure-bench-$preset.log" 2>&1; then
    cat "build/configure-bench-$preset.log" >&2
    exit 1
  fi
  cmake --build --preset "$preset" -j "$jobs" --target "$@" >"build/build-bench-$preset.log" 2>&1 ||
    { cat "build/build-bench-$preset.log" >&2; exit 1; }
}
build_targets linux tavrin-bench tavrin-bench-libserialport tavrin-bench-calls \
  tavrin-bench-call-cost tavrin-sim tavrin-bench-dotnet
build_targets win64 tavrin-bench-worker
build_targets win32 tavrin-bench-worker

# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
trap wine_env_cleanup EXIT
wine_env_init bench || exit 1

/usr/bin/python3 -c 'import serial, sys; print("pyserial", serial.__version__, "on Python", sys.version.split()[0])'
echo "libserialport $(pkg-config --modversion libserialport)"
echo "$(wine --version) in $WINEPREFIX"
PATH=$PATH:/usr/sbin ser2net -v
PATH=$PATH:/usr/sbin build/linux/bench/tavrin-bench --python /usr/bin/python3 \
  --pyserial-worker bench/pyserial_worker.py \
  --wine-worker win64=build/win64/bench/tavrin-bench-worker.exe \
  --wine-worker win32=build/win32/bench/tavrin-bench-worker.exe "$@"
count=200000 dotnet_count=100000 dotnet_rounds=10 python_quick=()
for a in "$@"; do
  [ "$a" = --quick ] && count=20000 dotnet_count=10000 dotnet_rounds=2 python_quick=(--quick)
done
build/linux/bench/tavrin-bench-call-cost --count "$count"
# The .NET binding's calls; another --assembly (another build's Tavrin.dll) adds a row to compare.
LD_LIBRARY_PATH=build/linux/src mono build/linux/bench/tavrin-bench-dotnet.exe \
  --assembly build/linux/bindings/dotnet/Tavrin.dll --count "$dotnet_count" --rounds "$dotnet_rounds"
# The Python binding's getter on the main thread and on a worker thread.
/usr/bin/python3 bench/python_getter.py --sim build/linux/tools/sim/tavrin-sim "${python_quick[@]}"
