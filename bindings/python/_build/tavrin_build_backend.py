"""Build backend: setuptools, with a standard-library wheel builder when "wheel" is missing.

setuptools before 70.1 needs the separate "wheel" package to build wheels, and an offline
`pip install --no-build-isolation` cannot fetch it. The package is pure Python, so a wheel is
just a zip of the package and its metadata.
"""

import base64
import hashlib
import os
import re
import zipfile

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F401,F403  (every hook setuptools offers)

try:
    import wheel  # noqa: F401

    _HAVE_WHEEL = True
except ImportError:
    _HAVE_WHEEL = False

_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _project():
    """name, version, requires-python and description from pyproject.toml's [project]."""
    with open(os.path.join(_HERE, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S).group(1)
    fields = dict(re.findall(r'^([\w-]+)\s*=\s*"([^"]*)"', section, re.M))
    return fields["name"], fields["version"], fields.get("requires-python"), fields.get(
        "description", "")


def _metadata():
    name, version, requires, description = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}",
             f"Summary: {description}"]
    if requires:
        lines.append(f"Requires-Python: {requires}")
    return name, version, "\n".join(lines) + "\n"


_WHEEL_FILE = "Wheel-Version: 1.0\nGenerator: tavrin_build_backend\nRoot-Is-Purelib: true\n" \
              "Tag: py3-none-any\n"


def get_requires_for_build_wheel(config_settings=None):
    return _setuptools.get_requires_for_build_wheel(config_settings) if _HAVE_WHEEL else []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    if _HAVE_WHEEL:
        return _setuptools.prepare_metadata_for_build_wheel(metadata_directory, config_settings)
    name, version, metadata = _metadata()
    dist_info = f"{name}-{version}.dist-info"
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    for file, content in (("METADATA", metadata), ("WHEEL", _WHEEL_FILE)):
        with open(os.path.join(metadata_directory, dist_info, file), "w", encoding="utf-8") as f:
            f.write(content)
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    if _HAVE_WHEEL:
        return _setuptools.build_wheel(wheel_directory, config_settings, metadata_directory)
    name, version, metadata = _metadata()
    dist_info = f"{name}-{version}.dist-info"
    files = {}
    package_dir = os.path.join(_HERE, name)
    for file in sorted(os.listdir(package_dir)):
        if file.endswith(".py"):
            with open(os.path.join(package_dir, file), "rb") as f:
                files[f"{name}/{file}"] = f.read()
    files[f"{dist_info}/METADATA"] = metadata.encode()
    files[f"{dist_info}/WHEEL"] = _WHEEL_FILE.encode()
    files[f"{dist_info}/top_level.txt"] = f"{name}\n".encode()
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()

    wheel_name = f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as z:
        for path, data in files.items():
            z.writestr(path, data)
    return wheel_name
