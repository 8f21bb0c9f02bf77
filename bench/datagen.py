"""Benchmark data, made at run time from fixed seeds.

Everything here uses the Python standard library only (zlib included), so the
benchmark needs nothing beyond Debian's python3 to build its inputs. Bulk work
(file contents, CSO blocks) is spread over worker processes.
"""

import multiprocessing
import os
import random
import struct
import zipfile
import zlib

SECTOR = 2048
RAW_SECTOR = 2352
_VOCAB_CACHE = {}


def _vocabulary(seed=7):
    """A few thousand made-up words with Zipf-like weights, plus punctuation
    and line ends, so generated text compresses roughly like prose or logs."""
    if seed in _VOCAB_CACHE:
        return _VOCAB_CACHE[seed]
    rng = random.Random(seed)
    syllables = ["ka", "to", "ri", "men", "su", "lo", "ve", "an", "dor", "pi", "que", "zel",
                 "ta", "no", "ex", "ul", "mar", "in", "sto", "ber", "gra", "fe", "ol", "wi"]
    words = set()
    while len(words) < 6000:
        words.add("".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))))
    tokens = sorted(words)
    rng.shuffle(tokens)
    tokens += [str(rng.randint(0, 99999)) for _ in range(400)]
    tokens += [t + "," for t in tokens[:300]] + [t + "." for t in tokens[300:600]]
    weights = [1.0 / (rank + 10) for rank in range(len(tokens))]
    tokens.append("\n")
    weights.append(sum(weights) / 11)  # about one line end every eleven words
    cumulative = []
    total = 0.0
    for w in weights:
        total += w
        cumulative.append(total)
    _VOCAB_CACHE[seed] = (tokens, cumulative)
    return tokens, cumulative


def prose_bytes(rng, size):
    """`size` bytes of prose-like text: made-up words in Zipf-like frequencies."""
    tokens, cumulative = _vocabulary()
    parts = []
    have = 0
    while have < size:
        chunk = " ".join(rng.choices(tokens, cum_weights=cumulative, k=200000)).encode()
        parts.append(chunk)
        have += len(chunk)
    return b"".join(parts)[:size]


_LEVELS = ["INFO"] * 8 + ["DEBUG"] * 4 + ["WARN", "ERROR"]
_PATHS = ["/api/v1/%s/%s" % (a, b) for a in ("users", "orders", "items", "carts", "auth", "search")
          for b in ("list", "get", "update", "delete", "create", "query", "status")]
_AGENTS = ["curl/8.%d" % i for i in range(5)] + \
          ["Mozilla/5.0 (X11; Linux x86_64) Firefox/%d.0" % v for v in range(100, 130)]
_STATUS = (200, 200, 200, 201, 204, 304, 404, 500)


def log_bytes(rng, size):
    """`size` bytes of server-log-like lines (timestamps, ids, repeated fields)."""
    lines = []
    have = 0
    ts = 1766000000.0 + rng.random() * 1e6
    while have < size:
        ts += rng.random() * 0.05
        sec = int(ts)
        line = "2026-12-%02d %02d:%02d:%02d.%03d %s [worker-%d] %s %s status=%d bytes=%d ms=%d id=%08x ua=\"%s\"\n" % (
            1 + sec // 86400 % 28, sec // 3600 % 24, sec // 60 % 60, sec % 60, int(ts * 1000) % 1000,
            rng.choice(_LEVELS), rng.randrange(16), rng.choice(("GET", "POST", "PUT")), rng.choice(_PATHS),
            rng.choice(_STATUS), rng.randrange(100, 90000), rng.randrange(1, 900), rng.getrandbits(32),
            rng.choice(_AGENTS))
        lines.append(line)
        have += len(line)
    return "".join(lines).encode()[:size]


def text_bytes(rng, size):
    """`size` bytes of text: prose-like or log-like, chosen by `rng`."""
    return prose_bytes(rng, size) if rng.random() < 0.5 else log_bytes(rng, size)


def random_bytes(rng, size):
    return rng.randbytes(size)


def _segment(job):
    seed, size, is_random = job
    rng = random.Random(seed)
    return random_bytes(rng, size) if is_random else text_bytes(rng, size)


