"""The per-ray values of every real sample file against the file's own
fields: SweepData.nyquist_velocity, unambiguous_range and time_utc of the
first and the last ray of each sweep, as a small parse in this file reads
them (struct over the records decompressed with bz2 or gzip for Level II,
struct over the raw file for SIGMET), not as the module reads them.

FILES is one table of (format, file, why the file is here). A format's rows
are checked by its entry of EXPECTED: a function (path, sweep) -> the values
of the sweep's first and last ray, each a Ray. It may read the sweep's
angles and number to find the rays in the file (rays are in azimuth order,
which the file does not store), never the values under test. A format
without an entry in EXPECTED is skipped with the reason.
"""

import bz2
import calendar
import functools
import gzip
import pathlib
import struct
from typing import NamedTuple

import numpy as np
import pytest

import _vardle
from conftest import data_file


class Ray(NamedTuple):
    nyquist_velocity: np.float32  # NaN: none
    unambiguous_range: np.float32  # NaN: none
    time_utc: int | None  # nanoseconds since 1970-01-01T00:00:00Z; None: NaT


# --- Level II ---------------------------------------------------------------

FRAME = 2432  # a message frame other than MSG_31: 12-byte prefix, 16-byte header, body


def level2_bytes(path):
    if path.is_dir():  # real-time chunks, in name order
        return b"".join(p.read_bytes() for p in sorted(path.iterdir()))
    if path.suffix == ".gz":
        return gzip.decompress(path.read_bytes())
    if path.suffix == ".bz2":
        return bz2.decompress(path.read_bytes())
    return path.read_bytes()


def level2_streams(data):
    """The message streams of a Level II file or chunk list: each LDM record
    decompressed, or the messages after the volume header as they are."""
    pos, streams = 0, []
    while pos < len(data):
        if data[pos:pos + 4] == b"AR2V" or data[pos:pos + 8] == b"ARCHIVE2":
            pos += 24
            continue
        (size,) = struct.unpack_from(">i", data, pos)
        if data[pos + 4:pos + 7] == b"BZh":
            streams.append(bz2.BZ2Decompressor().decompress(data[pos + 4:pos + 4 + abs(size)]))
            pos += 4 + abs(size)
        else:  # an uncompressed stream runs to the end
            streams.append(data[pos:])
            break
    return streams


def level2_radials(stream):
    """(elevation number, azimuth as float32, Ray) of every MSG_1 and MSG_31."""
    pos, out = 0, []
    while pos + 28 <= len(stream):
        size, _channel, msg_type = struct.unpack_from(">HBB", stream, pos + 12)
        body = pos + 28
        if msg_type == 31:
            ms, mjd, _azn, az = struct.unpack_from(">IHHf", stream, body + 4)
            elev_num = stream[body + 22]
            count = struct.unpack_from(">H", stream, body + 30)[0]
            pointers = struct.unpack_from(">10I", stream, body + 32)
            nonzero = [p for p in pointers[:9] if p]
            n = min(count, 9 if nonzero and min(nonzero) == 68 else 10)
            nyquist = unambiguous = np.float32(np.nan)
            for p in pointers[:n]:
                if p and stream[body + p + 1:body + p + 4] == b"RAD":
                    tenths_km, = struct.unpack_from(">h", stream, body + p + 6)
                    hundredths, = struct.unpack_from(">h", stream, body + p + 16)
                    nyquist = np.float32(hundredths) / np.float32(100)
                    unambiguous = np.float32(tenths_km * 100)
            time = ((mjd - 1) * 86_400_000 + ms) * 1_000_000
            out.append((elev_num, np.float32(az), Ray(nyquist, unambiguous, time)))
            pos += 12 + 2 * size
            continue
        if msg_type == 1:
            ms, mjd, tenths_km, az_code = struct.unpack_from(">ihhH", stream, body)
            elev_num, = struct.unpack_from(">H", stream, body + 16)
            hundredths, = struct.unpack_from(">h", stream, body + 60)
            time = ((mjd - 1) * 86_400_000 + ms) * 1_000_000
            ray = Ray(np.float32(hundredths) / np.float32(100), np.float32(tenths_km * 100), time)
            out.append((elev_num if elev_num < 256 else 0, np.float32(az_code * 180 / 32768), ray))
        pos += FRAME
    return out


@functools.lru_cache(maxsize=None)
def level2_file_rays(path):
    """Every radial of the file by (elevation number, azimuth bits)."""
    rays = {}
    for stream in level2_streams(level2_bytes(path)):
        for elev_num, az, ray in level2_radials(stream):
            rays.setdefault((elev_num, az.view(np.uint32).item()), []).append(ray)
    return rays


