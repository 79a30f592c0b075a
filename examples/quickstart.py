"""A short tour: detect a file's format and read it.

Usage: python examples/quickstart.py [FILE ...]
Without arguments it reads a few of the sample files in VARDLE_TEST_DATA or
../shared/data when they are there.
"""

import os
import pathlib
import sys
from collections.abc import Callable, Iterator

import _vardle


def sample_files() -> Iterator[str]:
    root = pathlib.Path(os.environ.get("VARDLE_TEST_DATA")
                        or str(pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"))
    for rel in ("nexrad_level2/KLBB20160601_150025_V06",
                "sigmet/SUR210819000227.RAWKPJV",
                "cfradial1/example_cfradial_ppi.nc",
                "nexrad_level3/KOUN_SDUS54_N0QTLX_201305202016"):
        p = root / rel
        if p.exists():
            yield str(p)


READERS: dict[str, Callable[[str], _vardle.VolumeData]] = {
    "nexrad_level2": _vardle.read_nexrad,
    "sigmet": _vardle.read_sigmet,
    "cfradial1": _vardle.read_cfradial1,
}


def show(path: str) -> None:
    name = _vardle.auto_backend_name(path)
    print(f"{path}: {name}")
    reader = READERS.get(name)
    if reader is None:
        print("  (detected only; no Python reader for this format)")
        return
    vol = reader(path)
    md = vol.metadata
    print(f"  {md.instrument_name}  {md.time_coverage_start} .. {md.time_coverage_end}  "
          f"{vol.num_sweeps} sweeps")
    sweep = vol.get_sweep(0)
    names = sweep.moment_names()
    print(f"  sweep 0: fixed angle {sweep.fixed_angle:.2f}, {sweep.num_rays} rays x {sweep.num_gates} gates, "
          f"moments {names}")
    moment = sweep.get_moment(names[0])
    if moment is None:  # None only for a moment already taken
        return
    data = moment.data()
    print(f"  {names[0]}: array {data.shape} {data.dtype}")


def main(argv: list[str]) -> int:
    paths = argv[1:] or list(sample_files())
    if not paths:
        print("no input files: pass paths, or set VARDLE_TEST_DATA")
        return 0
    for p in paths:
        show(p)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
