#!/usr/bin/env bash
# Makes the release archives and checks them as a user would meet them:
#   - contents: exact file lists, symlinks, soname, bitness of every Windows binary, no
#     tavrin-sim in the zip; the .NET binding in the zip: its source builds, and a program
#     built against its assembly runs under mono with the tarball's library;
#   - names: the import libraries against the .def (MSVC decoration, SAFESEH marker), the
#     shipped binaries against the header (scripts/check-binaries.sh);
#   - version: DLL version resources, headers, pkg-config, CMake version file, file names, all
#     against the VERSION file;
#   - use: tests/consumer built from the unpacked archives with find_package, pkg-config, mingw
#     (-static, .dll.a) and an MSVC-style link (clang + lld-link, .lib), run against tavrin-sim
#     natively and under Wine on COM7 for both bitnesses, plus the shipped tavrinctl.
# Every check runs; the summary names those that failed. Exit status 1 if any did.
# Usage: test-release.sh [--keep] [--work DIR] [--check NAME | --list]
#   --keep        leave the work directory behind
#   --work DIR    work in DIR and keep it (the archives made there serve later --check runs);
#                 making the archives empties it first
#   --check NAME  run one check alone, named by its function (windows_builds_64 for
#                 "windows_builds 64"); make_archives must have run in the same --work DIR.
#                 CTest runs each check so (packaging/CMakeLists.txt, the release preset), in
#                 a Wine prefix its fixture made (WINEPREFIX set).
#   --list        print the checks, one a line: NAME, then what CTest needs to know of it:
#                 role=archives (makes what the others check), role=wine-prefix (the Wine
#                 prefix, which CTest's fixture makes instead), uses=instrument (starts the
#                 shipped tavrin-sim on the work folder's one link), uses=wine (runs in that
#                 prefix), after=NAME (needs what that check built)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
keep=0
work=
only=
listing=0
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1; shift ;;
    --work) work=$2; keep=1; shift 2 ;;
    --check) only=$2; shift 2 ;;
    --list) listing=1; shift ;;
    *) echo "usage: $0 [--keep] [--work DIR] [--check NAME | --list]" >&2; exit 2 ;;
  esac
done
if [ "$listing" -eq 1 ]; then
  work=/nonexistent
  keep=1
elif [ -n "$work" ]; then
  mkdir -p "$work" && work=$(cd "$work" && pwd)
else
  work=$(mktemp -d /tmp/tavrin-release.XXXXXX)
fi
sim_pid=
# Set when this run made the Wine prefix itself (and so stops its server at the end).
wine_own=0
# A hung program fails its check instead of holding up the whole test run.
run_timeout=120

cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  [ "$wine_own" -eq 1 ] && wine_env_cleanup
  if [ "$listing" -eq 1 ]; then
    return
  elif [ "$keep" -eq 1 ]; then
    echo "test-release: work directory kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failed=()
summary=()
ran=0
# check [TAG]... NAME FUNCTION [ARG]: TAGs as --list prints them (role=..., uses=..., after=...).
check() {
  local tags=()
  while [[ $1 == *=* ]]; do
    tags+=("$1")
    shift
  done
  local name=$1
  shift
  local id=$1${2:+_$2}
  if [ "$listing" -eq 1 ]; then
    echo "$id${tags[*]:+ ${tags[*]}}"
    return 0
  fi
  [ -z "$only" ] || [ "$id" = "$only" ] || return 0
  ran=$((ran + 1))
  echo
  echo "---- $name"
  if "$@"; then
    summary+=("ok     $name")
  else
    summary+=("FAILED $name")
    failed+=("$name")
  fi
}
say() { echo "test-release: $*"; }
bad() {
  echo "test-release: FAIL: $*" >&2
  return 1
}

version=$(head -n 1 "$root/VERSION" 2>/dev/null)
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "test-release: no version x.y.z in $root/VERSION" >&2
  exit 1
