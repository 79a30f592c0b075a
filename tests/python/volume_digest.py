"""The one digest of what _vardle hands out, for every test that compares
results: a tree of plain values over every public attribute and method of
the result classes, so that two results with equal digests are equal
in everything a user can read.

    digest(value)        the tree: dicts, lists, tuples, str, int, bool, None
    digest_hex(value)    a SHA-256 hex string of that tree (for child processes)
    hex_of(tree)         the same string for a tree already made
    digest_taken(value)  the tree of an object that may be partly taken already

`value` is anything the module returns: a VolumeData, a VolumeMetadata, a
SweepData, a MomentData, an attribute record, an array, or a dict, list or
tuple of those. In the tree

  * an object is a dict: {"class": its class name, then one entry per
    attribute or method, in the order of FIELDS}; a method's entry holds
    what the calls returned (get_sweep: the list of sweeps in order,
    get_moment: a dict from each name of moment_names() to its moment);
  * a float is its repr, which is exact, keeps -0.0 apart from 0.0 and
    makes NaN equal to NaN;
  * an array is (dtype, shape, SHA-256 of its bytes), so NaN payloads count;
  * a dict's items are in key order (attributes promise none).

Taking: the digest consumes what it digests. Of each object it reads every
attribute first, then calls the take-once methods: get_sweep for every
index, get_moment for every listed name, and data(), raw_codes() and
raw_codes_u16() of every moment. Digest a fresh result, and take nothing of
it first: a sweep or a moment's data taken before makes get_sweep or data()
raise, and a moment taken before is recorded as None, as get_moment then
returns. A test that needs a piece of the result itself reads a second copy.

Members of the records that no class shows (a volume's altitude_agl,
frequency and site_id, a moment's CF packing, the Level III sweep
attributes) are out of a Python user's reach; the C++ digest
(tests/cpp/volume_digest.hpp) covers them.

An attribute that raises where RAISING allows it (SweepData.time_utc's
ValueError for times that cannot be placed in UTC) is digested as
("raises", the exception's class name, its text).

A value of a kind the digest does not know raises TypeError, and a test
(test_volume_digest.py) checks that FIELDS names every public attribute of
each class, so that an attribute added to a class is not silently left out.
"""

import hashlib

import numpy as np

# Every public attribute and method of each result class, in digest order.
# The methods come last, in the order they are called; each is listed with
# what the digest passes to it in TAKERS.
FIELDS = {
    "VolumeData": ("metadata", "num_sweeps", "incomplete_sweeps", "get_sweep"),
    "VolumeMetadata": (
        "instrument_name", "institution", "latitude", "longitude", "altitude",
        "time_coverage_start", "time_coverage_end", "num_sweeps", "sweep_group_names",
        "sweep_fixed_angles", "incomplete_sweeps", "attributes", "volume_number",
        "platform_type", "nexrad_attrs", "sigmet_attrs",
    ),
    "SweepData": (
        "sweep_number", "fixed_angle", "sweep_mode", "prt_mode", "follow_mode", "is_complete",
        "num_rays", "num_gates", "time", "range", "azimuth", "elevation", "nyquist_velocity",
        "unambiguous_range", "time_utc", "nexrad_attrs", "sigmet_attrs", "moment_names",
        "get_moment",
    ),
    "MomentData": (
        "name", "units", "standard_name", "long_name", "shape", "value_min", "value_increment",
        "n_levels", "data_floor_code", "data", "raw_codes", "raw_codes_u16",
    ),
    "NexradVolumeAttrs": (
        "dynamic_scan_type", "vcp_pulse_width", "sweep_attrs", "sweep_time_ranges",
        "number_elevation_cuts", "doppler_velocity_resolution", "actual_elevation_cuts",
        "super_res_status", "rda_build_number", "operational_mode", "mpda_vcp", "base_tilt_vcp",
        "vcp_truncated", "vcp_sequence_active", "avset_enabled", "ebc_enabled", "num_base_tilts",
    ),
    "NexradSweepAttrs": (
        "waveform_type", "channel_config", "super_resolution", "sails_cut",
        "sails_sequence_number", "mrle_cut", "mrle_sequence_number", "mpda_cut", "base_tilt_cut",
    ),
    "SigmetVolumeAttrs": (
        "task_name", "iris_version", "prf_hz", "prf_low_hz", "nyquist_velocity_ms",
        "unambiguous_range_m", "scan_mode",
    ),
    "SigmetSweepAttrs": ("sweep_mode", "fixed_angle_deg"),
}

