"""The Linux wheel's platform tag: the build backend's manylinux check (tavrin_manylinux.py in
the checkout's bindings/python/_build), on objdump texts made here and on the built library."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

ROOT = pathlib.Path(os.environ.get("TAVRIN_SOURCE_DIR",
                                   pathlib.Path(__file__).resolve().parents[3]))
sys.path.insert(0, str(ROOT / "bindings/python/_build"))
import tavrin_manylinux  # noqa: E402

X86_64 = "architecture: i386:x86-64, flags 0x00000150:\n"
LIBC = "  NEEDED               libc.so.6\n"


def symbols(*versions, defined=()):
    """objdump -T lines: a needed symbol per version, and defined ones (which need nothing)."""
    lines = [f"0000000000000000      DF *UND*\t0000000000000000 ({v}) f{i}"
             for i, v in enumerate(versions)]
    lines += [f"0000000000001230 g    DF .text\t0000000000000010 ({v}) g{i}"
              for i, v in enumerate(defined)]
    return "\n".join(lines) + "\n"


class PolicyTest(unittest.TestCase):
    def test_tag_and_refusals(self):
        cases = [
            # (label, objdump -T, -p, -f, tag or the words of the refusal)
            ("the newest glibc sets X", symbols("GLIBC_2.2.5", "GLIBC_2.34", "GLIBC_2.17"),
             LIBC, X86_64, "manylinux_2_34_x86_64"),
            ("a version's parts compare as numbers", symbols("GLIBC_2.9", "GLIBC_2.28"),
             LIBC, X86_64, "manylinux_2_28_x86_64"),
            ("a glibc older than every policy takes the oldest", symbols("GLIBC_2.14"),
             LIBC, X86_64, "manylinux_2_17_x86_64.manylinux2014_x86_64"),
            ("2.17 keeps its older name too", symbols("GLIBC_2.17", "GLIBCXX_3.4.19"),
             LIBC + "  NEEDED               libstdc++.so.6\n", X86_64,
             "manylinux_2_17_x86_64.manylinux2014_x86_64"),
            ("a glibc between policies takes the lower's limits",
             symbols("GLIBC_2.33", "GLIBCXX_3.4.29"), LIBC, X86_64,
             "GLIBCXX_3.4.29 is newer than glibc 2.33's policy allows (GLIBCXX_3.4.28)"),
            ("the same need at 2.34", symbols("GLIBC_2.34", "GLIBCXX_3.4.29"), LIBC, X86_64,
             "manylinux_2_34_x86_64"),
            ("the C++ ABI of a newer compiler", symbols("GLIBC_2.34", "CXXABI_1.3.14"), LIBC,
             X86_64, "CXXABI_1.3.14 is newer than glibc 2.34's policy allows (CXXABI_1.3.13)"),
            ("a defined symbol needs nothing", symbols("GLIBC_2.28", defined=["GLIBC_2.99"]),
             LIBC, X86_64, "manylinux_2_28_x86_64"),
            ("a library no manylinux system has", symbols("GLIBC_2.34"),
             LIBC + "  NEEDED               libusb-1.0.so.0\n", X86_64,
             "it needs libraries a manylinux system need not have: libusb-1.0.so.0"),
            ("32-bit x86", symbols("GLIBC_2.34"), LIBC,
             "architecture: i386, flags 0x00000150:\n", "manylinux_2_34_i686"),
            ("an architecture without a tag", symbols("GLIBC_2.34"), LIBC,
             "architecture: riscv:rv64, flags 0x00000150:\n",
             "an architecture without a manylinux tag: riscv:rv64"),
        ]
        for label, dynamic, private, header, expected in cases:
            with self.subTest(label):
                try:
                    got = tavrin_manylinux.tag_for(dynamic, private, header)
                except tavrin_manylinux.NotManylinux as e:
                    got = str(e)
                self.assertEqual(got, expected)

    @unittest.skipUnless(sys.platform.startswith("linux") and shutil.which("objdump"),
                         "needs Linux and objdump")
    def test_the_built_library_earns_its_glibc(self):
        library = ROOT / "build/linux/src/libTavrinCommandLib.so.1"
        if not library.is_file():
            self.skipTest(f"{library} is not built")
        # An oracle of its own: the highest GLIBC_2.X among the undefined symbols.
        dynamic = subprocess.run(["objdump", "-T", str(library)], capture_output=True,
                                 text=True, check=True).stdout
        needed = [tuple(map(int, m.groups())) for m in
                  re.finditer(r"\*UND\*.*GLIBC_2\.(\d+)(?:\.\d+)?\)?\s", dynamic)]
        newest = max((2, minor) for (minor,) in needed)
        self.assertEqual(tavrin_manylinux.library_tag(str(library)).split(".")[0],
                         f"manylinux_2_{newest[1]}_x86_64")


if __name__ == "__main__":
    unittest.main()
