"""Module registration: __all__, function table, signatures, the exception
class and the class machinery shared by the result classes."""

import importlib
import subprocess
import sys

import pytest

import _vardle

CLASSES = [
    "VolumeData", "VolumeMetadata", "SweepData", "MomentData",
    "NexradVolumeAttrs", "NexradSweepAttrs", "SigmetVolumeAttrs", "SigmetSweepAttrs",
]

# (name, parameter list of the text signature, required parameters)
FUNCTIONS = [
    ("read_cfradial1", "(path)", ["path"]),
    ("scan_cfradial1", "(path)", ["path"]),
    ("read_nexrad", '(path, incomplete_sweep="keep")', ["path"]),
    ("scan_nexrad", "(path)", ["path"]),
    ("scan_nexrad_bytes", "(data)", ["data"]),
    ("scan_nexrad_chunks", "(chunks)", ["chunks"]),
    ("read_nexrad_chunks", '(chunks, incomplete_sweep="keep")', ["chunks"]),
    ("read_nexrad_bytes", '(data, incomplete_sweep="keep")', ["data"]),
    ("read_sigmet", "(path)", ["path"]),
    ("scan_sigmet", "(path)", ["path"]),
    ("read_sigmet_bytes", "(data)", ["data"]),
    ("auto_backend_name", "(path)", ["path"]),
    ("auto_backend_name_for_bytes", "(head)", ["head"]),
    ("decode_nexrad_record_moment",
     "(record, moment, out_shape, dtype, fill_value=0, scale=None, offset=None)",
     ["record", "moment", "out_shape", "dtype"]),
    ("decode_nexrad_sweep_moment",
     "(span, moment, out_shape, dtype, fill_value=0, scale=None, offset=None, "
     "sort_by_azimuth=False)",
     ["span", "moment", "out_shape", "dtype"]),
    ("nexrad_record_moment_encoding", "(record)", ["record"]),
    ("nexrad_sweep_moment_encoding", "(span)", ["span"]),
    ("dealias_region_based",
     "(velocity, valid_mask, nyquist, rays_wrap_around, interval_splits=3, "
     "skip_between_rays=100, skip_along_ray=100, centered=True)",
     ["velocity", "valid_mask", "nyquist", "rays_wrap_around"]),
]

FUNCTION_NAMES = [f[0] for f in FUNCTIONS]


class TestRegistration:
    def test_all_lists_classes_functions_then_exception(self):
        assert _vardle.__all__ == CLASSES + FUNCTION_NAMES + ["MomentEncodingError"]

    def test_module_doc_is_empty(self):
        assert _vardle.__doc__ == ""

    def test_every_name_in_all_is_an_attribute(self):
        for name in _vardle.__all__:
            assert getattr(_vardle, name).__name__ == name

    def test_import_does_not_import_numpy(self):
        code = "import sys, _vardle; print('numpy' in sys.modules)"
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             env=None, check=True)
        assert out.stdout.strip() == "False"

    def test_reimport_shares_classes_and_exception(self):
        cls, exc = _vardle.VolumeData, _vardle.MomentEncodingError
        saved = sys.modules.pop("_vardle")
        try:
            fresh = importlib.import_module("_vardle")
            assert fresh is not saved
            assert fresh.VolumeData is cls
            assert fresh.MomentEncodingError is exc
            assert fresh.__all__ == saved.__all__
        finally:
            sys.modules["_vardle"] = saved