# Attributes that may raise instead of giving a value, with the exception
# they may raise: the digest records its class and text in their place.
RAISING = {("SweepData", "time_utc"): ValueError}

# The methods of FIELDS: for each, the calls the digest makes, given what
# it has read of the object so far (the entries before the method's).
TAKERS = {
    ("VolumeData", "get_sweep"): lambda seen: [(i,) for i in range(seen["num_sweeps"])],
    ("SweepData", "moment_names"): lambda seen: [()],
    ("SweepData", "get_moment"): lambda seen: [(name,) for name in seen["moment_names"]],
    ("MomentData", "data"): lambda seen: [()],
    ("MomentData", "raw_codes"): lambda seen: [()],
    ("MomentData", "raw_codes_u16"): lambda seen: [()],
}


def digest(value):
    """The tree of plain values of `value` (see the module's text)."""
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return float.__repr__(value)
    if isinstance(value, np.ndarray):
        # Hashed in place (a copy only for a non-contiguous view).
        cells = hashlib.sha256(np.ascontiguousarray(value)).hexdigest()
        return (value.dtype.str, value.shape, cells)
    if isinstance(value, list):
        return [digest(v) for v in value]
    if isinstance(value, tuple):
        return tuple(digest(v) for v in value)
    if isinstance(value, dict):
        return {k: digest(value[k]) for k in sorted(value)}
    name = type(value).__name__
    if name not in FIELDS:
        raise TypeError(f"the digest does not know values of type {name}")
    return _object(name, value)


def _attribute(tree, raw, name, obj, field):
    """Reads one attribute that is not taken once into `raw` and its digest
    into `tree`, or the documented exception it raises."""
    try:
        raw[field] = getattr(obj, field)
    except RAISING.get((name, field), ()) as e:
        raw[field] = None
        tree[field] = ("raises", type(e).__name__, str(e))
        return
    tree[field] = digest(raw[field])


def _object(name, obj):
    # `raw` keeps what later calls depend on (num_sweeps, the moment names)
    # as read. Each sweep and moment is digested as soon as it is taken, so
    # that it is released before the next one is.
    tree, raw = {"class": name}, {}
    for field in FIELDS[name]:
        calls = TAKERS.get((name, field))
        if calls is None:
            _attribute(tree, raw, name, obj, field)
            continue
        method = getattr(obj, field)
        if field == "get_sweep":
            tree[field] = [digest(method(*args)) for args in calls(raw)]
        elif field == "get_moment":
            tree[field] = {args[0]: digest(method(*args)) for args in calls(raw)}
        else:
            (args,) = calls(raw)
            raw[field] = method(*args)
            tree[field] = digest(raw[field])
    return tree


def digest_taken(value):
    """The tree of a result object that may be partly taken already (a
    volume with sweeps gone, a moment whose data() was called): its repr
    (where its class has one of its own), every attribute as digest() reads it, and each take-once call twice,
    with the result's digest or the RuntimeError's text, so that a piece
    taken before shows as taken, and one taken now shows as taken on the
    second call. The object's public names are found by introspection: one
    FIELDS does not list raises TypeError."""
    name = type(value).__name__
    if name not in FIELDS:
        raise TypeError(f"the digest does not know values of type {name}")
    unknown = {a for a in dir(type(value)) if not a.startswith("_")} - set(FIELDS[name])
    if unknown:
        raise TypeError(f"the digest does not know {name}.{', '.join(sorted(unknown))}")
    tree, raw = {"class": name}, {}
    if type(value).__repr__ is not object.__repr__:  # the attribute classes show an address
        tree["repr"] = repr(value)
    for field in FIELDS[name]:
        calls = TAKERS.get((name, field))
        if calls is None:
            _attribute(tree, raw, name, value, field)
            continue
        method, arguments, outcomes = getattr(value, field), calls(raw), []
        for attempt in (1, 2):
            for args in arguments:
                try:
                    result = method(*args)
                except RuntimeError as e:
                    outcomes.append(("raises", str(e)))
                    continue
                if attempt == 1 and len(arguments) == 1:
                    raw[field] = result  # moment_names(), for get_moment's calls
                outcomes.append(digest(result))
        tree[field] = outcomes
    return tree


def hex_of(tree):
    """A SHA-256 hex string of a digest tree."""
    return hashlib.sha256(repr(tree).encode()).hexdigest()


def digest_hex(value):
    """A SHA-256 hex string of digest(value)."""
    return hex_of(digest(value))
