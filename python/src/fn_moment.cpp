// The low-level Level II moment functions: one moment's raw words out of
// a decompressed record or a compressed sweep span into a caller-shaped
// uint8/uint16 array, and the encoding report of a record or span as a dict.
//
// Arguments are converted and validated with the interpreter lock held; the
// lock is released only around the core call (which may run on the worker
// pool and never touches Python) and taken back before the result is built.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "backends/nexrad/demux.hpp"
#include "backends/nexrad/encoding.hpp"
#include "host.hpp"
#include "platform/utf8.hpp"

namespace vardle::py {

namespace {

using nexrad::DemuxRequest;
using nexrad::MomentEncodingReport;
using nexrad::MomentKind;
using nexrad::RawWords;

// Replaces the OverflowError text that PyLong_AsSize_t sets, so out_shape=(-1, 5) and a value
// above the size_t maximum both report this same wording.
constexpr const char kOutOfRange[] = "out of range integral type conversion attempted";

// ---------------------------------------------------------------------------
// Moment names
// ---------------------------------------------------------------------------

// Leading and trailing White_Space removed, ASCII letters upper-cased.
std::string normalise_moment_name(std::string_view text) {
  std::string out(trim_white_space(text));
  // Only bytes a to z are shifted, so any UTF-8 multibyte sequence (all bytes at or above 0x80)
  // passes through unchanged; for example "  vel\n" becomes "VEL".
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// ---------------------------------------------------------------------------
// Argument conversion
// ---------------------------------------------------------------------------

// One element of out_shape as an unsigned machine word; no note added.
std::optional<std::size_t> shape_element(PyObject* obj) {
  // PyNumber_Index accepts int and objects with __index__ but raises TypeError for a float, so
  // out_shape=(360.0, 1832) is rejected.
  PyRef idx = PyRef::steal(PyNumber_Index(obj));
  if (!idx) return std::nullopt;
  const std::size_t v = PyLong_AsSize_t(idx.get());
  // The size_t maximum is a valid result too, so -1 alone is not an error; PyErr_Occurred tells
  // the two cases apart.
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
    // Only the overflow message is rewritten; any other error from the conversion is left as it
    // was raised.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    }
    return std::nullopt;
  }
  return v;
}

// The caller's out_shape, taken as given; nothing here rejects a zero in either dimension.
struct Shape {
  std::size_t rows = 0;
  std::size_t gates = 0;
};

// A tuple (or subclass) of exactly two integers.
std::optional<Shape> arg_out_shape(PyObject* obj, const char* param) {
  // Every failure path goes through this lambda so that one note_parameter call below covers them
  // all.
  auto convert = [&]() -> std::optional<Shape> {
    // PyTuple_Check also accepts tuple subclasses such as a namedtuple; a list is refused.
    if (!PyTuple_Check(obj)) {
      raise_not_instance(obj, "tuple");
      return std::nullopt;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(obj);
    if (n != 2) {
      // For example out_shape=(720,) gives "expected tuple of length 2, but got tuple of length
      // 1".
      const std::string msg = fmt::format("expected tuple of length {}, but got tuple of length {}", 2, n);
      PyErr_SetString(PyExc_ValueError, msg.c_str());
      return std::nullopt;
    }
    // PyTuple_GET_ITEM returns borrowed references, so nothing is released here.
    auto rows = shape_element(PyTuple_GET_ITEM(obj, 0));
    if (!rows) return std::nullopt;
    auto gates = shape_element(PyTuple_GET_ITEM(obj, 1));
    if (!gates) return std::nullopt;
    return Shape{*rows, *gates};
  };
  auto shape = convert();
  if (!shape) note_parameter(param);
  return shape;
}

// scale or offset: float(), narrowed to the nearest f32.
std::optional<float> arg_f32(PyObject* obj, const char* param) {
  // A failure leaves the exception already set by arg_f64, which is given the parameter name.
  auto v = arg_f64(obj, param);
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

// str() of an object as UTF-8, or nullopt with the error set.
std::optional<std::string> str_of(PyObject* obj, bool use_repr) {
  // use_repr picks repr(), so a string dtype appears quoted in the message, e.g. 'f8' rather than
  // f8.
  PyRef s = PyRef::steal(use_repr ? PyObject_Repr(obj) : PyObject_Str(obj));
  if (!s) return std::nullopt;
  Py_ssize_t len = 0;
  // The length comes back with the text, so embedded NULs survive; the buffer belongs to s, which
  // is why it is copied before s is released.
  const char* text = PyUnicode_AsUTF8AndSize(s.get(), &len);
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(len));
}

// Output width from a dtype argument: false for uint8, true for uint16, or
// nullopt with the exception raised (or set in `pending`).
std::optional<bool> resolve_dtype(PyObject* dtype_arg, std::optional<PendingError>& pending) {
  // The numpy import runs on every call; after the first one Python returns the module cached in
  // sys.modules.
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return std::nullopt;
  PyRef dtype_fn = PyRef::steal(PyObject_GetAttrString(numpy.get(), "dtype"));
  if (!dtype_fn) return std::nullopt;
  // np.dtype resolves every spelling of a dtype, so np.uint16, "u2", "=u2" and "uint16" all arrive
  // below as the same dtype object.
  PyRef resolved = PyRef::steal(PyObject_CallOneArg(dtype_fn.get(), dtype_arg));
  if (!resolved) {
    // Only TypeError and ValueError are rewrapped; any other exception, such as MemoryError,
    // propagates untouched.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
      return std::nullopt;
    // The pending exception is taken out as an object so that it can become the __cause__ of the
    // new TypeError.
    PyRef cause = PyRef::steal(compat::take_raised_exception());
    auto repr = str_of(dtype_arg, true);
    if (!repr) return std::nullopt;
    PyRef cause_type_name = PyRef::steal(compat::type_name(Py_TYPE(cause.get())));
    if (!cause_type_name) return std::nullopt;
    const char* type_name = PyUnicode_AsUTF8(cause_type_name.get());
    if (type_name == nullptr) return std::nullopt;
    auto cause_text = str_of(cause.get(), false);
    if (!cause_text) return std::nullopt;
    // The message reads as the argument's repr, then the original exception's type name and text,
    // joined by ": ".
    const std::string msg = fmt::format("{} is not a valid numpy dtype: {}: {}", *repr, type_name, *cause_text);
    // The "replace" handler turns any undecodable byte into U+FFFD instead of failing while
    // building the message.
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
    if (!text) return std::nullopt;
    PyRef exc = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
    if (!exc) return std::nullopt;
    // With the cause attached, the traceback shows numpy's own error as the direct cause of this
    // TypeError.
    PyException_SetCause(exc.get(), cause.release());  // steals the cause
    PyErr_SetObject(PyExc_TypeError, exc.get());
    return std::nullopt;
  }

  // The dtype's attributes are read as generic Python objects and converted one by one, each
  // failure returning with its exception set.
  PyRef kind_obj = PyRef::steal(PyObject_GetAttrString(resolved.get(), "kind"));
  if (!kind_obj) return std::nullopt;
  PyRef itemsize_obj = PyRef::steal(PyObject_GetAttrString(resolved.get(), "itemsize"));
  if (!itemsize_obj) return std::nullopt;
  PyRef byteorder_obj = PyRef::steal(PyObject_GetAttrString(resolved.get(), "byteorder"));
  if (!byteorder_obj) return std::nullopt;
  auto kind = str_of(kind_obj.get(), false);
  if (!kind) return std::nullopt;
  const long long itemsize = PyLong_AsLongLong(itemsize_obj.get());
  if (itemsize == -1 && PyErr_Occurred()) return std::nullopt;
  auto byteorder = str_of(byteorder_obj.get(), false);
  if (!byteorder) return std::nullopt;

  // NumPy reports "=" for native order, including an explicit "<u2" on a little-endian machine,
  // and "|" for single-byte types, so only a real non-native request such as ">u2" there reaches
  // this refusal.
  if (*byteorder != "=" && *byteorder != "|") {
    auto shown = str_of(resolved.get(), false);
    if (!shown) return std::nullopt;
    // Refusals built here go into pending instead of being raised; a nullopt with pending empty
    // means a Python exception is already set.
    pending = PendingError{
        ExcClass::TypeError,
        fmt::format("dtype {} requests non-native byte order, but these decoders return native-endian "
                    "raw words. Pass np.uint16 (or '=u2') and call .astype('>u2') / .byteswap() "
                    "yourself if you need big-endian storage — otherwise .tobytes() would be "
                    "silently byte-swapped.",
                    *shown)};
    return std::nullopt;
  }
  // Only kind "u" with 1 or 2 bytes passes: np.int16 (kind "i"), np.uint32 (itemsize 4) and
  // np.bool_ (kind "b") are all refused.
  if (*kind != "u" || (itemsize != 1 && itemsize != 2)) {
    auto shown = str_of(resolved.get(), false);
    if (!shown) return std::nullopt;
    pending = PendingError{
        ExcClass::TypeError,
        fmt::format("dtype {} is not supported — these decoders return the raw NEXRAD words, so the "
                    "output dtype must be uint8 or uint16 (got kind={}, itemsize={}). Apply "
                    "scale_factor/add_offset yourself to get floats.",
                    *shown, *kind, itemsize)};
    return std::nullopt;
  }
  // true selects 16-bit words, false 8-bit.
  return itemsize == 2;
}

// The validation that the decode functions run with the lock held, after
// the argument conversion. Returns the request, or an Outcome to return.
std::variant<DemuxRequest, Outcome> parse_moment_args(const std::string& moment_name, Shape shape,
                                                      PyObject* dtype, uint16_t fill_value,
                                                      std::optional<float> scale,
                                                      std::optional<float> offset) {
  // scale=0.5 without offset, or the reverse, fails here before the moment name or dtype is
  // examined.
  if (scale.has_value() != offset.has_value()) {
    return Outcome(PendingError{ExcClass::ValueError,
                                "scale and offset must be given together — they jointly define the "
                                "target raw grid (physical = (raw - offset) / scale)"});
  }
  // Normalising first makes " dbz " and "DBZ" look up the same moment.
  const std::string name = normalise_moment_name(moment_name);
  const std::optional<MomentKind> moment = nexrad::moment_kind_from_name(name);
  if (!moment) {
    std::string known;
    // Builds the list of known short names in table order, joined with ", ", for the error text.
    for (const nexrad::MomentInfo& m : nexrad::kMoments) known += (known.empty() ? "" : ", ") + std::string(m.short_name);
    // The normalised name is quoted in the message, not the text the caller passed.
    return Outcome(error_to_pyerr(Error::unsupported(
        fmt::format("unknown NEXRAD moment {}; expected one of {}", quote_text(name), known))));
  }
  std::optional<PendingError> pending;
  // The dtype is resolved last, so an unknown moment name is reported before a bad dtype.
  const std::optional<bool> wide = resolve_dtype(dtype, pending);
  // A refusal built by resolve_dtype becomes the Outcome; otherwise its exception is already
  // raised.
  if (!wide) return pending ? Outcome(std::move(*pending)) : Outcome::raised();

  DemuxRequest request;
  request.rows = shape.rows;
  request.gates = shape.gates;
  // offset is known to be present here because the check at the top refused a lone scale.
  if (scale) request.target = nexrad::TargetGrid{*scale, *offset};
  request.fill_value = fill_value;
  request.wide = *wide;
  request.moment = *moment;
  return request;
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

// The core's buffer becomes the array's memory; the array's base frees it.
PyRef raw_words_to_array(RawWords words, std::size_t rows, std::size_t gates) {
  // The array's width follows the words the core produced, 16-bit or 8-bit.
  if (words.wide()) return array_from_vector(words.release_u16(), rows, gates);
  return array_from_vector(words.release_u8(), rows, gates);
}

// A null value means building it failed with the exception set; PyDict_SetItemString does not
// steal, so value releases its own reference on return.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  if (!value) return false;
  return PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef moment_stats_dict(const nexrad::MomentEncodingStats& s) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return d;
  // CF attributes of the first-seen encoding: physical = raw / s - o / s.
  // A zero, subnormal, infinite or NaN scale has no usable reciprocal.
  double scale_factor = 1.0;
  // Worked example: scale 2 and offset 66 give scale_factor 0.5 and add_offset -33, i.e. physical
  // = raw * 0.5 - 33; a scale of 0 keeps scale_factor 1.0 and add_offset -offset.
  double add_offset = -static_cast<double>(s.offset);
  if (std::isnormal(s.scale)) {
    scale_factor = 1.0 / static_cast<double>(s.scale);
    add_offset = -static_cast<double>(s.offset) / static_cast<double>(s.scale);
  }
  PyObject* o = d.get();
  // The && chain stops at the first failure, so no later value object is created once an exception
  // is set.
  const bool ok = set_item(o, "word_size", PyRef::steal(PyLong_FromUnsignedLong(s.word_size))) &&
                  set_item(o, "scale", PyRef::steal(PyFloat_FromDouble(s.scale))) &&
                  set_item(o, "offset", PyRef::steal(PyFloat_FromDouble(s.offset))) &&
                  set_item(o, "gate_count", PyRef::steal(PyLong_FromUnsignedLong(s.gate_count))) &&
                  set_item(o, "max_gate_count", PyRef::steal(PyLong_FromUnsignedLong(s.max_gate_count))) &&
                  set_item(o, "first_gate_km", PyRef::steal(PyFloat_FromDouble(s.first_gate_km))) &&
                  set_item(o, "gate_interval_km", PyRef::steal(PyFloat_FromDouble(s.gate_interval_km))) &&
                  set_item(o, "radials_present", PyRef::steal(PyLong_FromSize_t(s.radials_present))) &&
                  set_item(o, "uniform", PyRef::steal(PyBool_FromLong(s.uniform))) &&
                  set_item(o, "scale_factor", PyRef::steal(PyFloat_FromDouble(scale_factor))) &&
                  set_item(o, "add_offset", PyRef::steal(PyFloat_FromDouble(add_offset)));
  // Dropping d releases the dict along with whatever items had already been inserted.
  if (!ok) return PyRef();
  return d;
}

PyRef encoding_report_to_dict(const MomentEncodingReport& report) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return d;
  PyObject* o = d.get();
  // The per-radial arrays are built with array_copy; the same short-circuit rule as in
  // moment_stats_dict applies.
  bool ok = set_item(o, "radial_count", PyRef::steal(PyLong_FromSize_t(report.radial_count))) &&
            set_item(o, "azimuth", array_copy(report.azimuth)) &&
            set_item(o, "elevation", array_copy(report.elevation)) &&
            set_item(o, "azimuth_number", array_copy(report.azimuth_number)) &&
            set_item(o, "elevation_number", array_copy(report.elevation_number)) &&
            set_item(o, "collection_time_ms", array_copy(report.collection_time_ms)) &&
            set_item(o, "modified_julian_date", array_copy(report.modified_julian_date));
  if (!ok) return PyRef();
  PyRef moments = PyRef::steal(PyDict_New());
  if (!moments) return moments;
  // Keys follow kAllMomentKinds order and only moments the report holds are added, so a record
  // without a given moment has no key for it.
  for (MomentKind kind : nexrad::kAllMomentKinds) {
    const auto& stats = report.moment(kind);
    if (!stats) continue;
    const std::string key(nexrad::moment_short_name(kind));
    if (!set_item(moments.get(), key.c_str(), moment_stats_dict(*stats))) return PyRef();
  }
  // The reference to the inner dict moves into set_item, which inserts it and then releases its
  // own.
  if (!set_item(o, "moments", std::move(moments))) return PyRef();
  return d;
}

// ---------------------------------------------------------------------------
// The decode functions
// ---------------------------------------------------------------------------

// The converted arguments shared by both decode functions.
struct DecodeArgs {
  // Empty until convert_decode_args fills it; decode_moment relies on it being set.
  std::optional<ByteInput> input;
  std::string moment;
  Shape shape;
  PyObject* dtype = nullptr;  // borrowed from the call's arguments
  // The optional ones: as given, else their defaults in the FunctionSpec.
  uint16_t fill_value{};
  std::optional<float> scale;
  std::optional<float> offset;
};

// The parameters both decode functions have, Input first, converted in
// parameter order; false with the exception raised.
template <FixedString Input, const auto& Spec>
bool convert_decode_args(const Args<Spec>& argv, DecodeArgs& out) {
  // Arguments are converted in parameter order, so the first bad one, counted from the input, is
  // the one reported.
  out.input = required_arg<Input>(argv, arg_bytes_in_place);
  if (!out.input) return false;
  auto moment = required_arg<"moment">(argv, arg_str);
  if (!moment) return false;
  out.moment = std::move(*moment);
  auto shape = required_arg<"out_shape">(argv, arg_out_shape);
  if (!shape) return false;
  out.shape = *shape;
  // dtype stays unconverted here; parse_moment_args resolves it through numpy later, still with
  // the lock held.
  out.dtype = raw_arg<"dtype">(argv);
  // The optional arguments keep their FunctionSpec defaults when absent: fill_value 0, scale and
  // offset empty.
  return optional_arg<"fill_value">(argv, arg_u16, out.fill_value) &&
         optional_arg<"scale">(argv, arg_f32, out.scale) &&
         optional_arg<"offset">(argv, arg_f32, out.offset);
}

template <typename Core>
Outcome decode_moment(const DecodeArgs& args, Core&& core) {
  // All validation, including the numpy dtype call, happens before the lock is released.
  auto parsed = parse_moment_args(args.moment, args.shape, args.dtype, args.fill_value, args.scale, args.offset);
  if (auto* early = std::get_if<Outcome>(&parsed)) return std::move(*early);
  const DemuxRequest request = std::get<DemuxRequest>(parsed);
  // The view refers to the caller's bytes held by args.input, which stays alive until this
  // function returns.
  const nexrad::ByteView view = args.input->view();
  // Only the core call runs without the lock; its Result is returned once the lock is held again.
  Result<RawWords> result = without_gil([&] { return core(view, request); });
  if (!result.ok()) return error_to_pyerr(std::move(result).error());
  // The array is shaped by the caller's out_shape as recorded in the request.
  return raw_words_to_array(std::move(result).value(), request.rows, request.gates);
}

// The moment names are those of the moment table, in its order.
constexpr void write_record_moment_doc(TextWriter& w) {
  w.put("decode_record_moment: demultiplex one moment out of a single decompressed LDM record (the\n"
        "message stream past the 4-byte control word, already bzip2-decompressed) and return a\n"
        "(rays, gates) array of the raw NEXRAD words. The caller applies scale_factor and\n"
        "add_offset, both found in the dictionary of record_moment_encoding.\n\n"
        "moment is a NEXRAD short name (");
  // The separator is empty for the first name, so the list renders as "A", "B", ... with no
  // leading comma.
  std::string_view separator;
  for (const nexrad::MomentInfo& m : nexrad::kMoments) {
    w.put(separator);
    w.put("\"");
    w.put(m.short_name);
    w.put("\"");
    separator = ", ";
  }
  w.put(") or the ODIM\n"
        "name that the volume readers emit (\"DBZH\", \"VRADH\", ...). There is one row per Message 31\n"
        "radial in record order; rows past the radial count and rows where the moment is absent are\n"
        "fill_value; a short moment is right-padded with raw 0. A record with no radials at all (the\n"
        "start chunk of a chunked volume, which carries only MSG_2 and MSG_5) yields an all-fill_value\n"
        "array rather than an error.\n\n"
        "scale and offset, given together, remap onto a target raw grid when the source encoding\n"
        "differs (encodings change across RDA builds); the remap is applied only when exactly\n"
        "representable, otherwise MomentEncodingError is raised. Without them every block must\n"
        "already match the requested dtype width.");
}

constexpr FunctionSpec kDecodeNexradRecordMoment{
    "decode_nexrad_record_moment",
    params("record", "moment", "out_shape", "dtype", Param{"fill_value", 0}, Param{"scale", std::nullopt},
           Param{"offset", std::nullopt}),
    kText<&write_record_moment_doc>.data()};

VARDLE_MODULE_FUNCTION(decode_nexrad_record_moment) {
  return guarded([&]() -> Outcome {
    Args<kDecodeNexradRecordMoment> argv;
    if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
    DecodeArgs converted;
    if (!convert_decode_args<"record">(argv, converted)) return Outcome::raised();
    // This lambda and the sweep variant's lambda are the only difference between the two decode
    // entries.
    return decode_moment(converted, [](nexrad::ByteView record, const DemuxRequest& request) {
      return nexrad::decode_record_moment(record, request);
    });
  });
}

constexpr FunctionSpec kDecodeNexradSweepMoment{
    "decode_nexrad_sweep_moment",
    params("span", "moment", "out_shape", "dtype", Param{"fill_value", 0}, Param{"scale", std::nullopt},
           Param{"offset", std::nullopt}, Param{"sort_by_azimuth", false}),
    "decode_sweep_moment: demultiplex one moment out of a compressed sweep-sized span "
    "(control\nword and bzip2 payload repeated, as in an Archive II file; a leading 24-byte "
    "AR2V volume\nheader is skipped, so a whole-volume buffer works too). The records are "
    "decompressed and\ndemultiplexed in parallel. Same output contract, dtype rules and remap "
    "as\ndecode_record_moment.\n\n"
    "Cost note: the span is decompressed on every call, so N moments cost N decompressions; "
    "the\nrecord function and the full volume reader are the alternatives.\n\n"
    "With sort_by_azimuth=True the rows are stably sorted by azimuth before returning, "
    "trailing\nfill_value rows staying at the end; the permutation is NumPy's stable argsort "
    "of the\n\"azimuth\" array of sweep_moment_encoding(span)."};

VARDLE_MODULE_FUNCTION(decode_nexrad_sweep_moment) {
  return guarded([&]() -> Outcome {
    Args<kDecodeNexradSweepMoment> argv;
    if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
    DecodeArgs converted;
    if (!convert_decode_args<"span">(argv, converted)) return Outcome::raised();
    bool sort_by_azimuth{};
    // sort_by_azimuth is converted after the shared arguments because it is the last parameter.
    if (!optional_arg<"sort_by_azimuth">(argv, arg_bool, sort_by_azimuth)) return Outcome::raised();
    // The flag is captured by value into the lambda that decode_moment runs without the lock.
    return decode_moment(converted, [sort_by_azimuth](nexrad::ByteView span, const DemuxRequest& request) {
      return nexrad::decode_sweep_moment(span, request, sort_by_azimuth);
    });
  });
}

// ---------------------------------------------------------------------------
// The encoding functions
// ---------------------------------------------------------------------------

template <const auto& Spec, typename Core>
Outcome encoding_report(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Core&& core) {
  Args<Spec> argv;
  if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
  // Both encoding functions take a single argument, which sole() returns; the parameter name from
  // the spec is used in any conversion error.
  auto input = arg_bytes_in_place(argv.sole(), Spec.params[0].name);
  if (!input) return Outcome::raised();
  const nexrad::ByteView view = input->view();
  // The core sees only the byte view; no Python object is touched while the lock is released.
  Result<MomentEncodingReport> report = without_gil([&] { return core(view); });
  if (!report.ok()) return error_to_pyerr(std::move(report).error());
  // The dictionary is built after the lock is taken back.
  return encoding_report_to_dict(report.value());
}

constexpr FunctionSpec kNexradRecordMomentEncoding{
    "nexrad_record_moment_encoding",
    params("record"),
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
    "attributes of the first-seen encoding."};

VARDLE_MODULE_FUNCTION(nexrad_record_moment_encoding) {
  return guarded([&]() -> Outcome {
    return encoding_report<kNexradRecordMomentEncoding>(
        args, nargs, kwnames, [](nexrad::ByteView record) { return nexrad::record_moment_encoding(record); });
  });
}

constexpr FunctionSpec kNexradSweepMomentEncoding{
    "nexrad_sweep_moment_encoding",
    params("span"),
    "sweep_moment_encoding: the compressed-span counterpart of record_moment_encoding, with "
    "the\nsame input framing as decode_sweep_moment and the same dictionary. The per-radial "
    "arrays\nare concatenated across records in record order, and each moment's "
    "radials_present,\nmax_gate_count and uniform are folded over the whole span."};

VARDLE_MODULE_FUNCTION(nexrad_sweep_moment_encoding) {
  return guarded([&]() -> Outcome {
    return encoding_report<kNexradSweepMomentEncoding>(
        args, nargs, kwnames, [](nexrad::ByteView span) { return nexrad::sweep_moment_encoding(span); });
  });
}

// The module lists the four moment entries in this order.
PyMethodDef kMomentFunctions[] = {
    method_def<kDecodeNexradRecordMoment, fn_decode_nexrad_record_moment>(),
    method_def<kDecodeNexradSweepMoment, fn_decode_nexrad_sweep_moment>(),
    method_def<kNexradRecordMomentEncoding, fn_nexrad_record_moment_encoding>(),
    method_def<kNexradSweepMomentEncoding, fn_nexrad_sweep_moment_encoding>(),
};

}  // namespace

// The array has static storage, so the span stays valid for the life of the program.
std::span<PyMethodDef> moment_functions() { return kMomentFunctions; }

}  // namespace vardle::py
