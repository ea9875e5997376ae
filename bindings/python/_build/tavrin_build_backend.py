"""Build backend of the tavrin package: standard library only, so that it builds offline with
any interpreter (pip's build isolation has nothing to fetch, and a fresh venv has no "wheel").

A wheel carries the native library of its platform, taken from the build tree of the checkout
the package sits in:

    linux_*    build/linux/src/libTavrinCommandLib.so.1
    win_amd64  build/win64/src/TavrinCommandLibWin64.dll
    win32      build/win32/src/TavrinCommandLibWin32.dll

The platform is the running interpreter's, or the config setting "plat" (pip
--config-settings plat=win_amd64, python -m build -C plat=win32). When CMake is installed, the
library is (re)built from the tree first, so the wheel never carries a stale copy. A Linux
wheel is tagged manylinux_2_X_ARCH by what its library needs (tavrin_manylinux.py), so that an
index and pip take it for every Linux with glibc 2.X or newer; linux_ARCH only when the library
needs more than a manylinux system has (the build then says what).

The metadata comes from pyproject.toml's [project] table (its readme is the long description),
the version from the checkout's VERSION file and the project's addresses from its PROJECT_URLS.
"""

from __future__ import annotations

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import zipfile

import tavrin_manylinux

_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_ROOT = os.path.dirname(os.path.dirname(_PACKAGE_DIR))
_NAME = "tavrin"

# platform tag prefix -> (CMake preset, file in build/<preset>/src, name inside the package)
_LIBRARIES = {
    "linux": ("linux", "libTavrinCommandLib.so.1", "libTavrinCommandLib.so.1"),
    "win_amd64": ("win64", "TavrinCommandLibWin64.dll", "TavrinCommandLibWin64.dll"),
    "win32": ("win32", "TavrinCommandLibWin32.dll", "TavrinCommandLibWin32.dll"),
}
# The strip program for each platform's library: the build trees keep their debug information,
# the wheels carry none of it.
_STRIP = {"linux": "strip", "win_amd64": "x86_64-w64-mingw32-strip", "win32": "i686-w64-mingw32-strip"}


class BuildError(RuntimeError):
    pass


def _say(text):
    print(f"tavrin build: {text}", file=sys.stderr, flush=True)


def _version():
    """The project's version, set once in the checkout's VERSION file."""
    path = os.path.join(_ROOT, "VERSION")
    try:
        with open(path, encoding="utf-8") as f:
            version = f.readline().strip()
    except OSError:
        version = ""
    if not re.fullmatch(r"\d+\.\d+\.\d+", version):
        raise BuildError(f"no version x.y.z in {path}: the package is built from a checkout of "
                         "TavrinCommandLib (bindings/python)")
    return version


def _project():
    """[project]'s keys: strings, and arrays of strings as lists."""
    with open(os.path.join(_PACKAGE_DIR, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S).group(1)
    project = dict(re.findall(r'^([\w-]+)\s*=\s*"([^"]*)"', section, re.M))
    for key, items in re.findall(r"^([\w-]+)\s*=\s*\[(.*?)\]", section, re.M | re.S):
        project[key] = re.findall(r'"([^"]*)"', items)
    return project


def _urls():
    """The project's addresses, (name, URL) in the order of PROJECT_URLS."""
    path = os.path.join(_ROOT, "PROJECT_URLS")
    try:
        with open(path, encoding="utf-8") as f:
            lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
    except OSError:
        return []
    return [(words[0], words[1]) for words in lines if len(words) == 2]


def _platform(config_settings):
    plat = (config_settings or {}).get("plat") or sysconfig.get_platform()
    plat = plat.replace("-", "_").replace(".", "_")
    if plat == "win_amd64" or plat == "win32" or plat.startswith("linux_"):
        return plat
    raise BuildError(f"no native library for platform {plat!r}: the package is built for "
                     "linux_*, win_amd64 or win32")


def _library_for(plat):
    return _LIBRARIES["linux" if plat.startswith("linux_") else plat]


def _build_library(preset, file):
    """The library's path in the build tree, built (or brought up to date) with CMake."""
    tree = os.path.join(_ROOT, "build", preset)
    path = os.path.join(tree, "src", file)
    command = (f"cmake --preset {preset} && cmake --build --preset {preset} "
               "--target TavrinCommandLib")
    cmake = shutil.which("cmake")
    if cmake is None:
        if os.path.isfile(path):
            _say(f"cmake not found; using {path} as it is")
            return path
        raise BuildError(f"{path} is not built and cmake is not installed; build it in "
                         f"{_ROOT} with: {command}")
    try:
        if not os.path.isfile(os.path.join(tree, "CMakeCache.txt")):
            _say(f"configuring build/{preset}")
            subprocess.run([cmake, "--preset", preset], cwd=_ROOT, check=True,
                           stdout=sys.stderr)
        _say(f"building the library in build/{preset}")
        subprocess.run([cmake, "--build", tree, "--target", "TavrinCommandLib", "-j4"],
                       cwd=_ROOT, check=True, stdout=sys.stderr)
    except subprocess.CalledProcessError as e:
        raise BuildError(f"building the library failed ({e}); run in {_ROOT}: {command}") from e
    if not os.path.isfile(path):
        raise BuildError(f"the build made no {path}; run in {_ROOT}: {command}")
    return path


def _stripped(plat, library):
    """The library's bytes without debug information or local symbols."""
    tool = shutil.which(_STRIP["linux" if plat.startswith("linux_") else plat])
    if tool is None:
        raise BuildError(f"{_STRIP['linux' if plat.startswith('linux_') else plat]} not found: "
                         "the wheel carries the library stripped (binutils, or binutils-mingw-w64 "
                         "for the Windows wheels)")
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, os.path.basename(library))
        subprocess.run([tool, "--strip-unneeded", "-o", copy, library], check=True)
        with open(copy, "rb") as f:
            return f.read()


