// Module definition and execution step: the eight classes, the eighteen
// functions and MomentEncodingError are added in this order, each name
// appended to __all__.
#include "classes.hpp"
#include "compat.hpp"
#include "errors.hpp"
#include "functions.hpp"
#include "pyref.hpp"

namespace vardle::py {

namespace {

template <auto Fn>
constexpr PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Fn));
}

constexpr int kFunctionFlags = METH_FASTCALL | METH_KEYWORDS;

// Each docstring starts with the text signature and "\n--\n\n", which the
// interpreter turns into __text_signature__ and strips from __doc__.
PyMethodDef kFunctions[] = {
    {"read_cfradial1", fastcall<fn_read_cfradial1>(), kFunctionFlags,
     "read_cfradial1(path)\n--\n\n"
     "Read a CfRadial1 (netCDF) file, the legacy netCDF-based weather-radar format, into a "
     "fully\ndecoded VolumeData.\n\n"
     "The file is read through libnetcdf, so the path must be on a local file system and "
     "there\nis no in-memory form (libnetcdf offers no in-memory open). The package's "
     "open_datatree is\nthe format-agnostic entry that detects this format from .nc and .nc4 "
     "extensions and the\nHDF5 signature. RuntimeError is raised for a missing, corrupt or "
     "invalid file."},
    {"scan_cfradial1", fastcall<fn_scan_cfradial1>(), kFunctionFlags,
     "scan_cfradial1(path)\n--\n\n"
     "Read only the metadata of a CfRadial1 file, without decoding any moment data: site\n"
     "coordinates, time coverage and sweep inventory, within milliseconds."},
    {"read_nexrad", fastcall<fn_read_nexrad>(), kFunctionFlags,
     "read_nexrad(path, incomplete_sweep=\"keep\")\n--\n\n"
     "Read a NEXRAD Level 2 (Archive II / AR2V) file, for example one named like\n"
     "KXXX########_######_V06 or ending in .ar2v, into a fully decoded VolumeData.\n\n"
     "LDM bzip2 records are decompressed in parallel. metadata.nexrad_attrs is populated from "
     "the\nMSG_2 (RDA Status) and MSG_5 (Volume Coverage Pattern) messages. incomplete_sweep "
     "says\nwhat happens to provably partial sweeps: \"keep\" them, \"drop\" them, or \"pad\" "
     "them to a\nfull rotation."},
    {"scan_nexrad", fastcall<fn_scan_nexrad>(), kFunctionFlags,
     "scan_nexrad(path)\n--\n\n"
     "Read only the metadata of a NEXRAD Level 2 file: the whole file is still walked, but "
     "the\nper-ray moment decode is skipped."},
    {"scan_nexrad_bytes", fastcall<fn_scan_nexrad_bytes>(), kFunctionFlags,
     "scan_nexrad_bytes(data)\n--\n\n"
     "The bytes-input twin of scan_nexrad: an internal building block of the package's\n"
     "vardle.scan(data) (in python/vardle/_open), kept reachable as\n"
     "vardle._vardle.scan_nexrad_bytes; pairs with read_nexrad_bytes.\n\n"
     "The caller passes already-decompressed AR2V bytes: vardle does not handle gzip, so .gz\n"
     "archives are to be decompressed first (gzip.decompress)."},
    {"scan_nexrad_chunks", fastcall<fn_scan_nexrad_chunks>(), kFunctionFlags,
     "scan_nexrad_chunks(chunks)\n--\n\n"
     "Mirror of read_nexrad_chunks without the per-ray decode, with the same chunk-order\n"
     "contract (S first, then I00..In, then E). Meant for the real-time chunk stream when "
     "only\nVCP, instrument and time-coverage metadata are needed."},
    {"read_nexrad_chunks", fastcall<fn_read_nexrad_chunks>(), kFunctionFlags,
     "read_nexrad_chunks(chunks, incomplete_sweep=\"keep\")\n--\n\n"
     "Read a volume from a sequence of real-time chunk buffers in scan order (S first, then\n"
     "I00..In, then E). Their concatenation is a complete Archive II buffer, decoded like\n"
     "read_nexrad.\n\n"
     "Truncated volumes (no E, or only the first I chunks) decode the rays present, and\n"
     "incomplete trailing sweeps come through with fewer rays than the VCP produces. Chunks "
     "are\ntypically read from files or fetched from the real-time chunk stream by the caller."},
    {"read_nexrad_bytes", fastcall<fn_read_nexrad_bytes>(), kFunctionFlags,
     "read_nexrad_bytes(data, incomplete_sweep=\"keep\")\n--\n\n"
     "Read a NEXRAD Level 2 volume from one in-memory buffer: an internal building block of "
     "the\npackage's vardle.open_datatree(data), kept reachable as "
     "vardle._vardle.read_nexrad_bytes."},
    {"read_sigmet", fastcall<fn_read_sigmet>(), kFunctionFlags,
     "read_sigmet(path)\n--\n\n"
     "Read a SIGMET/IRIS RAW file (the native format of Vaisala SIGMET/IRIS systems) into a\n"
     "fully decoded VolumeData.\n\n"
     "Files are recognised by a leading INGEST_HEADER (id=23) or PRODUCT_HDR (id=27)\n"
     "STRUCTURE_HEADER. Sweeps are converted in parallel. The volume carries\n"
     "metadata.sigmet_attrs (PRF, Nyquist velocity, task name, IRIS firmware version, scan "
     "mode)."},
    {"scan_sigmet", fastcall<fn_scan_sigmet>(), kFunctionFlags,
     "scan_sigmet(path)\n--\n\n"
     "Read only the metadata of a SIGMET/IRIS RAW file: the INGEST_HEADER and "
     "TASK_CONFIGURATION\nblocks give site coordinates, sweep count and the SIGMET volume "
     "attributes."},
    {"read_sigmet_bytes", fastcall<fn_read_sigmet_bytes>(), kFunctionFlags,
     "read_sigmet_bytes(data)\n--\n\n"
     "The same decoder as read_sigmet on one in-memory buffer, skipping the disk read, for "
     "data\nfetched from object storage, a web server or a stream. The package dispatcher "
     "uses it\nwhen vardle.open_datatree is given bytes that carry the IRIS prefix."},
    {"auto_backend_name", fastcall<fn_auto_backend_name>(), kFunctionFlags,
     "auto_backend_name(path)\n--\n\n"
     "Name the backend (\"nexrad_level2\", \"cfradial1\", ...) that owns a file path, as\n"
     "auto_backend(path).name(). The package's _open dispatcher maps the name to a reader. "
     "No\nmatch raises RuntimeError."},
    {"auto_backend_name_for_bytes", fastcall<fn_auto_backend_name_for_bytes>(), kFunctionFlags,
     "auto_backend_name_for_bytes(head)\n--\n\n"
     "The byte-prefix twin of auto_backend_name. The signature checks need at most 8 bytes\n"
     "(HDF5 8, AR2V 4, gzip 2); a shorter prefix risks no match when a signature is cut."},
    {"decode_nexrad_record_moment", fastcall<fn_decode_nexrad_record_moment>(), kFunctionFlags,
     "decode_nexrad_record_moment(record, moment, out_shape, dtype, fill_value=0, "
     "scale=None, offset=None)\n--\n\n"
     "decode_record_moment: demultiplex one moment out of a single decompressed LDM record "
     "(the\nmessage stream past the 4-byte control word, already bzip2-decompressed) and "
     "return a\n(rays, gates) array of the raw NEXRAD words. The caller applies scale_factor "
     "and\nadd_offset, both found in the dictionary of record_moment_encoding.\n\n"
     "moment is a NEXRAD short name (\"REF\", \"VEL\", \"SW\", \"ZDR\", \"PHI\", \"RHO\", "
     "\"CFP\") or the ODIM\nname that the volume readers emit (\"DBZH\", \"VRADH\", ...). "
     "There is one row per Message 31\nradial in record order; rows past the radial count and "
     "rows where the moment is absent are\nfill_value; a short moment is right-padded with raw "
     "0. A record with no radials at all (the\nstart chunk of a chunked volume, which carries "
     "only MSG_2 and MSG_5) yields an all-fill_value\narray rather than an error.\n\n"
     "scale and offset, given together, remap onto a target raw grid when the source "
     "encoding\ndiffers (encodings change across RDA builds); the remap is applied only when "
     "exactly\nrepresentable, otherwise MomentEncodingError is raised. Without them every "
     "block must\nalready match the requested dtype width."},
    {"decode_nexrad_sweep_moment", fastcall<fn_decode_nexrad_sweep_moment>(), kFunctionFlags,
     "decode_nexrad_sweep_moment(span, moment, out_shape, dtype, fill_value=0, scale=None, "
     "offset=None, sort_by_azimuth=False)\n--\n\n"
     "decode_sweep_moment: demultiplex one moment out of a compressed sweep-sized span "
     "(control\nword and bzip2 payload repeated, as in an Archive II file; a leading 24-byte "
     "AR2V volume\nheader is skipped, so a whole-volume buffer works too). The records are "
     "decompressed and\ndemultiplexed in parallel. Same output contract, dtype rules and remap "
     "as\ndecode_record_moment.\n\n"
     "Cost note: the span is decompressed on every call, so N moments cost N decompressions; "
     "the\nrecord function and the full volume reader are the alternatives.\n\n"
     "With sort_by_azimuth=True the rows are stably sorted by azimuth before returning, "
     "trailing\nfill_value rows staying at the end; the permutation is NumPy's stable argsort "
     "of the\n\"azimuth\" array of sweep_moment_encoding(span)."},
    {"nexrad_record_moment_encoding", fastcall<fn_nexrad_record_moment_encoding>(),
     kFunctionFlags,
     "nexrad_record_moment_encoding(record)\n--\n\n"
     "record_moment_encoding: inspect a single decompressed LDM record and give the per-radial\n"
     "headers and the source encoding of every moment it carries. Call it before\n"
     "decode_record_moment to size the output and learn whether a scale/offset remap is "
     "required.\n\n"
     "Keys: radial_count, azimuth, elevation, azimuth_number, elevation_number,\n"
     "collection_time_ms, modified_julian_date (per-radial arrays) and moments (one dict per\n"
     "moment present: word_size, scale, offset, gate_count, max_gate_count, first_gate_km,\n"
     "gate_interval_km, radials_present, uniform, scale_factor, add_offset).\n\n"
     "uniform=False means that at least one radial disagreed with the first-seen (word_size,\n"
     "scale, offset), so decoding that moment requires an explicit scale/offset target.\n"
     "max_gate_count is the safe gate dimension. scale_factor and add_offset are the CF\n"
     "attributes of the first-seen encoding."},
    {"nexrad_sweep_moment_encoding", fastcall<fn_nexrad_sweep_moment_encoding>(),
     kFunctionFlags,
     "nexrad_sweep_moment_encoding(span)\n--\n\n"
     "sweep_moment_encoding: the compressed-span counterpart of record_moment_encoding, with "
     "the\nsame input framing as decode_sweep_moment and the same dictionary. The per-radial "
     "arrays\nare concatenated across records in record order, and each moment's "
     "radials_present,\nmax_gate_count and uniform are folded over the whole span."},
    {"dealias_region_based", fastcall<fn_dealias_region_based>(), kFunctionFlags,
     "dealias_region_based(velocity, valid_mask, nyquist, rays_wrap_around, "
     "interval_splits=3, skip_between_rays=100, skip_along_ray=100, centered=True)\n--\n\n"
     "Region-based Doppler velocity dealiasing, the algorithm of Py-ART with results "
     "identical to\nPy-ART's on every unmasked gate.\n\n"
     "velocity and valid_mask are two-dimensional arrays of the same shape, rays by gates.\n"
     "valid_mask True marks a valid gate to be dealiased: the opposite polarity of Py-ART's "
     "own\ngate filter, which excludes on True. The result holds per-gate fold counts (int32), "
     "not\ncorrected velocities; the corrected velocity is velocity + folds * 2 * nyquist, "
     "computed\nby the caller. A masked-out gate always reads fold 0. The four optional "
     "parameters default\nto Py-ART's own defaults (3, 100, 100, True)."},
    {nullptr, nullptr, 0, nullptr},
};