fi
major=${version%%.*}
minor=${version#*.}
minor=${minor%%.*}
win_name=TavrinCommandLib-$version-windows
linux_name=TavrinCommandLib-$version-linux-x86_64
zip_file=$work/dist/$win_name.zip
nupkg=$work/dist/Tavrin.$version.nupkg
tar_file=$work/dist/$linux_name.tar.gz
win=$work/unpacked/$win_name
lin=$work/unpacked/$linux_name
[ "$listing" -eq 1 ] || say "version $version (from VERSION), work directory $work"

# ---------------------------------------------------------------- archives

make_archives() {
  # Every run starts from an empty work folder: nothing of an earlier run's archives, builds
  # or installs can stand in for this one's. A folder that holds anything else is not ours.
  if [ -n "$(ls -A "$work")" ] && [ ! -f "$work/.test-release" ]; then
    bad "$work holds files of its own; give --work an empty or a new folder"
    return 1
  fi
  find "$work" -mindepth 1 ! -name .test-release -delete || return 1
  touch "$work/.test-release"
  bash "$root/packaging/make-release.sh" --out "$work/dist" || return 1
  [ -f "$zip_file" ] || bad "no $zip_file" || return 1
  [ -f "$tar_file" ] || bad "no $tar_file" || return 1
  [ -f "$nupkg" ] || bad "no $nupkg" || return 1
  mkdir -p "$work/unpacked"
  unzip -q "$zip_file" -d "$work/unpacked" && tar -xzf "$tar_file" -C "$work/unpacked"
}
check role=archives "make the archives" make_archives
if [ ${#failed[@]} -ne 0 ]; then
  echo "test-release: no archives, nothing else to check" >&2
  exit 1
fi
if [ "$listing" -eq 0 ] && { [ ! -d "$win" ] || [ ! -d "$lin" ]; }; then
  echo "test-release: no unpacked archives in $work (run --check make_archives first)" >&2
  exit 1
fi

# Compares the sorted lists in files $2 (expected) and $3 (found), labelled $1.
same_list() {
  local missing extra
  missing=$(LC_ALL=C comm -23 "$2" "$3")
  extra=$(LC_ALL=C comm -13 "$2" "$3")
  [ -z "$missing" ] || bad "$1 lacks:"$'\n'"$missing"
  [ -z "$extra" ] || bad "$1 has unexpected:"$'\n'"$extra"
  [ -z "$missing$extra" ] && say "ok: $1 holds exactly the $(wc -l <"$2") expected entries"
}

windows_tree() {
  local bits=$1 lib=TavrinCommandLibWin$1 cmake=lib/cmake/TavrinCommandLib
  printf '%s\n' "win$bits/bin/$lib.dll" "win$bits/bin/tavrinctl.exe" \
    "win$bits/include/TavrinCommandLib.h" "win$bits/include/TavrinCommandLibVersion.h" \
    "win$bits/include/TavrinCommandLibTables.h" \
    "win$bits/lib/$lib.def" "win$bits/lib/$lib.lib" "win$bits/lib/lib$lib.dll.a" \
    "win$bits/$cmake/TavrinCommandLibConfig.cmake" \
    "win$bits/$cmake/TavrinCommandLibConfigVersion.cmake" \
    "win$bits/$cmake/TavrinCommandLibTargets.cmake" \
    "win$bits/$cmake/TavrinCommandLibTargets-relwithdebinfo.cmake"
}

# The .NET binding: assembly, documentation, guide, and the source as in the tree (plus the
# Version.cs the build makes).
dotnet_tree() {
  printf '%s\n' dotnet/Tavrin.dll dotnet/Tavrin.xml dotnet/README.md dotnet/src/Tavrin.csproj \
    dotnet/src/Version.cs
  local f
  for f in "$root"/bindings/dotnet/src/*.cs; do echo "dotnet/src/$(basename "$f")"; done
}

zip_contents() {
  { echo README.txt; windows_tree 64; windows_tree 32; dotnet_tree; } | sed "s|^|$win_name/|" |
    LC_ALL=C sort >"$work/zip.want"
  unzip -Z1 "$zip_file" | grep -v '/$' | LC_ALL=C sort >"$work/zip.got"
  local ok=0
  same_list "$(basename "$zip_file")" "$work/zip.want" "$work/zip.got" || ok=1
  # The simulator is a Linux test tool; a Windows user must never be handed it.
  if grep -qi 'tavrin-sim' "$work/zip.got"; then
    bad "the zip holds tavrin-sim: $(grep -i tavrin-sim "$work/zip.got" | tr '\n' ' ')"
    ok=1
  fi
  return $ok
}
check "zip contents" zip_contents

tar_contents() {
  local so=lib/libTavrinCommandLib.so cmake=lib/cmake/TavrinCommandLib ok=0
  printf '%s\n' README.txt bin/tavrinctl bin/tavrin-sim include/TavrinCommandLib.h \
    include/TavrinCommandLibVersion.h include/TavrinCommandLibTables.h "$so" "$so.$major" \
    "$so.$version" \
    "$cmake/TavrinCommandLibConfig.cmake" "$cmake/TavrinCommandLibConfigVersion.cmake" \
    "$cmake/TavrinCommandLibTargets.cmake" "$cmake/TavrinCommandLibTargets-relwithdebinfo.cmake" \
    lib/pkgconfig/tavrincommandlib.pc share/man/man1/tavrinctl.1 \
    share/bash-completion/completions/tavrinctl share/zsh/site-functions/_tavrinctl \
    share/fish/vendor_completions.d/tavrinctl.fish | sed "s|^|$linux_name/|" |
    LC_ALL=C sort >"$work/tar.want"
  tar -tzf "$tar_file" | grep -v '/$' | LC_ALL=C sort >"$work/tar.got"
  same_list "$(basename "$tar_file")" "$work/tar.want" "$work/tar.got" || ok=1

  # The development link and the soname link are links, the versioned file is the library.
  local link target
  for link in "$so:libTavrinCommandLib.so.$major" "$so.$major:libTavrinCommandLib.so.$version"; do
    target=$(readlink "$lin/${link%%:*}")
    [ "$target" = "${link#*:}" ] || { bad "${link%%:*} -> '$target', expected ${link#*:}"; ok=1; }
  done
  [ -L "$lin/$so.$version" ] && { bad "$so.$version is a link, not the library"; ok=1; }
  local soname
  soname=$(readelf -d "$lin/$so.$version" | sed -nE 's/.*SONAME.*\[(.*)\]/\1/p')
  [ "$soname" = "libTavrinCommandLib.so.$major" ] || { bad "soname is '$soname'"; ok=1; }
  if [ ! -x "$lin/bin/tavrinctl" ] || [ ! -x "$lin/bin/tavrin-sim" ]; then
    bad "tools not executable"
    ok=1
  fi
  # The manual page and the completions are what the shipped tavrinctl prints.
  local made
  for made in "man:share/man/man1/tavrinctl.1" \
    "completion bash:share/bash-completion/completions/tavrinctl" \
    "completion zsh:share/zsh/site-functions/_tavrinctl" \
    "completion fish:share/fish/vendor_completions.d/tavrinctl.fish"; do
    # shellcheck disable=SC2086
    "$lin/bin/tavrinctl" ${made%%:*} | cmp -s - "$lin/${made#*:}" ||
      { bad "${made#*:} is not what tavrinctl ${made%%:*} prints"; ok=1; }
  done
  [ "$ok" -eq 0 ] && say "ok: links, soname $soname, executable tools, manual page and completions"
  return $ok
}
check "tarball contents" tar_contents

# A swapped win64/win32 folder, or a 32-bit object in a 64-bit library, shows here.
windows_bitness() {
  local bits fmt file want got ok=0
  for bits in 64 32; do
    [ "$bits" = 64 ] && fmt=x86-64 || fmt=i386
    for file in bin/TavrinCommandLibWin$bits.dll bin/tavrinctl.exe; do
      got=$(x86_64-w64-mingw32-objdump -f "$win/win$bits/$file" |
        sed -nE 's/.*file format (.*)/\1/p')
      [ "$got" = "pei-$fmt" ] || { bad "win$bits/$file is '$got', expected pei-$fmt"; ok=1; }
    done
    for file in lib/TavrinCommandLibWin$bits.lib lib/libTavrinCommandLibWin$bits.dll.a; do
      want="pe-$fmt"
      got=$(x86_64-w64-mingw32-objdump -f "$win/win$bits/$file" |
        sed -nE 's/.*file format (.*)/\1/p' | LC_ALL=C sort -u | tr '\n' ' ')
      [ "$got" = "$want " ] || { bad "win$bits/$file members are '$got', expected $want"; ok=1; }
    done
  done
  [ "$ok" -eq 0 ] && say "ok: every Windows binary and import library matches its folder"
  return $ok
}
check "Windows bitness per folder" windows_bitness

# Every .def name must reach an MSVC caller: x64 asks for __imp_Open, x86 __cdecl for
# __imp__Open. No other import, and no stdcall-style Open@12.
import_library_names() {
  local bits=$1 lib=$2 prefix nm_tool ok=0
  [ "$bits" = 64 ] && { prefix=; nm_tool=x86_64-w64-mingw32-nm; } ||
    { prefix=_; nm_tool=i686-w64-mingw32-nm; }
  local base=$win/win$bits/lib
  sed -n '/^EXPORTS/,$p' "$base/TavrinCommandLibWin$bits.def" | sed 1d | awk 'NF {print $1}' |
    LC_ALL=C sort >"$work/def$bits"
  [ -s "$work/def$bits" ] || { bad "no names in the .def"; return 1; }
  "$nm_tool" "$base/$lib" >"$work/nm" 2>/dev/null || { bad "$nm_tool cannot read $lib"; return 1; }
  sed -nE "s/^[0-9a-f]+ I __imp_$prefix(.*)$/\1/p" "$work/nm" | LC_ALL=C sort >"$work/imp"
  sed -nE "s/^[0-9a-f]+ T $prefix(.*)$/\1/p" "$work/nm" | LC_ALL=C sort >"$work/thunk"
  same_list "win$bits/$lib __imp_$prefix* symbols" "$work/def$bits" "$work/imp" || ok=1
  same_list "win$bits/$lib call thunks" "$work/def$bits" "$work/thunk" || ok=1
  if grep -qE ' (__imp_)?_?[A-Za-z]+@[0-9]+$' "$work/nm"; then
    bad "$lib holds stdcall-decorated names"
    ok=1
  fi
  return $ok
}

# Visual Studio links x86 with /SAFESEH: every member of the .lib needs @feat.00 bit 0.
safeseh_marker() {
  local lib=$win/win32/lib/TavrinCommandLibWin32.lib members marked
  members=$(i686-w64-mingw32-objdump -a "$lib" | grep -c 'file format')
  marked=$(i686-w64-mingw32-nm -A "$lib" | grep -cE ':0*[13579bdf] a @feat\.00$')
  [ "$members" -gt 0 ] && [ "$members" = "$marked" ] ||
    bad "$marked of $members members of TavrinCommandLibWin32.lib carry @feat.00 bit 0" ||
    return 1
  say "ok: all $members members of TavrinCommandLibWin32.lib are marked SAFESEH-safe"
}

import_libraries() {
  local ok=0 bits
  for bits in 64 32; do
    import_library_names "$bits" "TavrinCommandLibWin$bits.lib" || ok=1
    import_library_names "$bits" "libTavrinCommandLibWin$bits.dll.a" || ok=1
  done
  safeseh_marker || ok=1
  return $ok
}
check "import libraries against the .def" import_libraries

shipped_binaries() {
  run_script "$root/scripts/check-binaries.sh" --header "$lin/include/TavrinCommandLib.h" \
    --dll "$win/win64/bin/TavrinCommandLibWin64.dll" \
    --dll "$win/win32/bin/TavrinCommandLibWin32.dll" \
    --so "$lin/lib/libTavrinCommandLib.so.$version"
}
run_script() {
  [ -f "$1" ] || bad "missing: $1" || return 1
  bash "$@"
}
check "shipped binaries against the header" shipped_binaries

# ---------------------------------------------------------------- version

versions() {
  local ok=0 bits file got
  for bits in 64 32; do
    bash "$root/packaging/check-version-resource.sh" \
      "$win/win$bits/bin/TavrinCommandLibWin$bits.dll" "$version" || ok=1
  done
  for file in "$win/win64" "$win/win32" "$lin"; do
    got=$(sed -nE 's/^#define TAVRIN_VERSION_STRING "(.*)"/\1/p' \
      "$file/include/TavrinCommandLibVersion.h")
    [ "$got" = "$version" ] || { bad "${file#"$work"/}: version header says '$got'"; ok=1; }
    got=$(sed -nE 's/^set\(PACKAGE_VERSION "(.*)"\)/\1/p' \
      "$file/lib/cmake/TavrinCommandLib/TavrinCommandLibConfigVersion.cmake")
    [ "$got" = "$version" ] || { bad "${file#"$work"/}: CMake version file says '$got'"; ok=1; }
  done
  got=$(PKG_CONFIG_PATH=$lin/lib/pkgconfig pkg-config --modversion tavrincommandlib)
  [ "$got" = "$version" ] || { bad "pkg-config says version '$got'"; ok=1; }
  [ "$ok" -eq 0 ] && say "ok: resources, headers, CMake and pkg-config all say $version"
  return $ok
}
check "version everywhere" versions

# ---------------------------------------------------------------- simulator

# Starts the shipped tavrin-sim; sets sim_pty.
start_sim() {
  : >"$work/sim.out"
  "$lin/bin/tavrin-sim" --link "$work/sim-link" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do
    sim_pty=$(awk 'NR == 1 {print $1}' "$work/sim.out")
    [ -n "$sim_pty" ] && [ -e "$work/sim-link" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  bad "tavrin-sim did not start: $(cat "$work/sim.err")"
}
stop_sim() {
  [ -n "$sim_pid" ] || return 0
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=
}
# Runs "$@" with a fresh instrument; {PTY} in the arguments becomes its path.
with_sim() {
  start_sim || return 1
  local args=() a rc
  for a in "$@"; do args+=("${a//\{PTY\}/$sim_pty}"); done
  [ -n "${WINE_COM:-}" ] && ln -sfn "$sim_pty" "$WINEPREFIX/dosdevices/$WINE_COM"
  timeout -k 10 "$run_timeout" "${args[@]}"
  rc=$?
  stop_sim
  [ -n "${WINE_COM:-}" ] && rm -f "$WINEPREFIX/dosdevices/$WINE_COM"
  return $rc
}

# ---------------------------------------------------------------- Linux consumer

consumer=$root/tests/consumer

linux_find_package() {
  cmake -S "$consumer" -B "$work/linux-cmake" -DCMAKE_PREFIX_PATH="$lin" \
    -DCMAKE_BUILD_TYPE=Release >"$work/linux-cmake.log" 2>&1 &&
    cmake --build "$work/linux-cmake" >>"$work/linux-cmake.log" 2>&1 ||
    { cat "$work/linux-cmake.log"; bad "consumer does not build with find_package"; return 1; }
  # Must be the unpacked copy, not one in the build tree or on the system.
  local resolved
  resolved=$(ldd "$work/linux-cmake/consumer" |
    sed -nE 's/.*libTavrinCommandLib\.so\.[0-9]+ => (.*) \(.*/\1/p')
  [ "$resolved" = "$lin/lib/libTavrinCommandLib.so.$major" ] ||
    bad "consumer loads '$resolved', not the unpacked library"
  with_sim "$work/linux-cmake/consumer" "{PTY}"
}
check uses=instrument "Linux: find_package consumer against tavrin-sim" linux_find_package

linux_pkg_config() {
  local flags
  flags=$(PKG_CONFIG_PATH=$lin/lib/pkgconfig pkg-config --cflags --libs tavrincommandlib) ||
    { bad "pkg-config does not find tavrincommandlib"; return 1; }
  local include
  include=$(PKG_CONFIG_PATH=$lin/lib/pkgconfig pkg-config --variable=includedir tavrincommandlib)
  [ "$(realpath "$include")" = "$lin/include" ] ||
    { bad "pkg-config points at '$include', not the unpacked tree"; return 1; }
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Wextra -Werror "$consumer/consumer.c" $flags -o "$work/consumer-pc" ||
    { bad "consumer does not build with pkg-config ($flags)"; return 1; }
  LD_LIBRARY_PATH=$lin/lib with_sim "$work/consumer-pc" "{PTY}"
}
check uses=instrument "Linux: pkg-config consumer against tavrin-sim" linux_pkg_config

# The consumer's checks must be able to fail, or its passes above mean nothing.
consumer_refuses() {
  local ok=0 rc
  LD_LIBRARY_PATH=$lin/lib with_sim "$work/consumer-pc" "{PTY}" "Some Other Chopper" 2>/dev/null
  rc=$?
  [ "$rc" -ne 0 ] || { bad "consumer accepted a wrong identification"; ok=1; }
  LD_LIBRARY_PATH=$lin/lib timeout -k 10 "$run_timeout" "$work/consumer-pc" "$work/no-such-port" \
    2>/dev/null
  rc=$?
  [ "$rc" -ne 0 ] || { bad "consumer accepted a port that does not exist"; ok=1; }
  [ "$ok" -eq 0 ] && say "ok: consumer fails on a wrong id and on a missing port"
  return $ok
}
check uses=instrument "Linux: consumer fails on wrong answers" consumer_refuses

# SameMajorVersion: any 1.x up to the release, nothing else.
package_version_rules() {
  local ok=0 entry wanted expect rc
  for entry in "$major:accept" "$version:accept" "$major.0:accept" "$((major + 1)).0:refuse" \
    "$major.$((minor + 1)):refuse" "$((major - 1)).9:refuse"; do
    wanted=${entry%%:*}
    expect=${entry#*:}
    rm -rf "$work/version-probe"
    cmake -S "$consumer" -B "$work/version-probe" -DCMAKE_PREFIX_PATH="$lin" \
      -DTAVRIN_WANTED_VERSION="$wanted" >"$work/version-probe.log" 2>&1
    rc=$?
    if { [ "$expect" = accept ] && [ $rc -ne 0 ]; } ||
      { [ "$expect" = refuse ] && [ $rc -eq 0 ]; }; then
      bad "find_package(TavrinCommandLib $wanted) against $version: expected $expect"
      ok=1
    fi
  done
  [ "$ok" -eq 0 ] && say "ok: find_package accepts $major, $major.0, $version; refuses the rest"
  return $ok
}
check "Linux: package version rules" package_version_rules

linux_tavrinctl() {
  local out
  # No LD_LIBRARY_PATH: the shipped tool finds the shipped library through its run path.
  out=$(with_sim "$lin/bin/tavrinctl" "{PTY}" id) || { bad "tavrinctl id failed: $out"; return 1; }
  [ "$out" = "Tavrin Virtual Chopper 1.0" ] || { bad "tavrinctl id printed '$out'"; return 1; }
  say "ok: shipped tavrinctl read the id from the shipped tavrin-sim"
}
check uses=instrument "Linux: shipped tavrinctl" linux_tavrinctl

# The zipped .NET binding, used as a Windows user would, on mono: its source builds as shipped,
# and a program built against its assembly drives tavrin-sim through the tarball's library.
dotnet_binding() {
  local d=$win/dotnet ok=0 out
  for tool in mcs mono; do
    command -v $tool >/dev/null || bad "$tool is not installed (scripts/install-deps.sh)" || return 1
  done
  mkdir -p "$work/dotnet"
  mcs -nologo -target:library -warnaserror -doc:"$work/dotnet/from-source.xml" \
    -out:"$work/dotnet/from-source.dll" "$d"/src/*.cs >"$work/dotnet/mcs.log" 2>&1 ||
    { cat "$work/dotnet/mcs.log"; bad "the zipped source of the .NET binding does not build"; ok=1; }
  cat >"$work/dotnet/app.cs" <<'CS'
using System;
using Tavrin;
static class App
{
    static int Main(string[] args)
    {
        Console.WriteLine(typeof(Chopper).Assembly.GetName().Version);
        using (var chopper = new Chopper(args[0]))
        {
            chopper.Frequency = 1234;
            Console.WriteLine(chopper.Identification + ": " + chopper.Frequency);
        }
        return 0;
    }
}
CS
  cp "$d/Tavrin.dll" "$work/dotnet/"
  mcs -nologo -r:"$work/dotnet/Tavrin.dll" -out:"$work/dotnet/app.exe" "$work/dotnet/app.cs" ||
    { bad "a program does not build against the zipped Tavrin.dll"; return 1; }
  out=$(LD_LIBRARY_PATH=$lin/lib with_sim mono "$work/dotnet/app.exe" "{PTY}") ||
    { bad "the program on the zipped Tavrin.dll failed: $out"; return 1; }
  [ "$out" = "$version.0"$'\n'"Tavrin Virtual Chopper 1.0: 1234" ] ||
    { bad "the program on the zipped Tavrin.dll printed '$out'"; ok=1; }
  [ "$ok" -eq 0 ] && say "ok: zipped .NET source builds; its assembly ($version) drove tavrin-sim"
  return $ok
}
check uses=instrument "zip: .NET binding builds and runs on mono" dotnet_binding

# The NuGet package as a user meets it: what it holds and what its nuspec says, installed from a
# folder feed with `nuget install`, where that puts each file, the build targets' paths, and a
# mono program built against each framework's assembly, run against the installed files. (That
# a .NET SDK project takes lib/netstandard2.0 without NU1701 needs the SDK, which Debian lacks.)
nuget_package() {
  local ok=0 d=$work/nuget
  rm -rf "$d" && mkdir -p "$d/feed" "$d/home"
  printf '%s\n' Tavrin.nuspec README.md lib/net45/Tavrin.dll lib/net45/Tavrin.xml \
    lib/netstandard2.0/Tavrin.dll lib/netstandard2.0/Tavrin.xml build/Tavrin.targets \
    runtimes/win-x64/native/TavrinCommandLibWin64.dll runtimes/win-x86/native/TavrinCommandLibWin32.dll \
    "runtimes/linux-x64/native/libTavrinCommandLib.so.$major" | LC_ALL=C sort >"$d/want"
  # Less the packaging parts every .nupkg has.
  unzip -Z1 "$nupkg" | grep -vE '^(_rels/|package/|\[Content_Types\]\.xml$)' | LC_ALL=C sort >"$d/got"
  same_list "$(basename "$nupkg")" "$d/want" "$d/got" || ok=1
  unzip -p "$nupkg" Tavrin.nuspec >"$d/nuspec"
  if grep -qiE '<license|licenseUrl' "$d/nuspec"; then bad "the nuspec names a licence"; ok=1; fi
  # What an index shows: the addresses of PROJECT_URLS (read here on their own), the commit the
  # package was made from, docs/dotnet.md as its README, a dependency group per framework.
  python3 - "$d/nuspec" "$root/PROJECT_URLS" "$(git -C "$root" rev-parse HEAD)" "$version" <<'PY' || ok=1
import sys, xml.etree.ElementTree as ET
nuspec, urls_file, commit, version = sys.argv[1:]
m = {"n": "http://schemas.microsoft.com/packaging/2010/07/nuspec.xsd"}
meta = ET.parse(nuspec).getroot().find("n:metadata", m)
urls = [l.split() for l in open(urls_file) if l.strip() and not l.startswith("#")]
assert meta.findtext("n:id", namespaces=m) == "Tavrin", "id"
assert meta.findtext("n:version", namespaces=m) == version, "version"
assert meta.findtext("n:projectUrl", namespaces=m) == urls[0][1], "projectUrl"
repository = meta.find("n:repository", m).attrib
assert repository == {"type": "git", "url": dict(urls)["Repository"], "commit": commit}, repository
assert meta.findtext("n:readme", namespaces=m) == "README.md", "readme"
groups = [g.get("targetFramework") for g in meta.find("n:dependencies", m)]
assert groups == [".NETFramework4.5", ".NETStandard2.0"], groups
assert meta.find("n:files", m) is None and ET.parse(nuspec).getroot().find("n:files", m) is None
print("test-release: ok: the nuspec names", urls[0][1], "and commit", commit[:12])
PY
  unzip -p "$nupkg" README.md | cmp -s - "$root/docs/dotnet.md" ||
    { bad "the package's README.md is not docs/dotnet.md"; ok=1; }

  cp "$nupkg" "$d/feed/"
  HOME=$d/home timeout -k 10 "$run_timeout" nuget install Tavrin -Source "$d/feed" \
    -OutputDirectory "$d/packages" -NonInteractive >"$d/install.log" 2>&1 ||
    { cat "$d/install.log"; bad "nuget install from a folder feed failed"; return 1; }
  local pkg=$d/packages/Tavrin.$version f framework
  # The same bytes as the archives ship.
  for f in "lib/net45/Tavrin.dll:$win/dotnet/Tavrin.dll" "lib/net45/Tavrin.xml:$win/dotnet/Tavrin.xml" \
    "lib/netstandard2.0/Tavrin.dll:$win/dotnet/Tavrin.dll" \
    "lib/netstandard2.0/Tavrin.xml:$win/dotnet/Tavrin.xml" \
    "runtimes/win-x64/native/TavrinCommandLibWin64.dll:$win/win64/bin/TavrinCommandLibWin64.dll" \
    "runtimes/win-x86/native/TavrinCommandLibWin32.dll:$win/win32/bin/TavrinCommandLibWin32.dll" \
    "runtimes/linux-x64/native/libTavrinCommandLib.so.$major:$lin/lib/libTavrinCommandLib.so.$version"; do
    cmp -s "$pkg/${f%%:*}" "${f#*:}" || { bad "installed ${f%%:*} is not ${f#*:}"; ok=1; }
  done
  # Every file the targets copy exists where they say, under the name the binding loads.
  python3 - "$pkg/build/Tavrin.targets" <<'PY' || ok=1
import os, sys, xml.etree.ElementTree as ET
path = sys.argv[1]
ns = {"m": "http://schemas.microsoft.com/developer/msbuild/2003"}
here = os.path.dirname(path) + os.sep
items = ET.parse(path).getroot().findall(".//m:None", ns)
links = set()
for item in items:
    source = item.get("Include").replace("$(MSBuildThisFileDirectory)", here).replace("\\", "/")
    link = item.find("m:Link", ns).text
    copy = item.find("m:CopyToOutputDirectory", ns).text
    assert os.path.isfile(source), f"the targets copy {source}, which is not there"
    assert os.path.basename(source) == link, (source, link)
    assert copy == "PreserveNewest", copy
    links.add(link)
want = {"TavrinCommandLibWin64.dll", "TavrinCommandLibWin32.dll", "libTavrinCommandLib.so.1"}
assert links == want, links
print("test-release: ok: build/Tavrin.targets copies", ", ".join(sorted(links)))
PY
  # A program built against each framework's installed assembly, next to it as a project build
  # puts it.
  for framework in net45 netstandard2.0; do
    mkdir -p "$d/app-$framework"
    cp "$pkg/lib/$framework/Tavrin.dll" "$pkg/runtimes/linux-x64/native/libTavrinCommandLib.so.$major" \
      "$d/app-$framework/"
    cat >"$d/app-$framework/app.cs" <<'CS'
using System;
using Tavrin;
static class App
{
    static int Main(string[] args)
    {
        using (var chopper = new Chopper(args[0]))
        {
            chopper.Frequency = 1234;
            Console.WriteLine(chopper.Identification + ": " + chopper.Frequency);
        }
        return 0;
    }
}
CS
    mcs -nologo -r:"$d/app-$framework/Tavrin.dll" -out:"$d/app-$framework/app.exe" \
      "$d/app-$framework/app.cs" ||
      { bad "a program does not build against the installed lib/$framework/Tavrin.dll"; ok=1; continue; }
    local out
    out=$(cd "$d/app-$framework" && with_sim mono app.exe "{PTY}") ||
      { bad "the program on lib/$framework failed: $out"; ok=1; continue; }
    [ "$out" = "Tavrin Virtual Chopper 1.0: 1234" ] ||
      { bad "the program on lib/$framework printed '$out'"; ok=1; }
  done
  [ "$ok" -eq 0 ] &&
    say "ok: the NuGet package installs from a folder feed; net45 and netstandard2.0 drove tavrin-sim"
  return $ok
}
check uses=instrument "NuGet package: contents, nuget install, a mono program" nuget_package

# The commands docs/dotnet.md marks as checked, run as they stand in a scratch folder holding
# the page's Program.cs, the package, and the checkout's build tree; the pty path the page
# shows becomes the virtual instrument's.
dotnet_docs() {
  local doc=$root/docs/dotnet.md ok=0 name d out
  for name in nuget-mono checkout-mono; do
    d=$work/docs-$name
    rm -rf "$d" && mkdir -p "$d/home"
    awk '/^`Program.cs`:$/ {want = 1; next} want && /^```csharp$/ {inside = 1; next}
         inside && /^```$/ {exit} inside {print}' "$doc" >"$d/Program.cs"
    awk -v tag="<!-- checked: $name -->" '$0 == tag {want = 1; next}
         want && /^```sh$/ {inside = 1; next} inside && /^```$/ {exit} inside {print}' \
      "$doc" >"$d/commands.sh"
    [ -s "$d/Program.cs" ] && [ -s "$d/commands.sh" ] ||
      { bad "docs/dotnet.md has no Program.cs or no block marked $name"; ok=1; continue; }
    cp "$nupkg" "$d/"
    ln -s "$root/build" "$d/build"
    out=$(cd "$d" && HOME=$d/home with_sim bash -e -c "$(sed 's|/dev/pts/3|{PTY}|g' "$d/commands.sh")" 2>&1)
    local rc=$?
    if [ $rc -ne 0 ] || [[ $out != *"Tavrin Virtual Chopper 1.0"* ]] ||
      [[ $out != *"frequency 1000 Hz"* ]]; then
      echo "$out"
      bad "docs/dotnet.md's $name commands did not work as written (exit $rc)"
      ok=1
    fi
  done
  [ "$ok" -eq 0 ] && say "ok: docs/dotnet.md's commands work as written"
  return $ok
}
check uses=instrument "docs/dotnet.md: its commands work as written" dotnet_docs

# ---------------------------------------------------------------- Windows consumer

# The project's one Wine set-up (scripts/wine-env.sh), or the prefix CTest's fixture made with
# it (TAVRIN_RELEASE_WINEPREFIX).
wine_ready=0
wine_prefix() {
  [ "$wine_ready" -eq 1 ] && return 0
  if [ -n "${TAVRIN_RELEASE_WINEPREFIX:-}" ]; then
    export WINEPREFIX=$TAVRIN_RELEASE_WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  else
    # shellcheck source=scripts/wine-env.sh
    TAVRIN_SIM=$lin/bin/tavrin-sim source "$root/scripts/wine-env.sh"
    wine_env_init release-packaging || return 1
    wine_own=1
  fi
  wine_ready=1
}

# Builds the consumer three ways for bitness $1 into $work/win$1/.
windows_builds() {
  local bits=$1 triple arch machine
  if [ "$bits" = 64 ]; then
    triple=x86_64-w64-mingw32 arch=x86_64 machine=x64
  else
    triple=i686-w64-mingw32 arch=i686 machine=x86
  fi
  local sdk=$win/win$bits out=$work/win$bits ok=0
  mkdir -p "$out"
  cp "$sdk/bin/TavrinCommandLibWin$bits.dll" "$out/"

  "$triple-gcc" -std=c11 -Wall -Wextra -Werror -static -I"$sdk/include" "$consumer/consumer.c" \
    "$sdk/lib/libTavrinCommandLibWin$bits.dll.a" -o "$out/consumer-gcc.exe" ||
    { bad "win$bits: mingw build against the .dll.a failed"; ok=1; }

  # The toolchain file confines packages to the mingw root; the _DIR variable points past it.
  cmake -S "$consumer" -B "$out/cmake" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$arch.cmake" \
    -DTavrinCommandLib_DIR="$sdk/lib/cmake/TavrinCommandLib" -DCMAKE_BUILD_TYPE=Release \
    >"$out/cmake.log" 2>&1 && cmake --build "$out/cmake" >>"$out/cmake.log" 2>&1 &&
    cp "$out/cmake/consumer.exe" "$out/consumer-cmake.exe" ||
    { cat "$out/cmake.log"; bad "win$bits: find_package build failed"; ok=1; }

  # What cl.exe + link.exe do: MSVC decoration, the .lib, the default /SAFESEH on x86. The
  # mingw kernel32 stands in for the Windows SDK's, marked as the SDK's objects are.
  local clang lld_link
  clang=$(command -v clang-14 || command -v clang)
  lld_link=$(command -v lld-link-14 || command -v lld-link)
  [ -n "$clang" ] && [ -n "$lld_link" ] ||
    { bad "the MSVC-style link needs clang and lld-link (packages clang-14, lld-14)"; return 1; }
  local kernel32=/usr/$triple/lib/libkernel32.a
  if [ "$bits" = 32 ]; then
    i686-w64-mingw32-objcopy --add-symbol @feat.00=1,local "$kernel32" "$out/kernel32.lib"
  else
    cp "$kernel32" "$out/kernel32.lib"
  fi
  "$clang" --target="$arch-pc-windows-msvc" -ffreestanding -fno-builtin -O1 -Wall -Wextra -Werror \
    -I"$sdk/include" -c "$consumer/msvc_abi.c" -o "$out/msvc_abi.obj" &&
    "$lld_link" /nologo /machine:$machine /subsystem:console /entry:Start /nodefaultlib \
      /out:"$out/consumer-msvc.exe" "$out/msvc_abi.obj" "$sdk/lib/TavrinCommandLibWin$bits.lib" \
      "$out/kernel32.lib" ||
    { bad "win$bits: MSVC-style link against the .lib failed"; ok=1; }
  [ "$ok" -eq 0 ] &&
    say "ok: win$bits consumer built with mingw (.dll.a), find_package and lld-link (.lib)"
  return $ok
}

# Runs every win$1 build under Wine on COM7, the shipped tavrinctl too.
windows_runs() {
  local bits=$1 out=$work/win$1 ok=0 exe rc got
  wine_prefix || return 1
  for exe in consumer-gcc consumer-cmake consumer-msvc; do
    [ -f "$out/$exe.exe" ] || { bad "win$bits: no $exe.exe to run"; ok=1; continue; }
    WINE_COM=com7 TAVRIN_CONSUMER_PORT=COM7 with_sim wine "$out/$exe.exe" COM7 2>>"$work/wine.log"
    rc=$?
    [ "$rc" -eq 0 ] || { bad "win$bits: $exe.exe on COM7 exited $rc"; ok=1; }
  done
  # Nothing answers on COM8, so the consumer has to say so.
  rm -f "$WINEPREFIX/dosdevices/com8"
  timeout -k 10 "$run_timeout" wine "$out/consumer-gcc.exe" COM8 >/dev/null 2>>"$work/wine.log"
  rc=$?
  [ "$rc" -ne 0 ] || { bad "win$bits: consumer-gcc.exe passed on COM8, where nothing is"; ok=1; }
  got=$(WINE_COM=com7 with_sim wine "$win/win$bits/bin/tavrinctl.exe" COM7 id 2>>"$work/wine.log" |
    tr -d '\r')
  [ "$got" = "Tavrin Virtual Chopper 1.0" ] ||
    { bad "win$bits: shipped tavrinctl.exe COM7 id printed '$got'"; ok=1; }
  [ "$ok" -eq 0 ] &&
    say "ok: win$bits consumers and tavrinctl.exe answered right on COM7 under Wine"
  return $ok
}

# The version file compares pointer sizes, so a 32-bit build cannot pick up the 64-bit package.
other_bitness_refused() {
  local ok=0 bits arch other
  for bits in 64 32; do
    [ "$bits" = 64 ] && { arch=i686; other=32; } || { arch=x86_64; other=64; }
    rm -rf "$work/bitness-probe"
    if cmake -S "$consumer" -B "$work/bitness-probe" \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$arch.cmake" \
      -DTavrinCommandLib_DIR="$win/win$bits/lib/cmake/TavrinCommandLib" \
      >"$work/bitness-probe.log" 2>&1; then
      bad "a $other-bit build accepted the win$bits package"
      ok=1
    elif ! grep -q "version: $version (${bits}bit)" "$work/bitness-probe.log"; then
      cat "$work/bitness-probe.log"
      bad "the $other-bit build against win$bits failed for another reason"
      ok=1
    fi
  done
  [ "$ok" -eq 0 ] && say "ok: each Windows package refuses a build of the other bitness"
  return $ok
}

check "Windows: consumer builds, 64-bit" windows_builds 64
check "Windows: consumer builds, 32-bit" windows_builds 32
check "Windows: package refuses the other bitness" other_bitness_refused
check role=wine-prefix "Windows: Wine prefix" wine_prefix
check uses=instrument uses=wine after=windows_builds_64 "Windows: runs under Wine, 64-bit" \
  windows_runs 64
check uses=instrument uses=wine after=windows_builds_32 "Windows: runs under Wine, 32-bit" \
  windows_runs 32

[ "$listing" -eq 1 ] && exit 0
if [ "$ran" -eq 0 ]; then
  echo "test-release: no check named $only" >&2
  exit 2
fi

echo
echo "---- release summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "test-release: ${#failed[@]} check(s) failed" >&2
  exit 1
fi
echo "test-release: all passed in $SECONDS s"
