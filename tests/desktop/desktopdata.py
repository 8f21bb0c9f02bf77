"""What the desktop tests share: the files of the build and of the system,
read as the desktop reads them, and programs run without a terminal."""

import hashlib
import os
import pathlib
import re
import subprocess
import xml.etree.ElementTree as ET

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ["TOVRIX_BUILD"]).resolve()
BINARY = BUILD / "tovrix"
DATA = BUILD / "data"
APP_ID = "io.github.tovrix.Tovrix"
FIXTURES = ROOT / "tests" / "fixtures"
SYSTEM_MIME = pathlib.Path("/usr/share/mime/packages/freedesktop.org.xml")
MIME_NS = "{http://www.freedesktop.org/standards/shared-mime-info}"


def desktop_entry(path):
    """{group: {key: value}} of a desktop-entry-style file, keys as written."""
    groups, group = {}, None
    for line in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        header = re.fullmatch(r"\[(.+)\]", line)
        if header:
            group = groups.setdefault(header.group(1), {})
            continue
        key, _, value = line.partition("=")
        group[key] = value
    return groups


def items(value):
    """The items of a ";"-separated list."""
    return [item for item in value.split(";") if item]


def mime_types(path):
    """{type: [globs]} of a shared-mime-info package file, and its aliases."""
    tree = ET.parse(path)
    types, aliases = {}, set()
    for element in tree.getroot().findall(f"{MIME_NS}mime-type"):
        types[element.get("type")] = [g.get("pattern") for g in element.findall(f"{MIME_NS}glob")]
        aliases.update(a.get("type") for a in element.findall(f"{MIME_NS}alias"))
    return types, aliases


def run(command, env=None, cwd=None, check=True):
    """Runs `command` with no terminal (standard input from /dev/null)."""
    result = subprocess.run([str(c) for c in command], env={**os.environ, **(env or {})}, cwd=cwd,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
    if check and result.returncode != 0:
        raise AssertionError(f"{command} ended with {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


def copy_film_set(folder):
    """The RAR film set under its volume names film.part1.rar … part3.rar."""
    folder = pathlib.Path(folder)
    for n in (1, 2, 3):
        (folder / f"film.part{n}.rar").write_bytes((FIXTURES / "rar" / f"film.vol{n}.rar").read_bytes())
    return [folder / f"film.part{n}.rar" for n in (1, 2, 3)]


def film_extracted(result):
    """Whether the result folder holds the film set's two files with the
    bytes contents.sha256 lists for them."""
    listed = {}
    for line in (FIXTURES / "rar" / "contents.sha256").read_text(encoding="utf-8").splitlines():
        digest, _, name = line.partition("  ")
        listed[name] = digest
    found = {}
    for path in pathlib.Path(result).rglob("*"):
        if path.is_file():
            found[path.name] = hashlib.sha256(path.read_bytes()).hexdigest()
    return found == {"a.bin": listed["film/a.bin"], "readme.txt": listed["film/readme.txt"]}
