"""The Linux wheel's platform tag, and the check behind it (Debian has no auditwheel).

PEP 600: a wheel tagged manylinux_2_X_ARCH runs on every distribution with glibc 2.X or newer,
so long as it needs nothing beyond the libraries such a distribution always has, at versions no
newer than its own. The tag is made from the library itself: X is the highest GLIBC_2.X symbol
version it needs (objdump -T; 17 at least, the oldest policy here), and the library passes the policy of that glibc: every library it
needs (objdump -p) is one of those a manylinux system has, and every symbol version of the GCC
run time (GLIBCXX_, CXXABI_, GCC_) is no newer than the reference distribution of that glibc
ships. The limits below are those of auditwheel's policies for x86_64 (the distributions they
were taken from in brackets); for a glibc between two of them, the lower one's apply.

    python3 tavrin_manylinux.py LIBRARY          prints the tag, or why there is none
    python3 tavrin_manylinux.py --check WHEEL    checks a built wheel's tag against its library
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from typing import Dict, List, Optional, Tuple

Version = Tuple[int, ...]

# glibc (2, X) -> the newest GLIBCXX, CXXABI and GCC symbol versions its policy allows.
POLICIES: Dict[Version, Dict[str, Version]] = {
    (2, 17): {"GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)},   # CentOS 7
    (2, 24): {"GLIBCXX": (3, 4, 22), "CXXABI": (1, 3, 10), "GCC": (4, 8, 0)},  # Debian 9
    (2, 27): {"GLIBCXX": (3, 4, 24), "CXXABI": (1, 3, 11), "GCC": (7, 0, 0)},  # Ubuntu 18.04
    (2, 28): {"GLIBCXX": (3, 4, 24), "CXXABI": (1, 3, 11), "GCC": (7, 0, 0)},  # AlmaLinux 8
    (2, 31): {"GLIBCXX": (3, 4, 28), "CXXABI": (1, 3, 12), "GCC": (7, 0, 0)},  # Ubuntu 20.04
    (2, 34): {"GLIBCXX": (3, 4, 29), "CXXABI": (1, 3, 13), "GCC": (7, 0, 0)},  # AlmaLinux 9
    (2, 35): {"GLIBCXX": (3, 4, 30), "CXXABI": (1, 3, 13), "GCC": (12, 0, 0)},  # Ubuntu 22.04
}
# The libraries every manylinux system has that a C or C++ library may need (the policies'
# list also names X11, GL and GLib libraries, which this library has no use for).
ALLOWED_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0", "libutil.so.1",
    "libresolv.so.2", "libnsl.so.1", "libgcc_s.so.1", "libstdc++.so.6",
}
# objdump -f's architecture -> the tag's.
ARCHITECTURES = {"i386:x86-64": "x86_64", "i386": "i686", "aarch64": "aarch64"}
# PEP 600's names for the tags that had one before it.
LEGACY = {(2, 5): "manylinux1", (2, 12): "manylinux2010", (2, 17): "manylinux2014"}


class NotManylinux(Exception):
    """The library needs something a manylinux system need not have."""


def _version(text: str) -> Version:
    return tuple(int(part) for part in text.split("."))


def needed_versions(dynamic_symbols: str) -> Dict[str, Version]:
    """The newest version of each family (GLIBC, GLIBCXX, CXXABI, GCC) among the symbols the
    library needs: the undefined ones of `objdump -T`."""
    newest: Dict[str, Version] = {}
    for line in dynamic_symbols.splitlines():
        m = re.search(r"\*UND\*\s+\S+\s+\(?(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9.]+)\)?\s", line + " ")
        if m:
            family, version = m.group(1), _version(m.group(2))
            newest[family] = max(newest.get(family, version), version)
    return newest


def needed_libraries(private_headers: str) -> List[str]:
    """The NEEDED entries of `objdump -p`."""
    return re.findall(r"^\s*NEEDED\s+(\S+)\s*$", private_headers, re.M)


def architecture(file_header: str) -> str:
    m = re.search(r"architecture:\s*([\w:-]+)", file_header)
    if not m or m.group(1) not in ARCHITECTURES:
        raise NotManylinux(f"an architecture without a manylinux tag: {m.group(1) if m else '?'}")
    return ARCHITECTURES[m.group(1)]


def tag_for(dynamic_symbols: str, private_headers: str, file_header: str) -> str:
    """The wheel's platform tag for a library, from what objdump -T, -p and -f print of it;
    NotManylinux says why it has none."""
    arch = architecture(file_header)
    others = sorted(set(needed_libraries(private_headers)) - ALLOWED_LIBRARIES)
    if others:
        raise NotManylinux("it needs libraries a manylinux system need not have: " +
                           ", ".join(others))
    newest = needed_versions(dynamic_symbols)
    # A library that runs on an older glibc than the oldest policy is tagged with that one.
    glibc = max(newest.get("GLIBC", (0,))[:2], min(POLICIES))
    limits = POLICIES[max(v for v in POLICIES if v <= glibc)]
    for family, limit in limits.items():
        if family in newest and newest[family] > limit:
            raise NotManylinux(
                f"{family}_{'.'.join(map(str, newest[family]))} is newer than glibc "
                f"{glibc[0]}.{glibc[1]}'s policy allows ({family}_{'.'.join(map(str, limit))})")
    tag = f"manylinux_{glibc[0]}_{glibc[1]}_{arch}"
    legacy = LEGACY.get(glibc)
    return f"{tag}.{legacy}_{arch}" if legacy else tag


def _objdump(flag: str, library: str) -> str:
    tool = shutil.which("objdump")
    if tool is None:
        raise NotManylinux("objdump not found (binutils)")
    return subprocess.run([tool, flag, library], capture_output=True, text=True,
                          check=True).stdout


def library_tag(library: str) -> str:
    return tag_for(_objdump("-T", library), _objdump("-p", library), _objdump("-f", library))


def check_wheel(wheel: str) -> str:
    """Checks that a Linux wheel's name and WHEEL file carry the tag its library earns."""
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        libraries = [n for n in names if re.search(r"\.so(\.\d+)*$", n)]
        if len(libraries) != 1:
            raise NotManylinux(f"{wheel}: {len(libraries)} libraries, not one")
        wheel_file = z.read(next(n for n in names if n.endswith(".dist-info/WHEEL"))).decode()
        with tempfile.TemporaryDirectory() as folder:
            path = z.extract(libraries[0], folder)
            tag = library_tag(path)
    platforms = tag.split(".")
    tags = re.findall(r"^Tag: (\S+)$", wheel_file, re.M)
    if tags != [f"py3-none-{p}" for p in platforms]:
        raise NotManylinux(f"{wheel}: WHEEL says {tags}, the library earns py3-none-{tag}")
    if not wheel.endswith(f"-py3-none-{tag}.whl"):
        raise NotManylinux(f"{wheel}: its name does not end in py3-none-{tag}.whl")
    return tag


def main(argv: List[str]) -> int:
    try:
        if len(argv) == 2 and argv[0] == "--check":
            print(f"ok: {argv[1]} is {check_wheel(argv[1])}, as its library's needs say")
        elif len(argv) == 1:
            print(library_tag(argv[0]))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except NotManylinux as e:
        print(f"not manylinux: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
