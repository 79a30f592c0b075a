"""dealias_region_based: arguments, memory layouts, errors and results."""

import sys

import numpy as np
import pytest

import _vardle

dealias = _vardle.dealias_region_based

M = np.nan  # a masked gate in the one-ray tables


def one_ray(values):
    vel = np.array([values], dtype=np.float32)
    mask = ~np.isnan(vel)
    return np.where(mask, vel, 0).astype(np.float32), mask


def folded_wind(rays=72, gates=60, amplitude=27.0, nyquist=10.0, seed=0):
    rng = np.random.default_rng(seed)
    az = np.linspace(0, 2 * np.pi, rays, endpoint=False)[:, None]
    rng_frac = np.arange(gates)[None, :] / gates
    true = amplitude * np.cos(az - 0.4) * (0.4 + 0.6 * rng_frac)
    vel = (np.mod(true + nyquist, 2 * nyquist) - nyquist).astype(np.float32)
    mask = rng.random((rays, gates)) > 0.2
    return true, vel, mask


class TestResults:
    @pytest.mark.parametrize(
        "values, centered, expected",
        [
            ([9, -9], True, [-1, 0]),
            ([-9, 9, -9], True, [0, -1, 0]),
            ([9, M, 9, M, -9], True, [0, 0, 0, 0, 1]),
            ([9, M, 9, M, -9, 10], True, [0, 0, 0, 0, 1, 1]),
            ([9, M, 9, M, -9, 10], False, [-1, 0, -1, 0, 0, 0]),
        ],
        ids=["equal-sizes", "tie-break", "gaps-centred", "no-interval-gate", "uncentred"],
    )
    def test_one_ray_examples(self, values, centered, expected):
        vel, mask = one_ray(values)
        out = dealias(vel, mask, 10.0, False, 3, 0, 1, centered)
        assert out.tolist() == [expected]

    def test_result_array(self):
        vel, mask = one_ray([9, -9])
        out = dealias(vel, mask, 10.0, False, skip_between_rays=0, skip_along_ray=1)
        assert out.dtype == np.int32
        assert out.shape == (1, 2)
        assert out.flags.c_contiguous and out.flags.writeable
        assert not out.flags.owndata and out.base is not None
        before = vel.copy()
        out[0, 0] = 42
        assert out[0, 0] == 42
        assert np.array_equal(vel, before)
        again = dealias(vel, mask, 10.0, False, skip_between_rays=0, skip_along_ray=1)
        assert again.tolist() == [[-1, 0]]

    def test_folded_wind_is_recovered_and_masked_gates_read_zero(self):
        true, vel, mask = folded_wind()
        out = dealias(vel, mask, 10.0, True, skip_between_rays=20, skip_along_ray=20)
        corrected = vel + out * 20.0
        assert np.allclose(corrected[mask], true[mask], atol=1e-3)
        assert (out[~mask] == 0).all()
        assert (out != 0).any()

    def test_smooth_unfolded_field_gives_zeros(self):
        true, _, mask = folded_wind(amplitude=8.0)
        out = dealias(true.astype(np.float32), mask, 10.0, True, skip_between_rays=10,
                      skip_along_ray=10)
        assert (out == 0).all()

    def test_wrap_around_joins_first_and_last_ray(self):
        vel = np.array([[9], [0], [-9]], np.float32)
        mask = np.array([[True], [False], [True]])
        assert dealias(vel, mask, 10.0, True, 3, 0, 0).tolist() == [[-1], [0], [0]]
        assert dealias(vel, mask, 10.0, False, 3, 0, 0).tolist() == [[0], [0], [0]]

    def test_empty_grid(self):
        out = dealias(np.zeros((0, 7), np.float32), np.zeros((0, 7), bool), 10.0, False)
        assert out.shape == (0, 7) and out.dtype == np.int32

    def test_defaults_and_keywords(self):
        _, vel, mask = folded_wind(rays=120, gates=120)
        explicit = dealias(vel, mask, 10.0, True, 3, 100, 100, True)
        by_keyword = dealias(velocity=vel, valid_mask=mask, nyquist=10.0, rays_wrap_around=True)
        assert np.array_equal(explicit, by_keyword)

    def test_nyquist_accepts_int_and_numpy_scalars(self):
        vel, mask = one_ray([9, -9])
        for nyq in (10, np.float64(10.0), np.float32(10.0)):
            assert dealias(vel, mask, nyq, np.bool_(False), 3, 0, 1).tolist() == [[-1, 0]]


class TestMemoryLayout:
    def reference(self):
        _, vel, mask = folded_wind(rays=40, gates=30, seed=3)
        return vel, mask, dealias(vel, mask, 10.0, True, 3, 5, 5)

    def test_fortran_order(self):
        vel, mask, expected = self.reference()
        out = dealias(np.asfortranarray(vel), np.asfortranarray(mask), 10.0, True, 3, 5, 5)
        assert np.array_equal(out, expected)

    def test_transposed_and_reversed_views(self):
        vel, mask, expected = self.reference()
        out = dealias(np.ascontiguousarray(vel.T).T, np.ascontiguousarray(mask.T).T, 10.0, True,
                      3, 5, 5)
        assert np.array_equal(out, expected)
        rev = dealias(vel[::-1, ::-1].copy()[::-1, ::-1], mask[::-1, ::-1].copy()[::-1, ::-1],
                      10.0, True, 3, 5, 5)
        assert np.array_equal(rev, expected)

    def test_strided_and_unaligned(self):
        vel, mask, expected = self.reference()
        wide = np.zeros((vel.shape[0], vel.shape[1] * 3), np.float32)
        wide[:, ::3] = vel
        wide_mask = np.zeros(wide.shape, bool)
        wide_mask[:, ::3] = mask
        assert np.array_equal(dealias(wide[:, ::3], wide_mask[:, ::3], 10.0, True, 3, 5, 5),
                              expected)
        raw = np.zeros(vel.size * 4 + 1, np.uint8)
        unaligned = raw[1:].view(np.float32).reshape(vel.shape)
        unaligned[...] = vel
        assert not unaligned.flags.aligned
        assert np.array_equal(dealias(unaligned, mask, 10.0, True, 3, 5, 5), expected)

    def test_bool_bytes_other_than_one_read_true(self):
        vel, mask, expected = self.reference()
        bytes_ = mask.view(np.uint8) * 7
        assert np.array_equal(dealias(vel, bytes_.view(bool), 10.0, True, 3, 5, 5), expected)


