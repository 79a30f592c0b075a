"""The per-ray values of every real sample file against the file's own
fields: SweepData.nyquist_velocity, unambiguous_range and time_utc of the
first and the last ray of each sweep, as a small parse in this file reads
them (struct over the records decompressed with bz2 or gzip for Level II,
struct over the raw file for SIGMET, ncdump's text for CfRadial1), not as
the module reads them.

FILES is one table of (format, file, why the file is here). A format's rows
are checked by its entry of EXPECTED: a function (path, sweep) -> the values
of the sweep's first and last ray, each a Ray. It may read the sweep's
angles and number to find the rays in the file (rays are in azimuth order,
which the file does not store), never the values under test. A format
without an entry in EXPECTED is skipped with the reason.
"""

import bz2
import calendar
import fractions
import functools
import gzip
import math
import pathlib
import re
import shutil
import struct
import subprocess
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


def sigmet_ray(data, pos, keep=6):
    """One run-length coded ray: (its first `keep` expanded words, or None
    for an empty ray; the position after it)."""
    (word,), pos = sigmet_words(data, pos, 1, 1)
    if word == 1:
        return None, pos
    head = []
    while word != 1:
        n = word & 0x7FFF
        if word & 0x8000:
            got, pos = sigmet_words(data, pos, n, keep - len(head))
            head += got
        else:
            head += [0] * min(n, keep - len(head))
        (word,), pos = sigmet_words(data, pos, 1, 1)
    return head + [0] * (keep - len(head)), pos


def sigmet_angle(word):
    return np.float32(word * 360 / 65536)


@functools.lru_cache(maxsize=None)
def sigmet_file_rays(path, codes_of=None):
    """Per sweep, (azimuth, Ray, words) of each ray in the file's order, with
    the volume's Nyquist velocity and unambiguous range from the PRF and the
    wavelength of the task configuration; `words` holds the ray's expanded
    words (6 header words, then the bins) of the data type `codes_of`, None
    when it has none."""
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
    gates, = struct.unpack_from("<H", data, tc + 782)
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
        codes = [struct.unpack_from("<H", data, hd + 76 * k + 38)[0] & 0xFF for k in range(types)]
        start = (calendar.timegm((year, month, day, 0, 0, 0)) + secs) * 10**9 + (millis & 0x3FF) * 10**6
        cursor, rays = hd + 76 * types, []
        for _ in range(max(rays_expected, 0)):
            az, time, words = np.float32(np.nan), None, None
            for k in range(types):
                if cursor + (12 if cursor % RECORD == 0 else 0) >= len(data):
                    break
                if bits[k] // 8 == 0:
                    continue
                wanted = codes[k] == codes_of
                head, cursor = sigmet_ray(data, cursor, 6 + gates if wanted else 6)
                if wanted:
                    words = head
                if head is not None and k == 0:
                    a0, a1 = sigmet_angle(head[0]), sigmet_angle(head[2])
                    if abs(a1 - a0) > 180:
                        a1 = a1 - np.float32(360) if a0 <= a1 else a1 + np.float32(360)
                    az = np.fmod((a1 + a0) * np.float32(0.5), np.float32(360))
                    az = az + np.float32(360) if az < 0 else az
                    time = start + head[5] * 10**9
            rays.append((az, Ray(nyquist, unambiguous, time), words))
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
        near = [r for a, r, _ in rays if (np.isnan(a) and np.isnan(az)) or abs(a - az) < 1e-3]
        assert near, f"no ray at azimuth {az}"
        t = sweep.time_utc[k]
        t = None if np.isnat(t) else t.astype("int64").item()
        got.append(next((r for r in near if r.time_utc == t), near[0]))
    return got


def read_sigmet(path):
    return _vardle.read_sigmet(str(path))


# --- CfRadial1 ---------------------------------------------------------------

CF_VARIABLES = ("time", "sweep_number", "sweep_start_ray_index", "sweep_end_ray_index",
                "nyquist_velocity", "unambiguous_range")
# The units of the samples, and the length of their units in nanoseconds.
CF_UNITS = re.compile(r"(seconds|minutes|hours|days) since (\d{4})-(\d{1,2})-(\d{1,2})"
                      r"(?:[T ](\d{1,2}):(\d{2}):(\d{2}))?(?:Z| 0:00)?")
CF_UNIT_NS = {"seconds": 10**9, "minutes": 60 * 10**9, "hours": 3600 * 10**9, "days": 86400 * 10**9}