def level2_expected(path, sweep):
    """The radials of the sweep's first and last ray, found by the sweep's
    number (the elevation number) and the ray's azimuth; of several radials
    at that angle, the one with the ray's time."""
    rays = level2_file_rays(path)
    got = []
    for k in (0, -1):
        key = (sweep.sweep_number, np.float32(sweep.azimuth[k]).view(np.uint32).item())
        candidates = rays.get(key, [])
        assert candidates, f"no radial of elevation {key[0]} at azimuth {sweep.azimuth[k]}"
        t = sweep.time_utc[k].astype("int64").item()
        got.append(next((r for r in candidates if r.time_utc == t), candidates[0]))
    return got


def read_level2(path):
    if path.is_dir():
        return _vardle.read_nexrad_chunks([p.read_bytes() for p in sorted(path.iterdir())])
    if path.suffix in (".gz", ".bz2"):
        return _vardle.read_nexrad_bytes(level2_bytes(path))
    return _vardle.read_nexrad(str(path))


# --- SIGMET -----------------------------------------------------------------

RECORD = 6144


def sigmet_words(data, pos, count, keep):
    """Reads `count` words of the data records' word stream from `pos` (the
    12-byte header of each record skipped); returns (the first `keep` of
    them, the position after them)."""
    words = []
    while count:
        if pos % RECORD == 0:
            pos += 12
        if pos + 2 > len(data):
            raise EOFError
        take = min(count, (RECORD - pos % RECORD) // 2, (len(data) - pos) // 2)
        if len(words) < keep:
            words += struct.unpack_from(f"<{min(take, keep - len(words))}H", data, pos)
        pos += 2 * take
        count -= take
    return words, pos


def sigmet_ray(data, pos):
    """One run-length coded ray: (its first 6 expanded words, or None for an
    empty ray; the position after it)."""
    (word,), pos = sigmet_words(data, pos, 1, 1)
    if word == 1:
        return None, pos
    head = []
    while word != 1:
        n = word & 0x7FFF
        if word & 0x8000:
            got, pos = sigmet_words(data, pos, n, 6 - len(head))
            head += got
        else:
            head += [0] * min(n, 6 - len(head))
        (word,), pos = sigmet_words(data, pos, 1, 1)
    return head + [0] * (6 - len(head)), pos


def sigmet_angle(word):
    return np.float32(word * 360 / 65536)


@functools.lru_cache(maxsize=None)
def sigmet_file_rays(path):
    """Per sweep, (azimuth, Ray) of each ray in the file's order, and the
    volume's Nyquist velocity and unambiguous range from the PRF and the
    wavelength of the task configuration."""
    data = path.read_bytes()
    h = RECORD if struct.unpack_from("<h", data, 0)[0] == 27 else 0
    tc = h + 492
    prf, = struct.unpack_from("<i", data, tc + 268)
    wavelength, = struct.unpack_from("<i", data, tc + 1252)  # hundredths of cm
    last_bin_cm, = struct.unpack_from("<i", data, tc + 776)
    if prf >= 1:
        nyquist = np.float32(prf) * np.float32(wavelength) / np.float32(40000)
        unambiguous = np.float32(299792458) / (np.float32(2) * np.float32(prf))
    else:
        nyquist, unambiguous = np.float32(0), np.float32(last_bin_cm) / np.float32(100)
    sweep_count, = struct.unpack_from("<h", data, tc + 938)
    # The data-type mask: types 0-31 at 136, then 32-127 at 144 (140 names
    # the extended header's type); one data header per type set.
    masks = struct.unpack_from("<I", data, tc + 136) + struct.unpack_from("<3I", data, tc + 144)
    types = sum(bin(m).count("1") for m in masks)
    sweeps, pos = [], h + RECORD
    for s in range(sweep_count):
        if pos + 12 > len(data) or struct.unpack_from("<h", data, pos + 2)[0] not in (0, s + 1):
            break
        hd = pos + 12
        secs, millis, year, month, day = struct.unpack_from("<iHhhh", data, hd + 12)
        rays_expected, = struct.unpack_from("<h", data, hd + 30)
        bits = [struct.unpack_from("<h", data, hd + 76 * k + 36)[0] for k in range(types)]
        start = (calendar.timegm((year, month, day, 0, 0, 0)) + secs) * 10**9 + (millis & 0x3FF) * 10**6
        cursor, rays = hd + 76 * types, []
        for _ in range(max(rays_expected, 0)):
            az, time = np.float32(np.nan), None
            for k in range(types):
                if cursor + (12 if cursor % RECORD == 0 else 0) >= len(data):
                    break
                if bits[k] // 8 == 0:
                    continue
                head, cursor = sigmet_ray(data, cursor)
                if head is not None and k == 0:
                    a0, a1 = sigmet_angle(head[0]), sigmet_angle(head[2])
                    if abs(a1 - a0) > 180:
                        a1 = a1 - np.float32(360) if a0 <= a1 else a1 + np.float32(360)
                    az = np.fmod((a1 + a0) * np.float32(0.5), np.float32(360))
                    az = az + np.float32(360) if az < 0 else az
                    time = start + head[5] * 10**9
            rays.append((az, Ray(nyquist, unambiguous, time)))
        sweeps.append(rays)
        pos = -(-cursor // RECORD) * RECORD
    return sweeps


def sigmet_expected(path, sweep):
    """The rays at the sweep's first and last azimuth (a ray never written
    has none and sorts last)."""
    rays = sigmet_file_rays(path)[sweep.sweep_number]
    got = []
    for k in (0, -1):
        az = sweep.azimuth[k]
        near = [r for a, r in rays if (np.isnan(a) and np.isnan(az)) or abs(a - az) < 1e-3]
        assert near, f"no ray at azimuth {az}"
        t = sweep.time_utc[k]
        t = None if np.isnat(t) else t.astype("int64").item()
        got.append(next((r for r in near if r.time_utc == t), near[0]))
    return got


def read_sigmet(path):
    return _vardle.read_sigmet(str(path))


# --- the table --------------------------------------------------------------

# (format, file under the sample folder, why it is here)
FILES = [
    ("nexrad_level2", "nexrad_level2/KLBB20160601_150025_V06", "MSG_31, split cuts, 720-ray sweeps"),
    ("nexrad_level2", "nexrad_level2/KJKL_20240227_102059", "status messages only: no sweep"),
    ("nexrad_level2", "nexrad_level2/KTLX19990503_235621.gz", "MSG_1, ARCHIVE2 header, 0 m/s in surveillance cuts"),
    ("nexrad_level2", "nexrad_level2/KVWX_20050626_221551.gz", "MSG_1, a Nyquist velocity in surveillance cuts"),
    ("nexrad_level2", "nexrad_level2/KLIX20050828_180149.gz", "MSG_1, AR2V0001 header"),
    ("nexrad_level2", "nexrad_level2/example_nexrad_archive_msg31.bz2", "MSG_31, one uncompressed stream"),
    ("nexrad_level2", "nexrad_level2/example_nexrad_archive_msg31_compressed.ar2v", "MSG_31, LDM records"),
    ("nexrad_level2", "nexrad_level2_chunks/KLOT_20260328-201457", "real-time chunks, 16-bit ZDR and CFP"),
    ("sigmet", "sigmet/SUR210819000227.RAWKPJV", "16-bit types, a ray never written"),
    ("sigmet", "sigmet/cor-main131125105503.RAW2049", "8-bit types, ten sweeps"),
    ("sigmet", "sigmet/example_sigmet_rhi.sigmet", "RHI: rays in elevation order"),
]

READ = {"nexrad_level2": read_level2, "sigmet": read_sigmet}
EXPECTED = {"nexrad_level2": level2_expected, "sigmet": sigmet_expected}


def same(a, b):
    return (np.isnan(a) and np.isnan(b)) or a == b


@pytest.mark.parametrize("fmt, rel, why", FILES, ids=[rel for _, rel, _ in FILES])
def test_first_and_last_ray_of_every_sweep(fmt, rel, why):
    if fmt not in EXPECTED:
        pytest.skip(f"no expected values for {fmt} files yet")
    path = pathlib.Path(data_file(rel))
    volume = READ[fmt](path)
    for i in range(volume.num_sweeps):
        sweep = volume.get_sweep(i)
        nyquist, unambiguous, utc = sweep.nyquist_velocity, sweep.unambiguous_range, sweep.time_utc
        assert nyquist.dtype == np.float32 and unambiguous.dtype == np.float32
        assert utc.dtype == np.dtype("datetime64[ns]")
        assert nyquist.shape == unambiguous.shape == utc.shape == (sweep.num_rays,)
        for k, want in zip((0, -1), EXPECTED[fmt](path, sweep)):
            t = None if np.isnat(utc[k]) else utc[k].astype("int64").item()
            got = Ray(nyquist[k], unambiguous[k], t)
            assert same(got.nyquist_velocity, want.nyquist_velocity), (why, i, k, got, want)
            assert same(got.unambiguous_range, want.unambiguous_range), (why, i, k, got, want)
            assert got.time_utc == want.time_utc, (why, i, k, got, want)
