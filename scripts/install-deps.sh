#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet:
# Debian packages (compilers' libraries, libbz2, libnetcdf, {fmt}, GoogleTest,
# ncgen for test fixtures, clang for the fuzz targets) and a Python virtual
# environment in .venv with numpy, pytest, the build backend, mypy and
# pyright for the type stub's checks, and Dask's distributed for the tests
# that read across a cluster (a test requirement only: the module needs
# numpy alone).
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(g++ cmake ninja-build pkg-config libbz2-dev libnetcdf-dev netcdf-bin libfmt-dev libgtest-dev
      clang libclang-rt-14-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# cmake and ninja may come from pip instead of Debian; only ask apt when absent.
if command -v cmake >/dev/null; then missing=("${missing[@]/cmake}"); fi
if command -v ninja >/dev/null; then missing=("${missing[@]/ninja-build}"); fi
read -r -a missing <<< "${missing[*]}"
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The environment: .venv from python3, or VARDLE_VENV from PYTHON.
PY=${PYTHON:-python3}
venv=${VARDLE_VENV:-.venv}
if [ ! -x "$venv/bin/python" ]; then
  "$PY" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
"$venv/bin/python" -m pip install -q "numpy>=2.0" pytest "scikit-build-core>=0.10" "cmake>=3.20" ninja mypy pyright \
  "distributed==2026.*"
