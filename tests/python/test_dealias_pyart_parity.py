"""Fold-for-fold agreement of dealias_region_based with Py-ART.

Runs only where arm-pyart is installed. Each case builds a one-sweep radar
holding a seeded synthetic folded wind field, dealiases it with Py-ART's
pyart.correct.dealias_region_based (called as a black box with the same
parameters and mask), derives Py-ART's fold counts from its corrected field
and asserts that they equal ours on every valid gate.
"""

import warnings

import numpy as np
import pytest

import _vardle

pyart = pytest.importorskip("pyart")


def true_wind(kind, rays, gates, rng):
    az = np.linspace(0.0, 2.0 * np.pi, rays, endpoint=False)[:, None]
    r = (np.arange(gates)[None, :] + 1.0) / gates
    if kind == "uniform":
        return 24.0 * np.cos(az - 0.6) * np.ones_like(r)
    if kind == "vortex":
        # A Rankine vortex off the radar: tangential wind peaking at the core
        # radius, seen along the beam.
        x = r * np.sin(az)
        y = r * np.cos(az)
        dx, dy = x - 0.45, y - 0.2
        d = np.hypot(dx, dy) + 1e-9
        core = 0.15
        speed = 38.0 * np.where(d < core, d / core, core / d)
        u, v = -speed * dy / d, speed * dx / d
        return u * np.sin(az) + v * np.cos(az)
    if kind == "shear":
        # Wind speed growing with range and turning with it.
        return (6.0 + 30.0 * r) * np.cos(az - 0.5 - 1.5 * r)
    raise ValueError(kind)


def make_case(kind, rays, gates, nyquist, noise, speckle, seed):
    rng = np.random.default_rng(seed)
    true = true_wind(kind, rays, gates, rng)
    vel = np.mod(true + nyquist, 2.0 * nyquist) - nyquist
    # Noise after folding: some gates leave the Nyquist interval.
    vel = (vel + noise * rng.standard_normal(vel.shape)).astype(np.float32)
    mask = rng.random(vel.shape) >= speckle
    return vel, mask


def pyart_folds(vel, mask, nyquist, wrap, splits, skip_rays, skip_gates, centered):
    rays, gates = vel.shape
    radar = pyart.testing.make_empty_ppi_radar(gates, rays, 1)
    radar.add_field("velocity", {"data": np.ma.array(vel.copy())}, replace_existing=True)
    gatefilter = pyart.filters.GateFilter(radar)
    gatefilter.exclude_gates(~mask)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = pyart.correct.dealias_region_based(
            radar,
            vel_field="velocity",
            nyquist_vel=nyquist,
            gatefilter=gatefilter,
            rays_wrap_around=wrap,
            interval_splits=splits,
            skip_between_rays=skip_rays,
            skip_along_ray=skip_gates,
            centered=centered,
        )
    corrected = np.ma.getdata(out["data"]).astype(np.float64)
    return np.rint((corrected - vel.astype(np.float64)) / (2.0 * nyquist)).astype(np.int64)


# (kind, rays, gates, nyquist, noise, speckle, wrap, splits, skip_rays, skip_gates, centered)
CASES = [
    ("uniform", 90, 80, 10.0, 0.0, 0.0, True, 3, 90, 80, True),
    ("uniform", 90, 80, 10.0, 1.5, 0.3, False, 3, 90, 80, True),
    ("uniform", 60, 100, 8.25, 0.5, 0.7, True, 3, 10, 10, True),
    ("uniform", 60, 100, 13.5, 3.0, 0.1, True, 4, 5, 20, False),
    ("vortex", 120, 90, 12.0, 0.0, 0.0, True, 3, 100, 90, True),
    ("vortex", 120, 90, 12.0, 1.0, 0.2, False, 3, 100, 90, True),
    ("vortex", 100, 70, 9.5, 2.5, 0.5, True, 5, 0, 0, True),
    ("vortex", 100, 70, 16.0, 0.8, 0.0, True, 2, 3, 7, False),
    ("vortex", 80, 60, 7.75, 4.0, 0.4, False, 6, 20, 1, True),
    ("shear", 90, 120, 11.0, 0.0, 0.0, True, 3, 90, 100, True),
    ("shear", 90, 120, 11.0, 2.0, 0.3, True, 3, 90, 100, False),
    ("shear", 70, 80, 6.5, 1.0, 0.7, False, 3, 70, 80, True),
    ("shear", 70, 80, 14.25, 5.0, 0.2, True, 1, 2, 2, True),
    ("shear", 50, 50, 10.0, 0.3, 0.0, False, 8, 50, 50, True),
]


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize(
    "case", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_folds_equal_pyart(case, seed):
    kind, rays, gates, nyquist, noise, speckle, wrap, splits, sr, sg, centered = case
    vel, mask = make_case(kind, rays, gates, nyquist, noise, speckle, seed)
    ours = _vardle.dealias_region_based(vel, mask, nyquist, wrap, splits, sr, sg, centered)
    theirs = pyart_folds(vel, mask, nyquist, wrap, splits, sr, sg, centered)
    differ = mask & (ours != theirs)
    assert not differ.any(), (
        f"{int(differ.sum())} of {int(mask.sum())} valid gates differ, first at "
        f"{tuple(np.argwhere(differ)[0])}")
    assert (ours[~mask] == 0).all()


def random_config(seed):
    rng = np.random.default_rng(1000 + seed)
    rays = int(rng.integers(1, 80))
    gates = int(rng.integers(1, 80))
    kind = ("uniform", "vortex", "shear")[seed % 3]
    # Every third Nyquist velocity is not an f32 value: the caller's f64 is
    # rounded to f32 on our side.
    nyquist = float(rng.uniform(4.0, 20.0))
    if seed % 3 != 0:
        nyquist = float(np.float32(nyquist))
    return dict(
        kind=kind, rays=rays, gates=gates, nyquist=nyquist,
        noise=float(rng.choice([0.0, 0.5, 2.0, 5.0])),
        speckle=float(rng.choice([0.0, 0.3, 0.7, 0.9])),
        wrap=bool(rng.integers(0, 2)),
        splits=int(rng.integers(1, 9)),
        skip_rays=int(rng.integers(0, rays + 1)),
        skip_gates=int(rng.integers(0, gates + 1)),
        centered=bool(rng.integers(0, 2)),
    )


@pytest.mark.parametrize("seed", range(150))
def test_random_configurations_equal_pyart(seed):
    c = random_config(seed)
    vel, mask = make_case(c["kind"], c["rays"], c["gates"], c["nyquist"], c["noise"],
                          c["speckle"], seed)
    args = (c["nyquist"], c["wrap"], c["splits"], c["skip_rays"], c["skip_gates"], c["centered"])
    ours = _vardle.dealias_region_based(vel, mask, *args)
    theirs = pyart_folds(vel, mask, *args)
    differ = mask & (ours != theirs)
    assert not differ.any(), f"{int(differ.sum())} of {int(mask.sum())} valid gates differ: {c}"
