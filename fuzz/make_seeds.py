#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, cut at run time from the sample files.

usage: make_seeds.py DATA_DIR OUT_DIR
       make_seeds.py --damaged-level3 DATA_DIR OUT_DIR [TRUNCATIONS FLIPS]


Writes OUT_DIR/<target>/<seed> for every target: small heads and slices of
the real files (never whole large files, so that a mutated input stays cheap
to decode), re-compressed slices of uncompressed Level II streams (small but
valid bzip2 records, which random mutation could never produce), and a few
hand-made edge inputs. Nothing here is committed; the corpus is rebuilt from
the data directory whenever it is needed.

--damaged-level3 writes damaged copies of every Level III product instead
(by default 64 evenly spaced truncations and 200 seeded byte-flip copies each, as the
Python corruption sweep makes them for the other formats): Level III has no
Python reader function, so the fuzz smoke run replays these through its
decoder target.
"""

import bz2
import gzip
import hashlib
import pathlib
import struct
import sys

# The synthetic Level II builder of the Python tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
import l2synth  # noqa: E402

SEPARATOR = b"--CHUNK--"


def volume_header(icao=b"KTST"):
    return b"AR2V0006.001" + struct.pack(">II", 1, 0) + icao


def ldm_record(stream):
    payload = bz2.compress(stream, 9)
    return struct.pack(">i", len(payload)) + payload


def ldm_records(data):
    """(offset, payload) of the LDM records after an optional volume header."""
    pos = 24 if data[:4] == b"AR2V" else 0
    out = []
    while pos + 4 <= len(data):
        n = abs(struct.unpack(">i", data[pos:pos + 4])[0])
        if n == 0 or pos + 4 + n > len(data):
            break
        out.append((pos, data[pos + 4:pos + 4 + n]))
        pos += 4 + n
    return out


def message_offsets(stream, limit=100000):
    """Start of every frame of an uncompressed message stream."""
    pos, out = 0, []
    while pos + 28 <= len(stream) and len(out) < limit:
        out.append(pos)
        size_hw = struct.unpack(">H", stream[pos + 12:pos + 14])[0]
        kind = stream[pos + 15]
        if kind == 31 and size_hw >= 8:
            pos += 12 + 2 * size_hw
        else:
            pos += 2432
    return out


class Corpus:
    def __init__(self, root):
        self.root = pathlib.Path(root)

    def add(self, target, data, label):
        d = self.root / target
        d.mkdir(parents=True, exist_ok=True)
        digest = hashlib.sha1(data).hexdigest()[:12]
        (d / f"{label}-{digest}").write_bytes(data)


def read(path):
    data = path.read_bytes()
    if path.suffix == ".gz":
        return gzip.decompress(data)
    if path.suffix == ".bz2":
        return bz2.decompress(data)
    return data


def level2_seeds(data_dir, c):
    l2 = data_dir / "nexrad_level2"
    streams = []  # uncompressed message streams, for slicing
    for path in sorted(l2.iterdir()) if l2.is_dir() else []:
        data = read(path)
        name = path.name.split(".")[0]
        recs = ldm_records(data) if data[24:28] != b"\0\0\0\0" else []
        if (data[:4] == b"AR2V" or data[:8] == b"ARCHIVE2") and data[24:28] == b"\0\0\0\0":
            # Uncompressed Archive II (either volume header): heads of the
            # message stream behind it.
            streams.append((name, data[24:]))
            for n in (4096, 16384, 40000):
                c.add("l2_decode_volume", data[:24 + n], f"{name}-head{n}")
        elif recs:
            # Header and first (metadata) record when it is small, and the
            # records' own streams for the message target.
            first_end = recs[0][0] + 4 + len(recs[0][1])
            if first_end <= 65536:
                c.add("l2_decode_volume", data[:first_end], f"{name}-first-record")
            for off, payload in recs[:3]:
                try:
                    streams.append((f"{name}-rec{off}", bz2.decompress(payload)))
                except (OSError, ValueError):
                    pass
        else:
            # Other oddities: a plain head.
            c.add("l2_decode_volume", data[:8192], f"{name}-head")

    for name, stream in streams:
        offs = message_offsets(stream)
        # Slices that start at a frame: the first frames (metadata), and a
        # few runs of radials from the middle and the end of the stream.
        picks = sorted(set([0, len(offs) // 3, len(offs) // 2, max(0, len(offs) - 4)]))
        for i in picks:
            if i >= len(offs):
                continue
            start = offs[i]
            end = offs[min(i + 3, len(offs) - 1)] if i + 3 < len(offs) else len(stream)
            piece = stream[start:min(end, start + 32768)]
            c.add("l2_messages", piece, f"{name}-frames{i}")
            # The same slice as a small valid compressed volume.
            c.add("l2_decode_volume", volume_header() + ldm_record(piece), f"{name}-ldm{i}")
            c.add("l2_decode_volume", b"AR2V0006.001" + b"\0" * 12 + piece[:16384],
                  f"{name}-uncompressed{i}")
            # The same uncompressed slice cut short, as a download that
            # stopped early: in the padding of its last frame (or the end of
            # its last MSG_31), and inside its last message.
            whole = piece[:16384]
            for cut in (4, min(1000, len(whole) // 2)):
                c.add("l2_decode_volume", b"AR2V0006.001" + b"\0" * 12 + whole[:-cut],
                      f"{name}-uncompressed{i}-cut{cut}")
    # Sweep boundaries: a slice holding a MSG_5 plus radials.
    for name, stream in streams[:2]:
        offs = message_offsets(stream, 200)
        if len(offs) > 140:
            piece = stream[offs[0]:offs[140]]
            c.add("l2_decode_volume", volume_header() + ldm_record(piece), f"{name}-meta-and-radials")

    # Open sweeps that padding would grow far past their bytes (the budget
    # and the limit of a grid refuse them before any grid is allocated).
    # The target reads under Pad the inputs of 4k bytes with k % 3 == 2, so
    # these get zero padding after their record up to such a length.
    for label, blob in [
        ("pad-over-budget", l2synth.open_two_radial_sweeps(8)),
        ("pad-over-grid-limit", l2synth.open_two_radial_sweeps(1, az_res=0, step=0.25)),
        ("pad-small", l2synth.open_two_radial_sweeps(3, gates=200)),
    ]:
        blob += b"\0" * 8
        while len(blob) % 12 != 8:
            blob += b"\0"
        c.add("l2_decode_volume", blob, label)

    # Edge inputs of the framing layer.
    for label, blob in [
        ("empty", b""),
        ("ar2v-only", b"AR2V0006.001" + b"\0" * 12),
        ("short-record", volume_header() + struct.pack(">i", 100) + b"BZh9"),
        ("negative-cw", volume_header() + struct.pack(">i", -12) + b"BZh91AY&SY\0\0"),
        ("zero-cw-padding", volume_header() + b"\0" * 64),
    ]:
        c.add("l2_decode_volume", blob, label)
        c.add("l2_messages", blob, label)
    return streams


def chunk_seeds(data_dir, streams, c):
    d = data_dir / "nexrad_level2_chunks"
    vols = sorted(p for p in d.iterdir() if p.is_dir()) if d.is_dir() else []
    for vol in vols:
        files = sorted(vol.iterdir())
        start = [f for f in files if f.name.endswith("-S")]
        if not start:
            continue
        s = start[0].read_bytes()
        c.add("l2_join_chunks", s, f"{vol.name}-S")
        # Each intermediate chunk is one large record; re-compress a slice of
        # its radials as a small one so that the joined volume decodes.
        small = []
        for f in files[1:3]:
            recs = ldm_records(f.read_bytes())
            if recs:
                stream = bz2.decompress(recs[0][1])
                offs = message_offsets(stream, 8)
                small.append(ldm_record(stream[: offs[-1] if len(offs) > 1 else 8192]))
        if small:
            c.add("l2_join_chunks", SEPARATOR.join([s] + small), f"{vol.name}-S-I-I")
            c.add("l2_join_chunks", SEPARATOR.join(small), f"{vol.name}-no-S")
            c.add("l2_join_chunks", SEPARATOR.join([s, s]), f"{vol.name}-two-S")
    for name, stream in streams[:1]:
        offs = message_offsets(stream, 12)
        if len(offs) > 10:
            parts = [volume_header() + ldm_record(stream[offs[0]:offs[4]]),
                     ldm_record(stream[offs[4]:offs[8]]), ldm_record(stream[offs[8]:offs[10]])]
            c.add("l2_join_chunks", SEPARATOR.join(parts), f"{name}-synthetic")
    c.add("l2_join_chunks", b"", "empty-list")
    c.add("l2_join_chunks", SEPARATOR, "two-empty")


def level3_seeds(data_dir, c):
    d = data_dir / "nexrad_level3"
    for path in sorted(d.iterdir()) if d.is_dir() else []:
        data = path.read_bytes()
        if len(data) <= 65536:
            c.add("level3_product", data, path.name)
        else:
            c.add("level3_product", data[:4096], f"{path.name}-head")


def sniff_seeds(data_dir, c):
    for path in sorted(p for p in data_dir.rglob("*") if p.is_file()):
        if path.name in ("README.md", "SHA256SUMS"):
            continue
        with open(path, "rb") as f:
            c.add("sniff", f.read(160), f"{path.name}-head")
        c.add("sniff", path.name.encode(), "name")
    for name in [b"KLBB20160601_150025_V06", b"20260328-201457-001-S", b".ar2v", b"a.b.AR2V",
                 b"dir/.", b"dir/..", b"x.\xff\xfe", b"a\0b.ar2v", b"x.RAW", b"x.nc"]:
        c.add("sniff", name, "name")
    # The wrong inputs whose kind a failed read names: pages and text, a
    # bzip2 stream, UTF-8 cut inside a sequence.
    for text in [b"<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head></html>\n",
                 b'\xef\xbb\xbf<?xml version="1.0"?><Error><Code>NoSuchKey</Code></Error>',
                 b"Not Found\r\n", b"BZh91AY&SY", "caf\u00e9 \u20ac".encode()[:-1]]:
        c.add("sniff", text, "wrong-input")


def sigmet_seeds(data_dir, c):
    d = data_dir / "sigmet"
    for path in sorted(d.iterdir()) if d.is_dir() else []:
        data = read(path)
        # Product header, ingest header and the first data records.
        for n in (6144 * 2, 6144 * 4, 6144 * 8):
            c.add("sigmet", data[:n], f"{path.name}-head{n}")


def cfradial1_header_seeds(data_dir, c):
    # The heads of the classic-format samples, and the smallest headers.
    d = data_dir / "cfradial1"
    for path in sorted(d.iterdir()) if d.is_dir() else []:
        with open(path, "rb") as f:
            head = f.read(65536)
        if head[:3] == b"CDF":
            c.add("cfradial1_header", head, f"{path.name}-head")
    for version in (1, 2, 5):
        wide = 8 if version == 5 else 4
        absent = b"\0" * (4 + wide)
        c.add("cfradial1_header", b"CDF" + bytes([version]) + b"\0" * wide + absent * 3, f"empty-cdf{version}")
    # The time units forms of the samples and of other writers: units, NUL,
    # calendar (empty: none), NUL, then f64 ray times (the target's second
    # reading of its input).
    times = struct.pack("<6d", 0.0, 0.712, -1.5, 38.315999, 86400.0, float("nan"))
    forms = [
        (b"seconds since 2011-05-20T10:54:08Z", b"gregorian"),
        (b"seconds since 2021-09-22 15:00:06 0:00", b"gregorian"),
        (b"seconds since 2020-03-12", None),
        (b"minutes since 2020-03-12 06:30:00.25+05:30", b"standard"),
        (b"hours since 1970-1-1 0:00:00 UTC", None),
        (b"days since 0001-01-01", b"proleptic_gregorian"),
        (b"days since 2020-01-01T00:00:00-0300", b"noleap"),
    ]
    for i, (units, calendar) in enumerate(forms):
        blob = units + b"\0" + (calendar or b"") + b"\0" + times
        c.add("cfradial1_header", blob, f"time-units-{i}")


def damaged_level3(data_dir, out, truncations=64, flips=200):
    import random
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    d = data_dir / "nexrad_level3"
    for path in sorted(d.iterdir()) if d.is_dir() else []:
        data = path.read_bytes()
        for k in range(truncations):
            (out / f"{path.name}.trunc-{k}").write_bytes(data[: k * len(data) // truncations])
        for j in range(flips):
            rng = random.Random(f"{path.name}:{j}")
            blob = bytearray(data)
            for _ in range(1 + j % 4):
                blob[rng.randrange(len(blob))] ^= rng.randrange(1, 256)
            (out / f"{path.name}.flip-{j}").write_bytes(bytes(blob))


def main():
    if sys.argv[1] == "--damaged-level3":
        counts = [int(a) for a in sys.argv[4:6]]
        damaged_level3(pathlib.Path(sys.argv[2]), sys.argv[3], *counts)
        return
    data_dir, out = pathlib.Path(sys.argv[1]), sys.argv[2]
    c = Corpus(out)
    streams = level2_seeds(data_dir, c)
    chunk_seeds(data_dir, streams, c)
    # The moment interface: an 8-byte request (see fuzz/l2_record_moment.cpp)
    # before a decompressed record or a compressed span.
    requests = [
        struct.pack(">BBHHH", 0, 0, 720, 1840, 0),           # REF, uint8, as encoded
        struct.pack(">BBHHH", 1 | 1 << 3, 2, 720, 1200, 0),  # VEL remapped onto 2/129
        struct.pack(">BBHHH", 4, 1, 720, 1200, 0),           # PHI, uint16
        struct.pack(">BBHHH", 3 | 3 << 3, 3, 400, 1200, 7),  # ZDR onto 32/418, uint16
        struct.pack(">BBHHH", 0, 0, 1, 4, 0),                # too small an output
    ]
    msgs = sorted((pathlib.Path(out) / "l2_messages").glob("*"))
    for i, p in enumerate(msgs):
        body = p.read_bytes()
        label = p.name.rsplit("-", 1)[0]
        c.add("l2_record_moment", requests[i % len(requests)] + body, f"{label}-record")
        if i % 3 == 0:
            # The same frames as a two-record span, sorted by azimuth.
            req = bytearray(requests[(i + 1) % len(requests)])
            req[1] |= 4 | 8
            span = ldm_record(body) + ldm_record(body[: len(body) // 2])
            c.add("l2_record_moment", bytes(req) + span, f"{label}-span")
    level3_seeds(data_dir, c)
    sniff_seeds(data_dir, c)
    sigmet_seeds(data_dir, c)
    cfradial1_header_seeds(data_dir, c)
    # The dealiaser's input is built from the fuzz bytes themselves.
    for i, blob in enumerate([bytes(range(256)), b"\x00" * 64, b"\xff" * 300, b"\x07\x05" * 200]):
        c.add("dealias", blob, f"grid{i}")


if __name__ == "__main__":
    main()
