#!/usr/bin/env bash
# Installs the Python binding offline into throw-away directories, then runs the binding's tests
# (with Debian's /usr/bin/python3 and with the python3 first on PATH, when that is another
# interpreter) and the tavrinctl end-to-end tests (with /usr/bin/python3).
# TAVRIN_BUILD_DIR picks the build tree (default build/linux); missing targets are built.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build/linux}
lib=$build/src/libTavrinCommandLib.so.1
sim=$build/tools/sim/tavrin-sim
ctl=$build/tools/ctl/tavrinctl

if [ ! -e "$lib" ] || [ ! -x "$sim" ] || [ ! -x "$ctl" ]; then
  echo "test-python: building the library, tavrin-sim and tavrinctl in $build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$root" && cmake --preset linux >/dev/null)
  fi
  cmake --build "$build" -j4 --target TavrinCommandLib tavrin-sim tavrinctl >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PIP_NO_INDEX=1
export TAVRIN_LIBRARY=$lib TAVRIN_SIM=$sim TAVRINCTL=$ctl

interpreters=(/usr/bin/python3)
other=$(command -v python3 || true)
if [ -n "$other" ] && [ "$(readlink -f "$other")" != "$(readlink -f /usr/bin/python3)" ]; then
  interpreters+=("$other")
fi

failed=0
n=0
for py in "${interpreters[@]}"; do
  n=$((n + 1))
  site=$work/site$n
  echo "== $py ($("$py" --version 2>&1)): pip install --no-build-isolation --target"
  # The copy keeps build artefacts out of the checkout.
  cp -r "$root/bindings/python" "$work/src$n"
  if ! "$py" -m pip install -q --no-build-isolation --no-index --target "$site" "$work/src$n"; then
    echo "test-python: FAILED: installing the binding with $py" >&2
    failed=1
    continue
  fi
  # From outside the checkout, so only the installed copy can be imported.
  if ! (cd "$work" && PYTHONPATH=$site "$py" -c \
    "import tavrin, sys; assert tavrin.__file__.startswith('$site'), tavrin.__file__"); then
    echo "test-python: FAILED: $py does not import the installed package" >&2
    failed=1
    continue
  fi
  echo "== $py: binding tests"
  if ! (cd "$work" && PYTHONPATH=$site "$py" -m unittest discover -s "$root/bindings/python/tests" -t "$root/bindings/python/tests"); then
    echo "test-python: FAILED: binding tests with $py" >&2
    failed=1
  fi
done

echo "== /usr/bin/python3: tavrinctl tests"
if ! /usr/bin/python3 "$root/tools/ctl/tests/test_tavrinctl.py"; then
  echo "test-python: FAILED: tavrinctl tests" >&2
  failed=1
fi

[ $failed -eq 0 ] && echo "test-python: all passed"
exit $failed
