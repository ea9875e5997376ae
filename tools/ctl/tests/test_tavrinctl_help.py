"""tavrinctl's help and checks as made from its tables: the usage and did-you-mean follow the
library's settings table, every command has its own help, options refuse the commands they are
not for. No instrument needed.

TAVRINCTL names the program (as for test_tavrinctl).
"""

import os
import pathlib
import re
import shutil
import subprocess
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]
CTL = os.environ.get("TAVRINCTL", str(ROOT / "build/linux/tools/ctl/tavrinctl"))
MISSING_PORT = "/dev/tavrin-no-such-port"

# The commands, written out here: a command that drops out of the table fails.
PLAIN = ["list", "find", "completion", "man", "help"]
ON_A_PORT = ["id", "get", "set", "status", "restore", "watch", "send"]


def ctl(*args, timeout=30):
    return subprocess.run([CTL, *args], capture_output=True, text=True, timeout=timeout)


def library_settings():
    """(name, readable, writable) of every row of the library's settings table."""
    text = (ROOT / "include/TavrinCommandLibTables.h").read_text().replace("\\\n", " ")
    settings = []
    for kind, body in re.findall(r"#define TAVRIN_(READ_WRITE|READ_ONLY|WRITE_ONLY)_SETTINGS"
                                 r"\(X\)(.*?)(?=\n)", text):
        for name in re.findall(r'X\("([^"]+)"', body):
            settings.append((name, kind != "WRITE_ONLY", kind != "READ_ONLY"))
    return settings


class Help(unittest.TestCase):
    def test_usage_and_did_you_mean_follow_the_librarys_settings(self):
        settings = library_settings()
        self.assertGreater(len(settings), 10)
        usage = ctl("--help").stdout
        get_help, set_help = ctl("help", "get").stdout, ctl("help", "set").stdout
        for name, readable, writable in settings:
            with self.subTest(setting=name):
                self.assertRegex(usage, rf"[ ,]{re.escape(name)}(,|\n)")
                self.assertEqual(re.search(rf"[ ,]{re.escape(name)}(,|\n)", get_help) is not None,
                                 readable)
                self.assertEqual(re.search(rf"[ ,]{re.escape(name)}(,|\n)", set_help) is not None,
                                 writable)
                typo = name + name[-1]
                r = ctl(MISSING_PORT, "get", typo)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertIn(f"unknown setting '{typo}' (did you mean '{name}'?)", r.stderr)

    def test_every_command_has_its_own_help_in_every_spelling(self):
        usage = ctl("--help").stdout
        for command in PLAIN + ON_A_PORT:
            with self.subTest(command=command):
                form = ("PORT " if command in ON_A_PORT else "") + command
                self.assertRegex(usage, rf"\n  {form}\b")
                spellings = [["help", command], [command, "--help"], ["--help", command],
                             ["-h", command]]
                if command in ON_A_PORT:
                    spellings.append([MISSING_PORT, command, "--help"])
                results = [ctl(*args) for args in spellings]
                for args, r in zip(spellings, results):
                    self.assertEqual((r.returncode, r.stderr), (0, ""), args)
                    self.assertEqual(r.stdout, results[0].stdout, args)
                self.assertTrue(results[0].stdout.startswith(
                    f"Usage: tavrinctl [options] {form}"), results[0].stdout)
                self.assertNotEqual(results[0].stdout, usage)

    def test_a_commands_help_lists_the_options_it_takes(self):
        watch, get = ctl("help", "watch").stdout, ctl("help", "get").stdout
        for option in ("--baud", "--timeout", "--json", "--trace"):
            self.assertIn(option, watch)
            self.assertIn(option, get)
        for option in ("--interval", "--count"):
            self.assertIn(option, watch)
            self.assertNotIn(option, get)

    def test_bad_help_and_options_not_for_the_command(self):
        # (arguments, exit status, what stderr holds); nothing is opened.
        cases = [
            (["help", "bogus"], 2, "unknown command 'bogus' (see"),
            (["help", "sett"], 2, "unknown command 'sett' (did you mean 'set'?)"),
            (["help", "get", "extra"], 2, "usage: tavrinctl help [COMMAND]"),
            (["--help", "--bogus"], 0, ""),  # --help ends the options
            (["--bogus", "--help"], 2, "unknown option '--bogus'"),
            (["--help=yes"], 2, "unknown option '--help=yes' (did you mean '--help'?)"),
            (["list", "--count", "2"], 2, "--count is for watch only"),
            (["find", "--interval", "1"], 2, "--interval is for watch only"),
            ([MISSING_PORT, "id", "--count", "1", "--interval", "1"], 2,
             "--interval is for watch only"),
            (["completion", "bash", "--count", "1"], 2, "--count is for watch only"),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                r = ctl(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(err, r.stderr)
                if status == 2:
                    self.assertEqual((r.stdout, len(r.stderr.splitlines())), ("", 1))


    def test_the_manual_page_holds_what_help_says(self):
        r = ctl("man")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        page = r.stdout
        self.assertTrue(page.startswith(".\\\" Made by tavrinctl man"), page[:80])
        self.assertIn("\n.TH TAVRINCTL 1 ", page)
        groff = shutil.which("groff")
        self.assertIsNotNone(groff, "groff is not installed (scripts/install-deps.sh)")
        rendered = subprocess.run([groff, "-man", "-Tutf8", "-ww", "-z"], input=page,
                                  capture_output=True, text=True, timeout=30)
        self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))
        # The page's words without roff: what help prints must all be there.
        text = re.sub(r"\\f[BIR]|\\&", "", page)
        text = text.replace("\\-", "-").replace("\\e", "\\")
        text = " ".join(line for line in text.splitlines()
                        if not re.match(r"\.(br|TP|PP|SH|TH|B)\b", line) or line.startswith(".B "))
        flat = " ".join(text.split())
        for command in PLAIN + ON_A_PORT:
            with self.subTest(command=command):
                own = ctl("help", command).stdout
                # Its own help from the summary to the options: the same sentences.
                body = own.split("\n", 1)[1].split("\nSETTING (")[0].split("\nPORT: ")[0]
                body = body.split("\nOptions:")[0]
                self.assertIn(" ".join(body.split()), flat)
        usage = ctl("--help").stdout
        for option in re.findall(r"^  (--[a-z]+)", usage, re.M):
            self.assertIn(f".TP\n\\fB{option.replace('-', chr(92) + '-')}\\fR", page)
        statuses = re.findall(r"^  (\d+) ", usage.split("Exit status:")[1], re.M)
        self.assertGreater(len(statuses), 5)
        for status in statuses:
            self.assertIn(f".TP\n{status}\n", page)

if __name__ == "__main__":
    unittest.main(verbosity=2)
