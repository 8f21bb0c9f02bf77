"""What the desktop tests share: the files of the build and of the system,
read as the desktop reads them, and programs run without a terminal."""

import hashlib
import os
import pathlib
import re
import subprocess
import sys
import types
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


def mime_aliases(path):
    """{type: [its aliases]} of a shared-mime-info package file."""
    tree = ET.parse(path)
    return {element.get("type"): [a.get("type") for a in element.findall(f"{MIME_NS}alias")]
            for element in tree.getroot().findall(f"{MIME_NS}mime-type")}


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


def make_package(folder):
    """The package scripts/package.sh makes from this build, in `folder`,
    and the root it unpacks into with dpkg -x (folder/root)."""
    folder = pathlib.Path(folder)
    made = run([ROOT / "scripts" / "package.sh", "--tree", BUILD, folder])
    deb = pathlib.Path(made.stdout.strip().splitlines()[-1])
    root = folder / "root"
    run(["dpkg", "-x", deb, root])
    return deb, root


class NotificationBus:
    """A private session bus whose only service is the stand-in
    notification server, which records each notification it is sent as one
    line of `record`: id, replaced id, summary, body, category, value,
    tab-separated, with \\t, \\n and \\\\ escaped. The bus runs until close()."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.record = self.folder / "shown.txt"
        services = self.folder / "services"
        services.mkdir(parents=True, exist_ok=True)
        (self.folder / "bus.conf").write_text(
            '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            f"<busconfig><type>session</type><listen>unix:dir={self.folder}</listen><auth>EXTERNAL</auth>"
            f"<servicedir>{services}</servicedir><policy context=\"default\">"
            '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>'
            '<allow own="*"/></policy></busconfig>\n')
        (services / "org.freedesktop.Notifications.service").write_text(
            "[D-BUS Service]\nName=org.freedesktop.Notifications\n"
            f"Exec={os.environ['TOVRIX_FAKE_NOTIFICATIONS']} {self.record}\n")
        with open(self.folder / "bus.log", "wb") as log:
            self.daemon = subprocess.Popen(["dbus-daemon", f"--config-file={self.folder / 'bus.conf'}", "--nofork",
                                            "--print-address=1"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=log, text=True)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            raise AssertionError("the private bus did not start")

    def env(self):
        """What a program needs to use this bus as its session bus."""
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def close(self):
        self.daemon.terminate()
        self.daemon.wait()
        self.daemon.stdout.close()

    def shown(self):
        """The notifications shown, in order, as (summary, body, category)."""
        if not self.record.exists():
            return []

        def unescaped(text):
            return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)

        shown = []
        for line in self.record.read_text(encoding="utf-8").splitlines():
            fields = [unescaped(field) for field in line.split("\t")]
            shown.append((fields[2], fields[3], fields[4]))
        return shown


def run_in_terminal(command, env=None, cwd=None, patience=120):
    """Runs `command` with a pseudo-terminal as its standard input, output
    and error, as a file manager started from a terminal passes on its own.
    Returns the exit status and what the terminal showed."""
    import pty
    import select
    import time
    leader, follower = pty.openpty()
    try:
        process = subprocess.Popen([str(c) for c in command], env={**os.environ, **(env or {})}, cwd=cwd,
                                   stdin=follower, stdout=follower, stderr=follower, start_new_session=True)
    finally:
        os.close(follower)
    shown = b""
    deadline = time.monotonic() + patience
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([leader], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(leader, 65536)
                except OSError:  # the terminal's last holder has gone
                    chunk = b""
                if not chunk:
                    break
                shown += chunk
            elif process.poll() is not None:
                break
        status = process.wait(timeout=max(1, deadline - time.monotonic()))
    finally:
        os.close(leader)
    return status, shown.decode("utf-8", "replace")


class StandIn(types.ModuleType):
    """gi.repository as far as the Files extension uses it."""

    class GObject:
        pass

    class Nautilus:
        class MenuProvider:
            pass

        class MenuItem:
            def __init__(self, name, label, icon):
                self.name, self.label, self.icon, self.handlers = name, label, icon, []

            def connect(self, signal, handler):
                self.handlers.append((signal, handler))

            def activate(self):
                for signal, handler in self.handlers:
                    if signal == "activate":
                        handler(self)


class FakeFile:
    def __init__(self, path, mime, directory=False, local=True):
        self.path, self.mime, self.directory, self.local = path, mime, directory, local

    def get_location(self):
        return types.SimpleNamespace(get_path=lambda: str(self.path) if self.local else None)

    def get_mime_type(self):
        return self.mime

    def is_directory(self):
        return self.directory


def load_files_extension(path):
    """The scope of the Files (nautilus-python) extension at `path`, loaded
    with a stand-in for its loader, which this machine need not have."""
    stand_in = StandIn("gi.repository")
    stand_in.GObject = types.SimpleNamespace(GObject=StandIn.GObject)
    stand_in.Nautilus = StandIn.Nautilus
    gi = types.ModuleType("gi")
    gi.repository = stand_in
    saved = {name: sys.modules.get(name) for name in ("gi", "gi.repository")}
    sys.modules.update({"gi": gi, "gi.repository": stand_in})
    try:
        scope = {"__name__": "tovrix_nautilus"}
        source = pathlib.Path(path).read_text(encoding="utf-8")
        exec(compile(source, str(path), "exec"), scope)
    finally:
        for name, module in saved.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module
    return scope


def files_extension_commands(path, files):
    """The command each item of the Files extension at `path` runs for
    `files` (FakeFile), by item label."""
    scope = load_files_extension(path)
    ran = []
    scope["subprocess"] = types.SimpleNamespace(Popen=lambda command, **options: ran.append(command),
                                                DEVNULL=subprocess.DEVNULL)
    commands = {}
    for item in scope["TovrixMenu"]().get_file_items(files):
        item.activate()
        commands[item.label] = ran.pop()
    return commands