def _metadata(version):
    project = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {_NAME}", f"Version: {version}",
             f"Summary: {project.get('description', '')}"]
    urls = _urls()
    if urls:
        lines.append(f"Home-page: {urls[0][1]}")
    lines += [f"Project-URL: {name}, {url}" for name, url in urls]
    if project.get("keywords"):
        lines.append("Keywords: " + ",".join(project["keywords"]))
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    if project.get("requires-python"):
        lines.append(f"Requires-Python: {project['requires-python']}")
    readme = ""
    if project.get("readme"):
        with open(os.path.join(_PACKAGE_DIR, project["readme"]), encoding="utf-8") as f:
            readme = f.read()
        lines.append("Description-Content-Type: text/markdown; charset=UTF-8")
    return "\n".join(lines) + "\n\n" + readme


def _wheel_file(tag):
    # A compressed tag set (py3-none-a.b) is one Tag line per platform.
    python, abi, platforms = tag.split("-")
    tags = "".join(f"Tag: {python}-{abi}-{p}\n" for p in platforms.split("."))
    return f"Wheel-Version: 1.0\nGenerator: tavrin_build_backend\nRoot-Is-Purelib: false\n{tags}"


def _library_and_tag(plat):
    """The library the wheel carries, stripped, and the wheel's tag."""
    preset, file, packaged_name = _library_for(plat)
    library = _build_library(preset, file)
    data = _stripped(plat, library)
    platform = plat
    if plat.startswith("linux_"):
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, packaged_name)
            with open(copy, "wb") as f:
                f.write(data)
            try:
                platform = tavrin_manylinux.library_tag(copy)
            except tavrin_manylinux.NotManylinux as e:
                _say(f"tagged {plat}, not manylinux: {e}")
    return library, packaged_name, data, f"py3-none-{platform}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = _version()
    _, _, _, tag = _library_and_tag(_platform(config_settings))
    dist_info = f"{_NAME}-{version}.dist-info"
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    for file, content in (("METADATA", _metadata(version)), ("WHEEL", _wheel_file(tag))):
        with open(os.path.join(metadata_directory, dist_info, file), "w", encoding="utf-8") as f:
            f.write(content)
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    library, packaged_name, data, tag = _library_and_tag(_platform(config_settings))

    files = []  # (path in the wheel, bytes, executable)
    source = os.path.join(_PACKAGE_DIR, _NAME)
    for name in sorted(os.listdir(source)):
        if name.endswith(".py") or name == "py.typed":
            with open(os.path.join(source, name), "rb") as f:
                files.append((f"{_NAME}/{name}", f.read(), False))
    files.append((f"{_NAME}/_version.py", f'version = "{version}"\n'.encode(), False))
    files.append((f"{_NAME}/{packaged_name}", data, True))
    return _write_wheel(wheel_directory, version, tag, files,
                        f"with {os.path.relpath(library, _ROOT)}")


def _write_wheel(wheel_directory, version, tag, files, what):
    dist_info = f"{_NAME}-{version}.dist-info"
    files = files + [(f"{dist_info}/METADATA", _metadata(version).encode(), False),
                     (f"{dist_info}/WHEEL", _wheel_file(tag).encode(), False),
                     (f"{dist_info}/top_level.txt", f"{_NAME}\n".encode(), False)]
    record = []
    for path, data, _ in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode(), False))

    wheel_name = f"{_NAME}-{version}-{tag}.whl"
    # Same bytes for the same inputs: a fixed time stamp and fixed modes.
    stamp = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    date_time = max((1980, 1, 1, 0, 0, 0), tuple(time.gmtime(stamp)[:6]))
    target = os.path.join(wheel_directory, wheel_name)
    with zipfile.ZipFile(target + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
        for path, data, executable in files:
            info = zipfile.ZipInfo(path, date_time)
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    os.replace(target + ".tmp", target)
    _say(f"wrote {wheel_name} {what}")
    return wheel_name


# Editable installs (pip install -e): the checkout's package on the path, with the library of
# its build tree (which the package finds there by itself).

def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    plat = _platform(config_settings)
    preset, file, _ = _library_for(plat)
    library = _build_library(preset, file)
    pth = (_PACKAGE_DIR + "\n").encode()
    return _write_wheel(wheel_directory, version, f"py3-none-{plat}",
                        [(f"__editable__.{_NAME}.pth", pth, False)],
                        f"(editable: {_PACKAGE_DIR}, {os.path.relpath(library, _ROOT)})")


def build_sdist(sdist_directory, config_settings=None):
    # A source distribution would have to carry the whole C++ tree to build the library.
    raise BuildError("the package is distributed as wheels only: python3 -m build --wheel "
                     "bindings/python (or pip install ./bindings/python) from a checkout")
