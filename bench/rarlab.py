"""RARLAB's rar for the benchmarks that need a RAR archive: no RAR packer is
among the Debian packages the build installs, so it is fetched from
Debian's non-free component through a private apt configuration in a
scratch folder (as tests/fixtures/rar/make.sh does), the machine's apt
sources, state and installed packages untouched. Root only: apt drops to
its download user, which must reach the scratch folder.
"""
import glob
import os
import shutil
import subprocess
import sys


def fetch_rar(scratch):
    """RARLAB's rar from Debian's non-free component, or None."""
    if os.geteuid() != 0:
        return None
    codename = ""
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                codename = line.split("=", 1)[1].strip().strip('"')
    apt = os.path.join(scratch, "apt")
    for d in ("etc/sources.list.d", "etc/preferences.d", "state/lists/partial", "cache/archives/partial", "deb"):
        os.makedirs(os.path.join(apt, d))
    os.chmod(scratch, 0o755)
    open(os.path.join(apt, "state/status"), "w").close()
    open(os.path.join(apt, "etc/sources.list"), "w").close()
    with open(os.path.join(apt, "etc/sources.list.d/private.sources"), "w") as f:
        f.write("Types: deb\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: non-free\n"
                "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n" % codename)
    opts = []
    for key, value in (("Dir::Etc::sourcelist", "etc/sources.list"), ("Dir::Etc::sourceparts", "etc/sources.list.d"),
                       ("Dir::Etc::preferences", "etc/preferences"), ("Dir::Etc::preferencesparts", "etc/preferences.d"),
                       ("Dir::State", "state"), ("Dir::State::status", "state/status"), ("Dir::Cache", "cache")):
        opts += ["-o", "%s=%s" % (key, os.path.join(apt, value))]
    try:
        shutil.chown(os.path.join(apt, "deb"), user="_apt")
    except (LookupError, OSError):
        pass
    try:
        subprocess.run(["apt-get"] + opts + ["-qq", "update"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["apt-get"] + opts + ["-qq", "download", "rar"], check=True, cwd=os.path.join(apt, "deb"),
                       stdout=subprocess.DEVNULL)
        deb = glob.glob(os.path.join(apt, "deb", "rar_*.deb"))[0]
        subprocess.run(["dpkg-deb", "-x", deb, os.path.join(scratch, "rar")], check=True)
    except (subprocess.CalledProcessError, IndexError, OSError) as e:
        print("rar could not be fetched: %s" % e, file=sys.stderr)
        return None
    rar = os.path.join(scratch, "rar", "usr", "bin", "rar")
    return rar if os.access(rar, os.X_OK) else None