// Appends `name` to the module's __all__ (created on first use) and sets the
// attribute. Steals `obj`.
bool add_member(PyObject* module, const char* name, PyRef obj) {
  if (!obj) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  PyRef name_obj = PyRef::steal(PyUnicode_FromString(name));
  if (!name_obj) return false;
  if (PyList_Append(all.get(), name_obj.get()) < 0) {
    // The list was checked above, so only memory can run out here: that is
    // the import's MemoryError. Anything else is a broken state.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    throw InternalError("could not append __name__ to __all__");
  }
  return PyObject_SetAttr(module, name_obj.get(), obj.get()) == 0;
}

bool add_class(PyObject* module, PyTypeObject* (*get)()) {
  PyTypeObject* type = get();
  if (type == nullptr) return false;
  PyRef name = PyRef::steal(compat::type_name(type));
  if (!name) return false;
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) return false;
  return add_member(module, text, PyRef::borrow(reinterpret_cast<PyObject*>(type)));
}

int exec_module(PyObject* module) {
  PyObject* result = guarded([&]() -> Outcome {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "_vardle: execution step called on a non-module");
      return Outcome::raised();
    }
    // Made here, where a failure fails the import, so that raising an
    // internal error later never has to create anything.
    if (internal_error_type() == nullptr) return Outcome::raised();
    PyTypeObject* (*const classes[])() = {
        volume_data_type_for_import,         volume_metadata_type_for_import,
        sweep_data_type_for_import,          moment_data_type_for_import,
        nexrad_volume_attrs_type_for_import, nexrad_sweep_attrs_type_for_import,
        sigmet_volume_attrs_type_for_import, sigmet_sweep_attrs_type_for_import,
    };
    for (auto get : classes)
      if (!add_class(module, get)) return Outcome::raised();

    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return Outcome::raised();
    for (PyMethodDef* def = kFunctions; def->ml_name != nullptr; ++def) {
      PyRef fn = PyRef::steal(compat::new_module_function(def, module, module_name.get()));
      if (!fn) return Outcome::raised();
      if (!add_member(module, def->ml_name, std::move(fn))) return Outcome::raised();
    }

    PyObject* exc = moment_encoding_error_type();
    if (exc == nullptr) return Outcome::raised();
    PyRef public_module = PyRef::steal(PyUnicode_FromString("vardle"));
    if (!public_module || PyObject_SetAttrString(exc, "__module__", public_module.get()) < 0)
      return Outcome::raised();
    if (!add_member(module, "MomentEncodingError", PyRef::borrow(exc))) return Outcome::raised();
    return PyRef::borrow(Py_None);
  });
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_vardle",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vardle::py

PyMODINIT_FUNC PyInit__vardle(void) { return PyModuleDef_Init(&vardle::py::kModule); }