@functools.lru_cache(maxsize=None)
def cfradial1_file(path):
    """The file's per-ray variables as `ncdump` prints them: {name: (type,
    attributes, values)}, values as float with NaN for a fill ("_")."""
    header = subprocess.run([shutil.which("ncdump"), "-h", str(path)], check=True,
                            capture_output=True, text=True).stdout
    types, attrs = {}, {}
    for line in header.splitlines():
        decl = re.fullmatch(r"\t(\w+) (\w+)\(.*\) ;", line)
        if decl:
            types[decl.group(2)] = decl.group(1)
        attr = re.fullmatch(r"\t\t(\w+):(\w+) = (.*) ;", line)
        if attr:
            attrs.setdefault(attr.group(1), {})[attr.group(2)] = attr.group(3).strip('"')
    present = [v for v in CF_VARIABLES if v in types]
    dump = subprocess.run([shutil.which("ncdump"), "-p", "9,17", "-v", ",".join(present), str(path)],
                          check=True, capture_output=True, text=True).stdout
    data = dump[dump.index("\ndata:") :]
    out = {}
    for name in present:
        text = re.search(r"\n " + name + r" =(.*?);", data, re.S).group(1)
        cast = np.float32 if types[name] == "float" else float
        values = [float("nan") if v.strip() == "_" else float(cast(v)) for v in text.split(",")]
        out[name] = (types[name], attrs.get(name, {}), values)
    return out


def cfradial1_expected(path, sweep):
    """The sweep's rays in the file by its sweep_number; each ray's time
    placed after the units' reference, exactly, to the nearest nanosecond."""
    f = cfradial1_file(path)
    j = [int(v) for v in f["sweep_number"][2]].index(sweep.sweep_number)
    first = int(f["sweep_start_ray_index"][2][j])
    last = min(int(f["sweep_end_ray_index"][2][j]), len(f["time"][2]) - 1)
    _, attrs, times = f["time"]
    m = CF_UNITS.fullmatch(attrs["units"])
    assert m, attrs["units"]
    assert attrs.get("calendar", "gregorian") in ("gregorian", "standard")
    unit, *fields = m.groups()
    y, mo, d, h, mi, sec = (int(v or 0) for v in fields)
    reference = calendar.timegm((y, mo, d, h, mi, sec)) * 10**9
    got = []
    for r in (first, last):
        per_ray = [np.float32(f[v][2][r]) if v in f else np.float32(np.nan)
                   for v in ("nyquist_velocity", "unambiguous_range")]
        t = reference + math.floor(fractions.Fraction(times[r]) * CF_UNIT_NS[unit] + fractions.Fraction(1, 2))
        got.append(Ray(*per_ray, t))
    return got


def read_cfradial1(path):
    return _vardle.read_cfradial1(str(path))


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
    ("cfradial1", "cfradial1/example_cfradial_ppi.nc", "units with T and Z, times out of ray order"),
    ("cfradial1", "cfradial1/example_cfradial_rhi.nc", "RHI, times decreasing"),
    ("cfradial1", "cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc",
     "fractional times, per-ray values with _FillValue"),
    ("cfradial1", "cfradial1/houkasacrcfrM1.a1.20210922.150006.nc",
     "ARM units with a blank and 0:00, a sweep from ray 2"),
    ("cfradial1", "cfradial1/MLL2217907250U.003.nc", "float times, no unambiguous_range"),
    ("cfradial1", "cfradial1/sgpxsaprcfrvptI4.a1.20200205.100827.nc",
     "360 one-ray sweeps, no coverage attributes"),
]

READ = {"nexrad_level2": read_level2, "sigmet": read_sigmet, "cfradial1": read_cfradial1}
EXPECTED = {"nexrad_level2": level2_expected, "sigmet": sigmet_expected,
            "cfradial1": cfradial1_expected}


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


def test_sixteen_bit_hydrometeor_classes():
    # The class histogram of DB_HCLASS2 (IRIS type 56, one 16-bit code per
    # bin) against the codes in the file: code 0 and the bins past a ray's
    # own bin count have no class (NaN), as has the ray never written.
    path = pathlib.Path(data_file("sigmet/SUR210819000227.RAWKPJV"))
    want, no_class = {}, 0
    rays = sigmet_file_rays(path, 56)[0]
    sweep = read_sigmet(path).get_sweep(0)
    for _, _, words in rays:
        if words is None:
            no_class += sweep.num_gates
            continue
        bins = min(words[4], sweep.num_gates)
        for code in words[6:6 + bins]:
            if code:
                want[float(code)] = want.get(float(code), 0) + 1
        no_class += sweep.num_gates - bins + words[6:6 + bins].count(0)
    moment = sweep.get_moment("DB_HCLASS2")
    assert (moment.name, moment.units, moment.standard_name) == ("DB_HCLASS2", "", None)
    classes = moment.data()
    assert classes.shape == (sweep.num_rays, sweep.num_gates) == (len(rays), sweep.num_gates)
    values, counts = np.unique(classes[~np.isnan(classes)], return_counts=True)
    assert dict(zip(values.tolist(), counts.tolist())) == want
    assert np.isnan(classes).sum() == no_class
    assert len(want) > 3  # the sweep holds several classes, not a constant
