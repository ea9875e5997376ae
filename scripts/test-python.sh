#!/usr/bin/env bash
# The Python package as a user gets it: for Debian's /usr/bin/python3 and the python3 first on
# PATH (when that is another interpreter; TAVRIN_PYTHONS adds more), a fresh venv, the README's
# `pip install ./bindings/python` (offline), then the package's tests run with the venv's
# interpreter from a folder outside the checkout, with no TAVRIN_LIBRARY: only the installed
# package and the library inside it are used. Then the wheels for Linux and both Windows
# bitnesses are built with python3 -m build and their contents, tags and metadata checked (the
# Linux wheel's manylinux tag against what its library needs).
# (tavrinctl's end-to-end test is run by ctest --preset linux.)
# TAVRIN_BUILD_DIR picks the build tree for the simulator (default build/linux); missing
# targets are built.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build/linux}
sim=$build/tools/sim/tavrin-sim

if [ ! -x "$sim" ]; then
  echo "test-python: building tavrin-sim in $build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$root" && cmake --preset linux >/dev/null)
  fi
  cmake --build "$build" -j4 --target tavrin-sim >/dev/null
fi

# The version every package must carry: the checkout's VERSION file.
version=$(head -n 1 "$root/VERSION")
work=$(mktemp -d)
test_pids=()
test_names=()
# Package tests still running (after a failure above) are stopped before their folder goes.
cleanup() {
  if [ ${#test_pids[@]} -ne 0 ]; then
    kill "${test_pids[@]}" 2>/dev/null || true
  fi
  wait
  rm -rf "$work"
}
trap cleanup EXIT
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PIP_NO_INDEX=1
unset TAVRIN_LIBRARY PYTHONPATH
export TAVRIN_SIM=$sim TAVRIN_SOURCE_DIR=$root

interpreters=(/usr/bin/python3)
for py in $(command -v python3 || true) ${TAVRIN_PYTHONS:-}; do
  seen=0
  for known in "${interpreters[@]}"; do
    [ "$(readlink -f "$known")" = "$(readlink -f "$py")" ] && seen=1
  done
  [ $seen -eq 0 ] && interpreters+=("$py")
done

failed=0
n=0
for py in "${interpreters[@]}"; do
  n=$((n + 1))
  venv=$work/venv$n
  outside=$work/outside$n
  mkdir -p "$outside"
  # The tests are copied so that nothing of the checkout is on the interpreter's path.
  cp -r "$root/bindings/python/tests" "$outside/tests"
  echo "== $py ($("$py" --version 2>&1)): python3 -m venv, pip install ./bindings/python"
  if ! "$py" -m venv "$venv" || ! (cd "$root" && "$venv/bin/pip" install -q ./bindings/python); then
    echo "test-python: FAILED: installing the package with $py" >&2
    failed=1
    continue
  fi
  if ! (cd "$outside" && "$venv/bin/python" -c "
import pathlib, tavrin
here = pathlib.Path(tavrin.__file__).resolve().parent
assert str(here).startswith('$venv'), here
assert tavrin.load_library()._name == str(here / 'libTavrinCommandLib.so.1'), tavrin.load_library()._name
assert tavrin.__version__ == '$version', tavrin.__version__
print('installed', tavrin.__version__, 'in', here)"); then
    echo "test-python: FAILED: $py does not use the installed package and its library" >&2
    failed=1
    continue
  fi
  # The package tests mostly wait on time-outs: they run side by side, and beside the steps
  # below.
  (cd "$outside" && "$venv/bin/python" -m unittest discover -s tests -t tests) \
    >"$work/tests$n.log" 2>&1 &
  test_pids[n]=$!
  test_names[n]=$py
done

echo "== /usr/bin/python3: pip install -e ./bindings/python (development)"
edit=$work/venv-editable
if ! /usr/bin/python3 -m venv "$edit" || ! (cd "$root" && "$edit/bin/pip" install -q -e ./bindings/python) ||
  ! (cd "$work" && "$edit/bin/python" -c "
import tavrin
assert tavrin.__file__ == '$root/bindings/python/tavrin/__init__.py', tavrin.__file__
assert tavrin.load_library()._name == '$root/build/linux/src/libTavrinCommandLib.so.1', tavrin.load_library()._name
assert tavrin.__version__ == '$version', tavrin.__version__
print('editable: the checkout and its build tree, version', tavrin.__version__)"); then
  echo "test-python: FAILED: the editable install" >&2
  failed=1
fi

echo "== wheels: python3 -m build for linux, win_amd64, win32"
check_wheel() {
  local plat=$1 tree=$2 lib=$3
  local out=$work/wheels-$plat
  if ! (cd "$root" && /usr/bin/python3 -m build --wheel --no-isolation -C "plat=$plat" \
    --outdir "$out" bindings/python >"$work/build-$plat.log" 2>&1); then
    cat "$work/build-$plat.log" >&2
    echo "test-python: FAILED: building the $plat wheel" >&2
    return 1
  fi
  /usr/bin/python3 - "$out" "$plat" "$root/build/$tree/src/$lib" "$lib" "$version" \
    "$root/include/TavrinCommandLib.h" "$root" <<'EOF'
import pathlib, re, subprocess, sys, tempfile, zipfile
out, plat, built, lib, version, header, root = sys.argv[1:]
declared = sorted(re.findall(r"TAVRIN_API int32_t TAVRIN_CALL (\w+)\(", pathlib.Path(header).read_text()))
wheels = list(pathlib.Path(out).glob("*.whl"))
assert len(wheels) == 1, wheels
wheel = wheels[0]
if plat.startswith("linux_"):
    # The tag its library earns, checked against the manylinux policy (objdump -T and -p).
    sys.path.insert(0, f"{root}/bindings/python/_build")
    import tavrin_manylinux
    tag = tavrin_manylinux.check_wheel(str(wheel))
    assert tag.startswith("manylinux_2_") and tag.endswith(plat[len("linux"):]), tag
    print(f"ok: {wheel.name}: its library needs no more than {tag} allows")
    plat = tag
assert wheel.name == f"tavrin-{version}-py3-none-{plat}.whl", wheel.name
with zipfile.ZipFile(wheel) as z:
    names = set(z.namelist())
    carried = z.read(f"tavrin/{lib}")
    wheel_file = z.read(next(n for n in names if n.endswith(".dist-info/WHEEL"))).decode()
    metadata = z.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
# What an index shows: a summary, the project's addresses (PROJECT_URLS, read here on its own),
# the classifiers, and the package's README as the description.
head, _, body = metadata.partition("\n\n")
fields = [line.split(": ", 1) for line in head.splitlines()]
urls = [line.split() for line in pathlib.Path(root, "PROJECT_URLS").read_text().splitlines()
        if line.strip() and not line.startswith("#")]
assert [v for k, v in fields if k == "Project-URL"] == [f"{n}, {u}" for n, u in urls], fields
assert dict(fields)["Home-page"] == urls[0][1], fields
assert "optical chopper controller" in dict(fields)["Summary"], fields
classifiers = {v for k, v in fields if k == "Classifier"}
assert {"Operating System :: POSIX :: Linux", "Operating System :: Microsoft :: Windows",
        "Programming Language :: Python :: 3", "Typing :: Typed"} <= classifiers, classifiers
assert dict(fields)["Description-Content-Type"].startswith("text/markdown"), fields
assert body == pathlib.Path(root, "bindings/python/README.md").read_text(), "the README"
others = {n for n in names if n.startswith("tavrin/") and (n.endswith(".dll") or ".so" in n)}
assert others == {f"tavrin/{lib}"}, others
# The built library, stripped of its debug information.
with tempfile.TemporaryDirectory() as folder:
    carried_path = pathlib.Path(folder, lib)
    carried_path.write_bytes(carried)
    sections = subprocess.run(["x86_64-w64-mingw32-objdump" if plat.startswith("win") else "objdump",
                               "-h", str(carried_path)], capture_output=True, text=True, check=True).stdout
    assert ".debug" not in sections, f"tavrin/{lib} carries debug sections"
    # The built library, less its debug information: the same exported functions. (Not the
    # same bytes as another strip of it: a PE file gets strip's time stamp.)
    def exported(path):
        if plat.startswith("win"):
            table = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True,
                                   text=True, check=True).stdout
            return sorted(re.findall(r"^\s+\[\s*\d+\] (\w+)$", table, re.M))
        symbols = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                                 text=True, check=True).stdout
        return sorted(line.split()[-1] for line in symbols.splitlines() if " T " in line)
    functions = exported(str(carried_path))
    assert functions == declared == exported(built), (functions, exported(built), declared)
assert len(carried) < pathlib.Path(built).stat().st_size, "the carried library is no smaller"
assert re.findall(r"^Tag: (\S+)$", wheel_file, re.M) == [f"py3-none-{p}" for p in plat.split(".")]
assert "Root-Is-Purelib: false" in wheel_file
assert {"tavrin/__init__.py", "tavrin/py.typed", "tavrin/_version.py"} <= names, names
print(f"ok: {wheel.name} carries {built}, stripped: {len(carried)} bytes")
EOF
}
check_wheel "linux_$(uname -m)" linux libTavrinCommandLib.so.1 || failed=1
check_wheel win_amd64 win64 TavrinCommandLibWin64.dll || failed=1
check_wheel win32 win32 TavrinCommandLibWin32.dll || failed=1

for n in "${!test_pids[@]}"; do
  status=0
  wait "${test_pids[$n]}" || status=$?
  echo "== ${test_names[$n]}: package tests"
  cat "$work/tests$n.log"
  if [ $status -ne 0 ]; then
    echo "test-python: FAILED: package tests with ${test_names[$n]}" >&2
    failed=1
  fi
done
test_pids=()

[ $failed -eq 0 ] && echo "test-python: all passed"
exit $failed
