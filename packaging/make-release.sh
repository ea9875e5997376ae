#!/usr/bin/env bash
# Builds what a release needs from the presets linux, win64 and win32 (configuring a tree only
# when it has no cache yet), installs each into a staging tree and packs
#   dist/TavrinCommandLib-<version>-windows.zip        win64/ and win32/ install trees, the .NET
#                                                       binding (dotnet/), README
#   dist/TavrinCommandLib-<version>-linux-x86_64.tar.gz one install tree with tavrin-sim, README
#   dist/tavrin-<version>-py3-none-{manylinux_2_X_x86_64,win_amd64,win32}.whl  the Python
#                                                      package, each with its platform's library
#   dist/Tavrin.<version>.nupkg                         the .NET binding for NuGet, with the
#                                                       native library of each platform
# Usage: make-release.sh [--out DIR]     (default DIR: dist/ in the source tree)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/dist
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    *) echo "make-release: unknown argument $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

die() {
  echo "make-release: $*" >&2
  exit 1
}

# The one place the version is set.
version=$(head -n 1 "$root/VERSION" 2>/dev/null)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "no version x.y.z in $root/VERSION"
major=${version%%.*}

for tool in zip tar cmake python3; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh)"
done

build_preset() {
  local preset=$1
  shift
  local tree=$root/build/$preset
  if [ ! -f "$tree/CMakeCache.txt" ]; then
    (cd "$root" && cmake --preset "$preset") >"$out/configure-$preset.log" 2>&1 ||
      { cat "$out/configure-$preset.log" >&2; die "configuring preset $preset failed"; }
    rm -f "$out/configure-$preset.log"
  fi
  # Only what ships is built, so an unfinished test elsewhere cannot hold the release back.
  (cd "$root" && cmake --build --preset "$preset" -j 4 --target "$@") ||
    die "building $* in preset $preset failed"
  local cached
  cached=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
  [ "$cached" = "$version" ] ||
    die "build/$preset was configured for version '$cached', VERSION says $version"
}

require_tool() {
  [ -f "$root/tools/ctl/CMakeLists.txt" ] ||
    die "tools/ctl is not in the source tree: no tavrinctl to ship; release not made"
}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Installs preset $1 into $2 and checks that tavrinctl came with it.
install_preset() {
  local preset=$1 dest=$2 exe=$3
  cmake --install "$root/build/$preset" --prefix "$dest" --strip >"$stage/install-$preset.log" ||
    { cat "$stage/install-$preset.log" >&2; die "installing preset $preset failed"; }
  [ -f "$dest/bin/$exe" ] || die "build/$preset installed no bin/$exe; release not made"
}

# Same bytes for the same inputs: fixed times, owners and order.
stamp=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
normalise() {
  find "$1" -exec touch -h -d "@$stamp" {} +
}

require_tool
[ -f "$root/bindings/dotnet/CMakeLists.txt" ] ||
  die "bindings/dotnet is not in the source tree: no .NET binding to ship; release not made"
# The .NET assembly is built by Mono's compiler in the Linux tree; it is the same for both
# bitnesses of Windows.
build_preset linux TavrinCommandLib tavrinctl tavrin-sim tavrin_dotnet
build_preset win64 TavrinCommandLib tavrinctl
build_preset win32 TavrinCommandLib tavrinctl

readme() {
  sed -e "s/@VERSION@/$version/g" -e "s/@MAJOR@/$major/g" "$1" >"$2"
}

# Windows: one install tree per bitness.
win_name=TavrinCommandLib-$version-windows
win_root=$stage/$win_name
install_preset win64 "$win_root/win64" tavrinctl.exe
install_preset win32 "$win_root/win32" tavrinctl.exe
readme "$root/packaging/README-windows.txt" "$win_root/README.txt"
# The .NET binding: the assembly and its documentation file, the guide, and the source with its
# project file and the version the build made, for building with the .NET SDK.
dotnet_build=$root/build/linux/bindings/dotnet
mkdir -p "$win_root/dotnet/src"
for f in Tavrin.dll Tavrin.xml; do
  [ -f "$dotnet_build/$f" ] || die "build/linux made no bindings/dotnet/$f"
  cp "$dotnet_build/$f" "$win_root/dotnet/"
