#!/usr/bin/env bash
# Reads the version resource back out of a built DLL and compares it with a version.
# Usage: check-version-resource.sh DLL VERSION     (VERSION: x.y.z, as in the VERSION file)
set -uo pipefail

dll=${1:?usage: check-version-resource.sh DLL VERSION}
version=${2:?usage: check-version-resource.sh DLL VERSION}
name=$(basename "$dll")
failures=0
fail() {
  echo "check-version-resource: FAIL: $name: $*" >&2
  failures=$((failures + 1))
}

[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { fail "'$version' is not x.y.z"; exit 1; }
[ -f "$dll" ] || { fail "no such file $dll"; exit 1; }

# The DLL's own format picks the tools; a 64-bit windres misreads a 32-bit image.
case $(x86_64-w64-mingw32-objdump -f "$dll" 2>/dev/null) in
  *pei-x86-64*) windres=x86_64-w64-mingw32-windres ;;
  *pei-i386*) windres=i686-w64-mingw32-windres ;;
  *) fail "not a PE image"; exit 1 ;;
esac
if ! rc=$("$windres" -i "$dll" -O rc 2>&1); then
  fail "$windres cannot read its resources: $rc"
  exit 1
fi
grep -q 'VERSIONINFO' <<<"$rc" || { fail "no VERSIONINFO resource"; exit 1; }

want_numeric="${version//./, }, 0"
for field in FILEVERSION PRODUCTVERSION; do
  got=$(sed -nE "s/^ *$field +(.*[0-9]).*/\1/p" <<<"$rc" | head -1)
  [ "$got" = "$want_numeric" ] || fail "$field is '$got', expected '$want_numeric'"
done

value() {
  sed -nE "s/^ *VALUE \"$1\", \"(.*)\"$/\1/p" <<<"$rc" | head -1
}
check_value() {
  local got
  got=$(value "$1")
  [ "$got" = "$2" ] || fail "$1 is '$got', expected '$2'"
}
check_value FileVersion "$version"
check_value ProductVersion "$version"
check_value ProductName TavrinCommandLib
check_value OriginalFilename "$name"
[ -n "$(value FileDescription)" ] || fail "FileDescription is empty"

[ "$failures" -eq 0 ] || exit 1
echo "check-version-resource: ok: $name carries version $version"