class TestErrors:
    @pytest.mark.parametrize(
        "velocity, mask, param, given",
        [
            (np.zeros((2, 3), np.float64), np.ones((2, 3), bool), "velocity",
             "a 2-dimensional array of dtype float64"),
            (np.zeros((2, 3, 1), np.float32), np.ones((2, 3), bool), "velocity",
             "a 3-dimensional array of dtype float32"),
            ([[1.0, 2.0]], np.ones((1, 2), bool), "velocity", "'list' object"),
            (np.zeros((2, 3), np.float32), np.ones((2, 3), np.int64), "valid_mask",
             "a 2-dimensional array of dtype int64"),
            (np.zeros((2, 3), np.float32), np.ones(6, bool), "valid_mask",
             "a 1-dimensional array of dtype bool"),
            (np.zeros((2, 3), ">f4"), np.ones((2, 3), bool), "velocity",
             "a 2-dimensional array of dtype >f4"),
        ],
        ids=["f64", "3d", "list", "int-mask", "1d-mask", "big-endian"],
    )
    def test_array_type_errors(self, velocity, mask, param, given):
        with pytest.raises(TypeError) as info:
            dealias(velocity, mask, 10.0, False)
        dtype = "float32" if param == "velocity" else "bool"
        assert str(info.value) == (
            f"{param} must be a 2-dimensional numpy array of dtype {dtype}, got {given}")
        if sys.version_info >= (3, 11):
            assert info.value.__notes__ == [f"while processing '{param}'"]

    def test_plain_integer_is_no_bool(self):
        vel, mask = one_ray([1, 2])
        with pytest.raises(TypeError, match="not an instance of 'bool'"):
            dealias(vel, mask, 10.0, 1)
        with pytest.raises(TypeError, match="not an instance of 'bool'"):
            dealias(vel, mask, 10.0, False, centered=0)

    @pytest.mark.parametrize(
        "kwargs, exc, message",
        [
            ({"skip_between_rays": 2**31}, OverflowError,
             "out of range integral type conversion attempted"),
            ({"interval_splits": -1}, OverflowError,
             "out of range integral type conversion attempted"),
            ({"interval_splits": 2**64}, OverflowError,
             "out of range integral type conversion attempted"),
            ({"skip_between_rays": -1}, ValueError,
             "skip_between_rays and skip_along_ray must be non-negative, got -1 and 100"),
            ({"interval_splits": 0}, ValueError, "interval_splits must be at least 1"),
            ({"nyquist": 1e-50}, ValueError, "nyquist must be finite and positive, got 0"),
            ({"nyquist": 1e40}, ValueError, "nyquist must be finite and positive, got inf"),
            ({"nyquist": -0.0}, ValueError, "nyquist must be finite and positive, got -0"),
            ({"nyquist": 0.1}, None, None),
        ],
        ids=["skip-overflow", "negative-splits", "splits-overflow", "negative-skip",
             "zero-splits", "nyquist-underflow", "nyquist-overflow", "nyquist-minus-zero",
             "nyquist-ok"],
    )
    def test_scalar_errors(self, kwargs, exc, message):
        vel = np.zeros((200, 200), np.float32)
        mask = np.ones((200, 200), bool)
        args = {"nyquist": 10.0, **kwargs}
        if exc is None:
            assert (dealias(vel, mask, rays_wrap_around=False, **args) == 0).all()
            return
        with pytest.raises(exc) as info:
            dealias(vel, mask, rays_wrap_around=False, **args)
        assert str(info.value) == message

    def test_shape_mismatch_names_both_shapes(self):
        with pytest.raises(ValueError) as info:
            dealias(np.zeros((3, 4), np.float32), np.ones((4, 3), bool), 10.0, False)
        assert str(info.value) == "velocity shape (3, 4) does not match mask shape (4, 3)"

    def test_nan_only_at_valid_gates_is_refused(self):
        vel = np.zeros((4, 4), np.float32)
        mask = np.ones((4, 4), bool)
        vel[1, 2] = np.nan
        mask[1, 2] = False
        assert (dealias(vel, mask, 10.0, False, 3, 2, 2) == 0).all()
        mask[1, 2] = True
        with pytest.raises(ValueError, match="NaN or infinite value at a valid"):
            dealias(vel, mask, 10.0, False, 3, 2, 2)

    def test_missing_and_surplus_arguments(self):
        vel, mask = one_ray([1, 2])
        with pytest.raises(TypeError):
            dealias(vel, mask, 10.0)
        with pytest.raises(TypeError):
            dealias(vel, mask, 10.0, False, 3, 0, 1, True, "extra")