class TestFunctions:
    @pytest.mark.parametrize("name,signature,required", FUNCTIONS)
    def test_text_signature_and_doc(self, name, signature, required):
        fn = getattr(_vardle, name)
        assert fn.__text_signature__ == signature
        assert fn.__doc__ and not fn.__doc__.startswith(name)
        assert "--" not in fn.__doc__.splitlines()[0]

    @pytest.mark.parametrize("name", FUNCTION_NAMES)
    def test_bound_to_the_module(self, name):
        fn = getattr(_vardle, name)
        assert fn.__self__ is _vardle
        assert fn.__module__ == "_vardle"

    @pytest.mark.parametrize("name,signature,required", FUNCTIONS)
    def test_no_arguments_names_every_missing_parameter(self, name, signature, required):
        with pytest.raises(TypeError) as info:
            getattr(_vardle, name)()
        text = str(info.value)
        assert name in text
        for p in required:
            assert f"'{p}'" in text

    @pytest.mark.parametrize("name", FUNCTION_NAMES)
    def test_unexpected_keyword(self, name):
        with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
            getattr(_vardle, name)(bogus=1)

    @pytest.mark.parametrize("name,signature,required", FUNCTIONS)
    def test_too_many_positional(self, name, signature, required):
        n = signature.count(",") + 2
        with pytest.raises(TypeError, match="positional argument"):
            getattr(_vardle, name)(*([0] * n))

    def test_argument_given_twice(self):
        with pytest.raises(TypeError, match="multiple values for argument 'path'"):
            _vardle.read_nexrad("x", path="y")

    def test_docs_name_the_core_operations(self):
        assert _vardle.decode_nexrad_record_moment.__doc__.startswith("decode_record_moment")
        assert "sweep_moment_encoding" in _vardle.nexrad_sweep_moment_encoding.__doc__


class TestMomentEncodingError:
    def test_class(self):
        exc = _vardle.MomentEncodingError
        assert issubclass(exc, ValueError)
        assert exc.__module__ == "vardle"
        assert exc.__name__ == "MomentEncodingError"

    def test_doc(self):
        doc = _vardle.MomentEncodingError.__doc__
        assert len(doc.encode()) == 409
        assert doc.splitlines()[0] == (
            "The requested output encoding cannot represent the source data exactly.")
        for word in ("decode_record_moment", "decode_sweep_moment", "word_size", "scale",
                     "offset", "out_shape", "ValueError"):
            assert word in doc

    def test_catchable_as_value_error(self):
        with pytest.raises(ValueError):
            raise _vardle.MomentEncodingError("x")


class TestClassMachinery:
    @pytest.mark.parametrize("name", CLASSES)
    def test_cannot_instantiate(self, name):
        with pytest.raises(TypeError):
            getattr(_vardle, name)()

    @pytest.mark.parametrize("name", CLASSES)
    def test_cannot_subclass(self, name):
        with pytest.raises(TypeError):
            type("Sub", (getattr(_vardle, name),), {})

    @pytest.mark.parametrize("name", CLASSES)
    def test_module_and_name(self, name):
        cls = getattr(_vardle, name)
        assert cls.__module__ == "builtins"
        assert cls.__name__ == name
        assert cls.__doc__

    @pytest.mark.parametrize("name", CLASSES)
    def test_type_attributes_are_read_only(self, name):
        with pytest.raises(TypeError):
            getattr(_vardle, name).extra = 1

    @pytest.mark.parametrize("cls,method,signature", [
        ("VolumeData", "get_sweep", "($self, index)"),
        ("SweepData", "get_moment", "($self, name)"),
        ("SweepData", "moment_names", "($self)"),
        ("MomentData", "data", "($self)"),
        ("MomentData", "raw_codes", "($self)"),
        ("MomentData", "raw_codes_u16", "($self)"),
    ])
    def test_method_signatures(self, cls, method, signature):
        m = getattr(getattr(_vardle, cls), method)
        assert m.__text_signature__ == signature
        assert m.__doc__

    def test_hash_by_class(self):
        # Value-compared NEXRAD classes are unhashable; the rest hash by identity.
        assert _vardle.NexradVolumeAttrs.__hash__ is None
        assert _vardle.NexradSweepAttrs.__hash__ is None
        assert _vardle.SigmetVolumeAttrs.__hash__ is object.__hash__
        assert _vardle.VolumeData.__hash__ is object.__hash__
