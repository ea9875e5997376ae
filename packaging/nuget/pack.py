"""Packs a .nupkg from a filled nuspec and the folder its <files> name, as `nuget pack` does.

Debian's nuget (2.8) refuses the nuspec elements that today's NuGet reads (repository, readme),
so the package is written here: a zip holding the nuspec (without its <files>), each file at its
target, and the Open Packaging parts every .nupkg has. The same inputs give the same bytes
(SOURCE_DATE_EPOCH, or 1980, for every entry's time).

    python3 pack.py NUSPEC BASEDIR OUTPUT.nupkg
"""

import hashlib
import os
import sys
import time
import xml.etree.ElementTree as ET
import zipfile

NS = "http://schemas.microsoft.com/packaging/2010/07/nuspec.xsd"


def main(nuspec_path, base, output):
    ET.register_namespace("", NS)
    tree = ET.parse(nuspec_path)
    root = tree.getroot()
    metadata = root.find(f"{{{NS}}}metadata")
    package_id = metadata.find(f"{{{NS}}}id").text
    version = metadata.find(f"{{{NS}}}version").text
    files = root.find(f"{{{NS}}}files")
    entries = []  # (path in the package, bytes)
    for item in files.findall(f"{{{NS}}}file"):
        source = os.path.join(base, item.get("src"))
        target = item.get("target").strip("/\\")
        with open(source, "rb") as f:
            entries.append(((target + "/" if target else "") + os.path.basename(source), f.read()))
    root.remove(files)
    metadata.tail = "\n"
    readme = metadata.find(f"{{{NS}}}readme")
    if readme is not None and readme.text not in {path for path, _ in entries}:
        raise SystemExit(f"pack: the readme {readme.text} is not among the package's files")
    nuspec = b'<?xml version="1.0" encoding="utf-8"?>\n' + ET.tostring(root, encoding="utf-8")

    core = hashlib.sha256(nuspec).hexdigest()[:32]
    psmdcp = f"package/services/metadata/core-properties/{core}.psmdcp"
    text = {name: metadata.findtext(f"{{{NS}}}{name}", "") for name in
            ("authors", "description", "tags")}
    properties = (
        '<?xml version="1.0" encoding="utf-8"?>\n<coreProperties '
        'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
        'xmlns="http://schemas.openxmlformats.org/package/2006/metadata/core-properties">'
        f"<dc:creator>{escape(text['authors'])}</dc:creator>"
        f"<dc:description>{escape(text['description'])}</dc:description>"
        f"<dc:identifier>{escape(package_id)}</dc:identifier><version>{escape(version)}</version>"
        f"<keywords>{escape(text['tags'])}</keywords>"
        "<lastModifiedBy>TavrinCommandLib packaging/nuget/pack.py</lastModifiedBy>"
        "</coreProperties>").encode()
    rels = (
        '<?xml version="1.0" encoding="utf-8"?>\n<Relationships '
        'xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" '
        f'Target="/{package_id}.nuspec" Id="R0" />'
        '<Relationship Type="http://schemas.openxmlformats.org/package/2006/relationships/'
        f'metadata/core-properties" Target="/{psmdcp}" Id="R1" />'
        "</Relationships>").encode()
    extensions = sorted({os.path.splitext(p)[1].lstrip(".") for p, _ in entries} - {""} |
                        {"nuspec"})
    types = ('<?xml version="1.0" encoding="utf-8"?>\n<Types '
             'xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
             '<Default Extension="rels" '
             'ContentType="application/vnd.openxmlformats-package.relationships+xml" />'
             '<Default Extension="psmdcp" '
             'ContentType="application/vnd.openxmlformats-package.core-properties+xml" />' +
             "".join(f'<Default Extension="{e}" ContentType="application/octet" />'
                     for e in extensions) + "</Types>").encode()

    stamp = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    date_time = max((1980, 1, 1, 0, 0, 0), tuple(time.gmtime(stamp)[:6]))
    parts = ([(f"{package_id}.nuspec", nuspec)] + entries +
             [("_rels/.rels", rels), (psmdcp, properties), ("[Content_Types].xml", types)])
    with zipfile.ZipFile(output + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in parts:
            info = zipfile.ZipInfo(path, date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            z.writestr(info, data)
    os.replace(output + ".tmp", output)


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