done
cp "$root/docs/dotnet.md" "$win_root/dotnet/README.md"
cp "$root"/bindings/dotnet/src/*.cs "$root/bindings/dotnet/src/Tavrin.csproj" "$dotnet_build/Version.cs" \
  "$win_root/dotnet/src/"
sed -i 's/$/\r/' "$win_root/README.txt"
normalise "$win_root"
rm -f "$out/$win_name.zip.tmp"
(cd "$stage" && find "$win_name" | LC_ALL=C sort | zip -q -X -@ "$out/$win_name.zip.tmp")
mv "$out/$win_name.zip.tmp" "$out/$win_name.zip"

# Linux: one install tree, the simulator included for trying things without hardware.
linux_name=TavrinCommandLib-$version-linux-x86_64
linux_root=$stage/$linux_name
install_preset linux "$linux_root" tavrinctl
[ -f "$linux_root/bin/tavrin-sim" ] || die "build/linux installed no bin/tavrin-sim"
readme "$root/packaging/README-linux.txt" "$linux_root/README.txt"
normalise "$linux_root"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner -cf - "$linux_name" |
  gzip -n -9 >"$out/$linux_name.tar.gz.tmp"
mv "$out/$linux_name.tar.gz.tmp" "$out/$linux_name.tar.gz"

# The NuGet package: the assembly and its documentation for .NET Framework 4.5 and, the same
# files, for .NET Standard 2.0 (which .NET Core 2 and .NET 5 and later projects take without
# NU1701: Mono's compiler builds against mscorlib, which those runtimes provide as a facade, and
# the binding finds their NativeLibrary by reflection); each platform's native library under
# runtimes/ with the file name the binding loads; build/Tavrin.targets for .NET Framework
# projects, which ignore runtimes/; docs/dotnet.md as the package's README. Debian's nuget is
# too old for the repository and readme elements, so pack.py packs it.
nuget_root=$stage/nuget
mkdir -p "$nuget_root/lib/net45" "$nuget_root/lib/netstandard2.0" "$nuget_root/build" \
  "$nuget_root/runtimes/win-x64/native" "$nuget_root/runtimes/win-x86/native" \
  "$nuget_root/runtimes/linux-x64/native"
for framework in net45 netstandard2.0; do
  cp "$win_root/dotnet/Tavrin.dll" "$win_root/dotnet/Tavrin.xml" "$nuget_root/lib/$framework/"
done
cp "$win_root/win64/bin/TavrinCommandLibWin64.dll" "$nuget_root/runtimes/win-x64/native/"
cp "$win_root/win32/bin/TavrinCommandLibWin32.dll" "$nuget_root/runtimes/win-x86/native/"
cp "$linux_root/lib/libTavrinCommandLib.so.$version" \
  "$nuget_root/runtimes/linux-x64/native/libTavrinCommandLib.so.$major"
cp "$root/packaging/nuget/Tavrin.targets" "$nuget_root/build/"
cp "$root/docs/dotnet.md" "$nuget_root/README.md"
# The addresses of PROJECT_URLS: the first line's is the project's, Repository's the git one.
url_of() {
  awk -v want="$1" '/^#/ || NF != 2 {next} want == "" || $1 == want {print $2; exit}' \
    "$root/PROJECT_URLS"
}
project_url=$(url_of "")
repository_url=$(url_of Repository)
[ -n "$project_url" ] && [ -n "$repository_url" ] ||
  die "PROJECT_URLS names no project or Repository address"
commit=$(git -C "$root" rev-parse HEAD 2>/dev/null) || die "no git commit to name in the package"
sed -e "s/@VERSION@/$version/g" -e "s|@PROJECT_URL@|$project_url|g" \
  -e "s|@REPOSITORY_URL@|$repository_url|g" -e "s/@COMMIT@/$commit/g" \
  "$root/packaging/nuget/Tavrin.package.xml.in" >"$nuget_root/Tavrin.nuspec"
nupkg=Tavrin.$version.nupkg
SOURCE_DATE_EPOCH=$stamp python3 "$root/packaging/nuget/pack.py" "$nuget_root/Tavrin.nuspec" \
  "$nuget_root" "$out/$nupkg" || die "packing $nupkg failed"

# Python wheels, built from the same trees by the package's own backend.
# Debian's python3-build serves Debian's interpreter, which need not be the first on PATH.
py=
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c "import build" 2>/dev/null; then
    py=$candidate
    break
  fi
done
[ -n "$py" ] || die "no python3 with the build module (python3-build, scripts/install-deps.sh)"
wheels=()
rm -f "$out"/tavrin-"$version"-py3-none-*.whl
# The Linux wheel's tag is the manylinux one its library earns (the backend's check).
for plat in "linux_$(uname -m)" win_amd64 win32; do
  SOURCE_DATE_EPOCH=$stamp "$py" -m build --wheel --no-isolation -C "plat=$plat" \
    --outdir "$stage/wheels-$plat" "$root/bindings/python" >"$stage/wheel-$plat.log" 2>&1 ||
    { cat "$stage/wheel-$plat.log" >&2; die "building the $plat wheel failed"; }
  made=("$stage/wheels-$plat"/tavrin-"$version"-py3-none-*.whl)
  [ ${#made[@]} -eq 1 ] && [ -f "${made[0]}" ] || die "python3 -m build made no $plat wheel"
  mv "${made[0]}" "$out/"
  wheels+=("$out/$(basename "${made[0]}")")
done

echo "make-release: $out/$win_name.zip"
echo "make-release: $out/$linux_name.tar.gz"
echo "make-release: $out/$nupkg"
printf 'make-release: %s\n' "${wheels[@]}"