def make_mixed_file(path, size, seed, random_fraction, segment=4 << 20):
    """One file of `size` bytes: 4 MiB segments of text or random bytes, about
    `random_fraction` of them random (a stand-in for a tarball or a disk dump)."""
    rng = random.Random(seed)
    jobs = []
    for start in range(0, size, segment):
        jobs.append((rng.getrandbits(48), min(segment, size - start), rng.random() < random_fraction))
    with open(path, "wb") as out, _pool() as pool:
        for data in pool.imap(_segment, jobs, chunksize=2):
            out.write(data)
    return size


def _write_file(job):
    path, size, seed, is_random = job
    rng = random.Random(seed)
    data = random_bytes(rng, size) if is_random else text_bytes(rng, size)
    with open(path, "wb") as f:
        f.write(data)
    return size


def _pool():
    return multiprocessing.get_context("fork").Pool(max(1, (os.cpu_count() or 2) - 1))


def plan_tree(total, seed, min_size, max_size, random_fraction, per_folder=40):
    """File list of a tree: (relative path, size, seed, random?) with
    log-uniform sizes adding up to about `total` bytes."""
    rng = random.Random(seed)
    files = []
    have = 0
    index = 0
    while have < total:
        size = int(min_size * (max_size / min_size) ** rng.random())
        size = min(size, total - have) if total - have > min_size else size
        is_random = rng.random() < random_fraction
        folder = "dir%03d/sub%02d" % (index // (per_folder * 4), (index // per_folder) % 4)
        ext = ".bin" if is_random else ".txt"
        files.append(("%s/file%05d%s" % (folder, index, ext), size, rng.getrandbits(48), is_random))
        have += size
        index += 1
    return files


def make_tree(root, total, seed, min_size=64 << 10, max_size=32 << 20, random_fraction=0.3):
    """Writes a tree of mixed files under `root`; returns (files, bytes)."""
    files = plan_tree(total, seed, min_size, max_size, random_fraction)
    for folder in sorted({os.path.dirname(f[0]) for f in files}):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    jobs = [(os.path.join(root, rel), size, s, r) for rel, size, s, r in files]
    jobs.sort(key=lambda j: -j[1])  # big files first keeps the workers busy to the end
    with _pool() as pool:
        written = sum(pool.imap_unordered(_write_file, jobs, chunksize=1))
    return len(files), written


def make_small_zip(path, count, seed, min_size=200, max_size=6000):
    """A deflated ZIP of `count` small text files in nested folders."""
    rng = random.Random(seed)
    pool_text = text_bytes(rng, 4 << 20)
    total = 0
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(count):
            size = rng.randint(min_size, max_size)
            start = rng.randrange(0, len(pool_text) - size)
            name = "project/mod%03d/src%02d/file%06d.txt" % (i // 200, (i // 20) % 10, i)
            z.writestr(name, pool_text[start:start + size])
            total += size
    return total


def make_release_tree(root, count, seed, min_size=200, max_size=6000):
    """A source release of `count` small text files under root/release-1.0,
    with a chain of library links, a link to a folder and a hard link, as
    release tarballs hold them. Returns the bytes of the regular files."""
    rng = random.Random(seed)
    pool_text = text_bytes(rng, 4 << 20)
    top = os.path.join(root, "release-1.0")
    total = 0
    for i in range(count):
        size = rng.randint(min_size, max_size)
        start = rng.randrange(0, len(pool_text) - size)
        name = os.path.join(top, "mod%03d/src%02d/file%06d.txt" % (i // 200, (i // 20) % 10, i))
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, "wb") as f:
            f.write(pool_text[start:start + size])
        total += size
    lib = os.path.join(top, "lib")
    os.makedirs(lib)
    with open(os.path.join(lib, "librelease.so.1.2"), "wb") as f:
        f.write(pool_text[:4096])
    os.symlink("librelease.so.1.2", os.path.join(lib, "librelease.so.1"))
    os.symlink("librelease.so.1", os.path.join(lib, "librelease.so"))
    os.symlink("mod000", os.path.join(top, "current"))
    os.link(os.path.join(lib, "librelease.so.1.2"), os.path.join(top, "librelease.copy"))
    return total + 4096


def make_listing_zip(path, count, seed):
    """A stored ZIP of `count` tiny entries, for listing only."""
    rng = random.Random(seed)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            name = "tree/a%03d/b%02d/entry%06d.dat" % (i // 1000, (i // 50) % 20, i)
            z.writestr(name, b"x" * rng.randint(0, 64))


def make_flat_folder(path, count, seed):
    """One folder of `count` tiny files (0 to 64 bytes), for browsing."""
    rng = random.Random(seed)
    os.makedirs(path)
    for i in range(count):
        with open(os.path.join(path, "entry%06d.dat" % i), "wb") as out:
            out.write(b"x" * rng.randint(0, 64))


def split_file(path, part_size, pattern):
    """Cuts `path` into pieces named pattern % number (numbers from 1)."""
    names = []
    with open(path, "rb") as src:
        number = 1
        while True:
            data = src.read(part_size)
            if not data:
                break
            name = pattern % number
            with open(name, "wb") as out:
                out.write(data)
            names.append(name)
            number += 1
    return names


def _bcd(n):
    return ((n // 10) << 4) | (n % 10)


def _msf(lba):
    """Header address of a data sector: minutes, seconds, frames after the 2-second lead-in."""
    frames = lba + 150
    return bytes((_bcd(frames // (75 * 60)), _bcd((frames // 75) % 60), _bcd(frames % 75)))


def make_raw_bin(iso, bin_path, cue_path):
    """Raw 2352-byte Mode 1 sectors (sync, header, user data, zeroed EDC/ECC) and a CUE."""
    sync = b"\x00" + b"\xff" * 10 + b"\x00"
    tail = bytes(288)
    lba = 0
    with open(iso, "rb") as src, open(bin_path, "wb") as out:
        while True:
            block = src.read(512 * SECTOR)
            if not block:
                break
            if len(block) % SECTOR:
                block += bytes(SECTOR - len(block) % SECTOR)
            parts = []
            for off in range(0, len(block), SECTOR):
                parts += (sync, _msf(lba), b"\x01", block[off:off + SECTOR], tail)
                lba += 1
            out.write(b"".join(parts))
    with open(cue_path, "w") as cue:
        cue.write('FILE "%s" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n'
                  % os.path.basename(bin_path))
    return lba


def _deflate_blocks(args):
    iso, first, count = args
    out = []
    with open(iso, "rb") as f:
        f.seek(first * SECTOR)
        data = f.read(count * SECTOR)
    for off in range(0, len(data), SECTOR):
        block = data[off:off + SECTOR]
        z = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = z.compress(block) + z.flush()
        out.append(packed if len(packed) < SECTOR else None)
    return first, out, data


def make_cso(iso, cso_path):
    """CSO v1: 2048-byte blocks, index shift 0, each block raw DEFLATE unless
    that is not smaller (then stored, bit 31 set in its index entry)."""
    size = os.path.getsize(iso)
    if size % SECTOR:
        raise ValueError("ISO size is not a multiple of 2048")
    blocks = size // SECTOR
    header = b"CISO" + struct.pack("<IQIBB2x", 24, size, SECTOR, 1, 0)
    index_bytes = (blocks + 1) * 4
    stored = 0
    per_job = 4096
    jobs = [(iso, first, min(per_job, blocks - first)) for first in range(0, blocks, per_job)]
    index = []
    pos = len(header) + index_bytes
    with open(cso_path, "wb") as out:
        out.write(header)
        out.write(bytes(index_bytes))  # filled in at the end
        with _pool() as pool:
            for first, packed, raw in pool.imap(_deflate_blocks, jobs):
                for i, blob in enumerate(packed):
                    if blob is None:
                        blob = raw[i * SECTOR:(i + 1) * SECTOR]
                        index.append(pos | 0x80000000)
                        stored += 1
                    else:
                        index.append(pos)
                    out.write(blob)
                    pos += len(blob)
        index.append(pos)
        if pos >= 0x80000000:
            raise ValueError("CSO too large for index shift 0")
        out.seek(len(header))
        out.write(struct.pack("<%dI" % len(index), *index))
    return blocks, stored


def make_folder_chain(path, levels):
    """A .tar.gz of `levels` folder members, each inside the one before,
    each holding a small file: 2 x levels members."""
    import io
    import tarfile
    with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        name = ""
        for level in range(levels):
            name = name + "/d" if name else "d"
            folder = tarfile.TarInfo(name)
            folder.type = tarfile.DIRTYPE
            folder.mode = 0o755
            tar.addfile(folder)
            data = b"level %d\n" % level
            member = tarfile.TarInfo(name + "/f")
            member.size = len(data)
            tar.addfile(member, io.BytesIO(data))
