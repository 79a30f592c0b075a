// SweepData (one sweep taken out of a volume; releases each moment once) and
// MomentData (one moment; releases its arrays to NumPy once, without copy).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "class_base.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "held_bytes.hpp"
#include "ndarray.hpp"
#include "payloads.hpp"
#include "pickle_state.hpp"
#include "platform/numfmt.hpp"

namespace vardle::py {

namespace {

// The first use of NumPy imports it, and an import runs Python code that lets
// other threads run. Every method and getter that makes an array therefore
// makes NumPy ready before it takes its borrow: a thread using the same
// object meanwhile would otherwise find it borrowed.

// Getter adapter for the array getters: NumPy made ready, then the shared
// borrow around `Fn(payload)`.
template <typename Payload, PyRef (*Fn)(const Payload&)>
PyObject* array_getter(PyObject* self, void* closure) {
  // A false result ends the getter with a null return, which CPython treats as a raised error, and
  // no borrow has been taken yet.
  if (!ensure_numpy()) return nullptr;
  return getter<Payload, Fn>(self, closure);
}

// -------------------------------------------------------------- MomentData

using MD = MomentPayload;

// Maps an absent optional to None and a present one to a str; used for the CF names, which a
// backend may leave unset.
PyRef optional_str(const std::optional<std::string>& s) { return s ? to_py(*s) : py_none(); }

PyRef md_name(const MD& m) { return to_py(m.name); }
PyRef md_units(const MD& m) { return to_py(m.units); }
PyRef md_standard_name(const MD& m) { return optional_str(m.standard_name); }
PyRef md_long_name(const MD& m) { return optional_str(m.long_name); }
PyRef md_shape(const MD& m) {
  // A new 2-tuple is built on each read from the stored rows and cols, not from the array, so
  // shape still answers after data() has emptied `data`; a null from Py_BuildValue passes through
  // as a null PyRef.
  return PyRef::steal(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(m.rows),
                                    static_cast<Py_ssize_t>(m.cols)));
}
PyRef md_value_min(const MD& m) {
  // All four scale getters test the same declared_scale, so value_min, value_increment, n_levels
  // and data_floor_code are either all numbers or all None for a moment.
  return m.declared_scale ? to_py_float(m.declared_scale->value_min) : py_none();
}
PyRef md_value_increment(const MD& m) {
  return m.declared_scale ? to_py_float(m.declared_scale->value_increment) : py_none();
}
PyRef md_n_levels(const MD& m) {
  return m.declared_scale ? to_py_uint(m.declared_scale->n_levels) : py_none();
}
PyRef md_data_floor_code(const MD& m) {
  return m.declared_scale ? to_py_uint(m.declared_scale->data_floor_code) : py_none();
}

std::string md_repr(const MD& m) {
  // "owned" while `data` still holds the array and "consumed" once data() has exchanged it out;
  // for example, after data() the repr reads MomentData(name='DBZH', units='dBZ', shape=(360,
  // 1000), consumed).
  return fmt::format("MomentData(name='{}', units='{}', shape=({}, {}), {})", m.name, m.units,
                     m.rows, m.cols, m.data ? "owned" : "consumed");
}

template <typename T>
PyRef hand_over(Array2D<T>&& array) {
  // Rows and cols are read into locals before release() runs. The order in which C++ evaluates
  // call arguments is unspecified, and release() moves the buffer out of `array`.
  const std::size_t rows = array.rows();
  const std::size_t cols = array.cols();
  return array_from_vector(array.release(), rows, cols);
}

// Hands a taken array to NumPy: the array itself, or, while a pickle's
// buffer views the moment's arrays, a copy, the moment keeping the array
// in `kept` for that buffer (payloads.hpp).
template <typename T>
PyRef hand_over_taken(const MD& m, Array2D<T>&& array, std::optional<Array2D<T>>& kept) {
  // No pickle buffer views this moment, so NumPy takes the array's own buffer with no copy.
  if (m.exports == 0) return hand_over(std::move(array));
  // The original moves into `kept`, where the pickle buffer still finds it. NumPy gets a copy made
  // by Array2D's copy constructor, so the buffer and the new array never share memory.
  kept = std::move(array);
  return hand_over(Array2D<T>(*kept));
}

// Method name, no parameters, docstring and binding kind; method_def in md_methods turns this into
// the CPython method entry.
constexpr FunctionSpec kData{
    "data", params(),
    "Hand the rays x gates float32 array to NumPy without copying.\n\n"
    "Single use: a second call raises RuntimeError.",
    Kind::Method};

PyObject* md_data(PyObject* self, PyObject*) {
  return guarded([&]() -> Outcome {
    // Readiness comes before ExclusiveBorrow. Otherwise a NumPy import could let another thread
    // run while this object is held, and that thread would find it borrowed.
    if (!ensure_numpy()) return Outcome::raised();
    auto* inst = as_instance<MD>(self);
    // Exclusive, because the call empties a payload slot; if the object is already borrowed, the
    // guard is false and the error is already set.
    ExclusiveBorrow borrow(inst->borrow);
    if (!borrow) return Outcome::raised();
    MD& payload = inst->payload;
    // The slot is emptied at once, before any handing over, so a second call finds nullopt and
    // raises even if this call fails later.
    std::optional<Array2D<float>> data = std::exchange(payload.data, std::nullopt);
    if (!data)
      return PendingError{ExcClass::RuntimeError, "MomentData.data() has already been consumed"};
    // The taken array goes to NumPy whole, or as a copy while exports are live;
    // payload.kept_for_exports.data is the place the original is kept in the second case.
    return hand_over_taken(payload, std::move(*data), payload.kept_for_exports.data);
  });
}

constexpr FunctionSpec kRawCodes{
    "raw_codes", params(),
    "The uint8 codes exactly as on the wire, for formats whose wire format is defined in "
    "codes\nrather than physical values (NEXRAD Level III digital radial products of packets "
    "16 and\nAF1F; packet 28 uses raw_codes_u16).\n\n"
    "None for every other backend and once taken: unlike data(), a second call returns "
    "None\nrather than raising, since None already means \"not applicable\". Single use "
    "because the\narray is moved out, not copied.",
    Kind::Method};

constexpr FunctionSpec kRawCodesU16{
    "raw_codes_u16", params(),
    "The 16-bit counterpart of raw_codes, for Level III products of packet 28 (such as "
    "\"RATE\").\n\n"
    "None for every other product, including every packet 16 and AF1F product; exactly one "
    "of\nthe two is ever filled for a moment. The same single-use, move-not-copy rule "
    "applies.",
    Kind::Method};

// One body serves raw_codes and raw_codes_u16: Field picks the payload slot and KeptField the
// matching kept slot, so the two methods differ only in element type and members.
template <typename T, std::optional<Array2D<T>> MD::*Field,
          std::optional<Array2D<T>> MD::Kept::*KeptField>
PyObject* md_take_codes(PyObject* self, PyObject*) {
  return guarded([&]() -> Outcome {
    if (!ensure_numpy()) return Outcome::raised();
    auto* inst = as_instance<MD>(self);
    ExclusiveBorrow borrow(inst->borrow);
    if (!borrow) return Outcome::raised();
    MD& payload = inst->payload;
    // As in data(), the exchange empties the slot before anything can fail, so the codes are
    // handed out at most once.
    std::optional<Array2D<T>> codes = std::exchange(payload.*Field, std::nullopt);
    // Unlike data(), an empty slot gives None and no error, whether the backend never filled it or
    // it was already taken.
    if (!codes) return py_none();
    return hand_over_taken(payload, std::move(*codes), payload.kept_for_exports.*KeptField);
  });
}

// None of these getters makes a NumPy array, so they use the plain getter and not array_getter;
// every entry is read-only (null setter), and the table ends with the all-null sentinel CPython
// requires.
PyGetSetDef md_getset[] = {
    {"name", getter<MD, md_name>, nullptr,
     "The moment's name, such as \"DBZH\" or \"VRADH\". Per format: see \"What each format "
     "gives\" in\nthe README.", nullptr},
    {"units", getter<MD, md_units>, nullptr,
     "The CF units string (such as \"dBZ\", \"meters per seconds\", \"degrees\"); may be empty. "
     "Per\nformat: see \"What each format gives\" in the README.", nullptr},
    {"standard_name", getter<MD, md_standard_name>, nullptr,
     "The CF standard name; None when the backend has no mapping.", nullptr},
    {"long_name", getter<MD, md_long_name>, nullptr,
     "The CF long name; None when the backend has no mapping.", nullptr},
    {"shape", getter<MD, md_shape>, nullptr,
     "(num_rays, num_gates); still available after data() has taken the array.", nullptr},
    {"value_min", getter<MD, md_value_min>, nullptr,
     "The physical value at data_floor_code for the source format's own declared linear "
     "scale;\nNone for moments without raw codes and for categorical products (such as a\n"
     "hydrometeor classification) whose codes index a label table.", nullptr},
    {"value_increment", getter<MD, md_value_increment>, nullptr,
     "The physical change per code above the floor; None without a declared scale.", nullptr},
    {"n_levels", getter<MD, md_n_levels>, nullptr,
     "The number of codes that carry data, from the floor code up; descriptive, not applied "
     "to\ndata. None without a declared scale.", nullptr},
    {"data_floor_code", getter<MD, md_data_floor_code>, nullptr,
     "The lowest code that carries data; codes below it are sentinels (such as \"below\n"
     "threshold\"), never value_min + (code - data_floor_code) * value_increment. Always at "
     "most\n8, even for 16-bit codes; Python callers apply the formula themselves. None "
     "without a\ndeclared scale.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both code methods are instances of md_take_codes with different member pointers; PICKLE_METHODS
// rebuilds a MomentData through new_moment_data.
PyMethodDef md_methods[] = {
    method_def<kData, md_data>(),
    method_def<kRawCodes, md_take_codes<uint8_t, &MD::raw_codes, &MD::Kept::raw_codes>>(),
    method_def<kRawCodesU16,
               md_take_codes<uint16_t, &MD::raw_codes_u16, &MD::Kept::raw_codes_u16>>(),
    PICKLE_METHODS(MD, new_moment_data),
    size_of_def<MD>(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot md_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "One moment of a sweep.\n\nThe rays x gates float32 array is moved out on "
                    "the first data() call, which transfers\nownership to NumPy with no copy; a "
                    "second call raises. raw_codes() and raw_codes_u16()\nfollow the same "
                    "move-out-on-first-access rule but return None instead of raising on a\n"
                    "second call, and also when the backend never filled them (every backend "
                    "but NEXRAD\nLevel III).")},
    {Py_tp_getset, md_getset},
    {Py_tp_methods, md_methods},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<MD, md_repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<MD>)},
    {0, nullptr},
};
// Defined ahead of the SweepData code because sd_get_moment creates MomentData instances through
// md_class.get().
ClassType md_class{"MomentData", result_spec<MD>("builtins.MomentData", md_slots)};

// --------------------------------------------------------------- SweepData

using SD = SweepPayload;

// The sweep getters read through s.sweep, the SweepData that wrap_sweep moved into the payload
// after emptying its moment map.
PyRef sd_sweep_number(const SD& s) { return to_py_uint(s.sweep.sweep_number); }
PyRef sd_is_complete(const SD& s) { return to_py_bool(s.sweep.is_complete); }
PyRef sd_fixed_angle(const SD& s) { return to_py_float(s.sweep.fixed_angle); }
PyRef sd_sweep_mode(const SD& s) { return to_py(sweep_mode_text(s.sweep.sweep_mode)); }
PyRef sd_prt_mode(const SD& s) { return to_py(prt_mode_text(s.sweep.prt_mode)); }
PyRef sd_follow_mode(const SD& s) { return to_py(follow_mode_text(s.sweep.follow_mode)); }
// Rays are counted from the time array and gates from the range array, so both counts are
// available with no moment left in the sweep.
PyRef sd_num_rays(const SD& s) { return to_py_uint(s.sweep.coordinates.time.size()); }
PyRef sd_num_gates(const SD& s) { return to_py_uint(s.sweep.coordinates.range.size()); }
// Coordinates are copied on every read, not moved, so they can be read any number of times; in
// sd_getset these go through array_getter.
PyRef sd_azimuth(const SD& s) { return array_copy(s.sweep.coordinates.azimuth); }
PyRef sd_elevation(const SD& s) { return array_copy(s.sweep.coordinates.elevation); }
PyRef sd_range(const SD& s) { return array_copy(s.sweep.coordinates.range); }
PyRef sd_time(const SD& s) { return array_copy(s.sweep.coordinates.time); }
PyRef sd_nyquist_velocity(const SD& s) { return array_copy(s.sweep.coordinates.nyquist_velocity); }
PyRef sd_unambiguous_range(const SD& s) { return array_copy(s.sweep.coordinates.unambiguous_range); }

// The UTC ray times, or ValueError with the reason when the file's times
// cannot be placed in UTC.
PyObject* sd_time_utc(PyObject* self, void*) {
  // time_utc is a raw getter rather than an array_getter, so it checks NumPy readiness itself,
  // before the SharedBorrow, for the same reason.
  if (!ensure_numpy()) return nullptr;
  return guarded([&]() -> Outcome {
    auto* inst = as_instance<SD>(self);
    // Shared, because this only reads the coordinates.
    SharedBorrow borrow(inst->borrow);
    if (!borrow) return Outcome::raised();
    const Coordinates& c = inst->payload.sweep.coordinates;
    // A non-empty error string wins: time_utc is not returned at all, and the stored text becomes
    // the ValueError message.
    if (!c.time_utc_error.empty()) return PendingError{ExcClass::ValueError, c.time_utc_error};
    return datetime64_ns_copy(c.time_utc);
  });
}
PyRef sd_nexrad_attrs(const SD& s) {
  // A new attribute object is built from the stored struct on each read; a sweep without NEXRAD
  // attributes gives None.
  return s.sweep.nexrad_attrs ? new_nexrad_sweep_attrs(*s.sweep.nexrad_attrs) : py_none();
}
PyRef sd_sigmet_attrs(const SD& s) {
  return s.sweep.sigmet_attrs ? new_sigmet_sweep_attrs(*s.sweep.sigmet_attrs) : py_none();
}

std::string sd_repr(const SD& s) {
  // The fixed angle shows with two decimals, so 0.5 prints as 0.50; the moment count comes from
  // moment_names, which still lists taken moments.
  return fmt::format("SweepData(sweep={}, angle={}\xc2\xb0, rays={}, gates={}, moments={})",
                     s.sweep.sweep_number, fmt_fixed(s.sweep.fixed_angle, 2),
                     s.sweep.coordinates.time.size(), s.sweep.coordinates.range.size(),
                     s.moment_names.size());
}

constexpr FunctionSpec kMomentNames{
    "moment_names", params(),
    "The names of every moment of the sweep, in alphabetical order, so that the variable "
    "order\nof datasets built from them is the same in every run. Names are listed whether "
    "or not\nthe moment has been taken.",
    Kind::Method};

// A new list is built on each call. PyList_SET_ITEM steals the item's reference, hence
// item.release(). An early return drops the partly filled list, whose unset slots are still null.
PyObject* sd_moment_names(PyObject* self, PyObject*) {
  return guarded([&]() -> Outcome {
    auto* inst = as_instance<SD>(self);
    SharedBorrow borrow(inst->borrow);
    if (!borrow) return Outcome::raised();
    const auto& names = inst->payload.moment_names;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return Outcome::raised();
    for (std::size_t i = 0; i < names.size(); ++i) {
      PyRef item = to_py(names[i]);
      if (!item) return Outcome::raised();
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  });
}

// Moves a decoded MomentData record into the payload a MomentData Python object holds; the strings
// and arrays are moved, and declared_scale is copied.
MomentPayload moment_payload(MomentData&& m) {
  MomentPayload p;
  p.name = std::move(m.name);
  p.units = std::move(m.units);
  p.standard_name = std::move(m.standard_name);
  p.long_name = std::move(m.long_name);
  p.declared_scale = m.declared_scale;
  // Rows and cols are stored before `data` is moved from two lines below, so the payload keeps the
  // dimensions apart from the array that data() later takes.
  p.rows = m.data.rows();
  p.cols = m.data.cols();
  p.data = std::move(m.data);
  p.raw_codes = std::move(m.raw_codes);
  p.raw_codes_u16 = std::move(m.raw_codes_u16);
  return p;  // the record's CF packing fields are not carried over
}

constexpr FunctionSpec kGetMoment{
    "get_moment", params("name"),
    "Take the moment called `name` out of the sweep as a MomentData.\n\n"
    "Returns None when the moment never existed or has already been taken.",
    Kind::Method};

PyObject* sd_get_moment(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> Outcome {
    Args<kGetMoment> argv;
    // Arguments are parsed before the borrow is taken, so a bad call fails without holding the
    // object.
    if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
    auto* inst = as_instance<SD>(self);
    // Exclusive, because a moment slot is emptied below.
    ExclusiveBorrow borrow(inst->borrow);
    if (!borrow) return Outcome::raised();
    auto name = required_arg<"name">(argv, arg_str);
    if (!name) return Outcome::raised();
    SD& payload = inst->payload;
    auto it = payload.moments.find(*name);
    // A name the sweep never had gives None.
    if (it == payload.moments.end()) return py_none();
    // While a pickle's buffer views this sweep's arrays, the taker gets a
    // copy and the sweep keeps the moment (payloads.hpp); room is made first,
    // so that keeping it cannot fail.
    const bool exported = payload.exports > 0;
    if (exported) payload.kept_for_exports.reserve(payload.kept_for_exports.size() + 1);
    // The slot is emptied before the wrapper is made, so a moment is handed out at most once; a
    // slot that is already nullopt means the moment was taken, and the next line returns None.
    std::optional<MomentData> moment = std::exchange(it->second, std::nullopt);
    if (!moment) return py_none();
    // With no live export, the moment itself moves into the new MomentData.
    if (!exported) return make_instance(md_class.get(), moment_payload(std::move(*moment)));
    // Cannot reallocate, thanks to the reserve above. The kept moment stays with the sweep for the
    // pickle buffer, and the new MomentData gets a copy built from it.
    payload.kept_for_exports.push_back(std::move(*moment));
    return make_instance(md_class.get(), moment_payload(MomentData(payload.kept_for_exports.back())));
  });
}

// Array-valued entries use array_getter, which makes NumPy ready first; time_utc uses its own
// getter because it can raise ValueError.
PyGetSetDef sd_getset[] = {
    {"sweep_number", getter<SD, sd_sweep_number>, nullptr,
     "The sweep's number within the volume. Per format: see \"What each format gives\" in the\n"
     "README.", nullptr},
    {"is_complete", getter<SD, sd_is_complete>, nullptr,
     "False when the sweep's data is provably partial; always True for formats without partial\n"
     "sweeps. Per format: see \"What each format gives\" in the README.", nullptr},
    {"fixed_angle", getter<SD, sd_fixed_angle>, nullptr,
     "Target elevation (PPI) or azimuth (RHI) in degrees.", nullptr},
    {"sweep_mode", getter<SD, sd_sweep_mode>, nullptr,
     "The CfRadial2 / FM301 sweep_mode value; always set. Per format: see \"What each format\n"
     "gives\" in the README.", nullptr},
    {"prt_mode", getter<SD, sd_prt_mode>, nullptr,
     "The CfRadial2 / FM301 prt_mode value (\"fixed\", \"staggered\", \"dual\"); "
     "\"not_set\" when the\nsource does not give it.", nullptr},
    {"follow_mode", getter<SD, sd_follow_mode>, nullptr,
     "The CfRadial2 / FM301 follow_mode value (\"none\", \"sun\", ...); \"not_set\" when the "
     "source\ndoes not give it.", nullptr},
    {"num_rays", getter<SD, sd_num_rays>, nullptr, "Number of rays in the sweep.", nullptr},
    {"num_gates", getter<SD, sd_num_gates>, nullptr, "Number of range gates per ray.", nullptr},
    {"azimuth", array_getter<SD, sd_azimuth>, nullptr,
     "Per-ray azimuth angles in degrees (float32, length num_rays); a new array on every "
     "access.", nullptr},
    {"elevation", array_getter<SD, sd_elevation>, nullptr,
     "Per-ray elevation angles in degrees (float32; nearly constant in a PPI sweep, the swept\n"
     "axis in an RHI sweep); a new array on every access.", nullptr},
    {"range", array_getter<SD, sd_range>, nullptr,
     "Per-gate range in metres (float32, length num_gates); a new array on every access.",
     nullptr},
    {"time", array_getter<SD, sd_time>, nullptr,
     "Per-ray times in seconds (float64), from a reference that depends on the format; a new\n"
     "array on every access. Per format: see \"What each format gives\" in the README.", nullptr},
    {"time_utc", sd_time_utc, nullptr,
     "Per-ray times in UTC (datetime64[ns], length num_rays, in the order of time); NaT for a\n"
     "ray without a time; a new array on every access. Raises ValueError, saying why, when the\n"
     "file's times cannot be placed in UTC. Per format: see \"What each format gives\" in the\n"
     "README.", nullptr},
    {"nyquist_velocity", array_getter<SD, sd_nyquist_velocity>, nullptr,
     "Per-ray Nyquist velocity in m/s (float32, length num_rays, in the order of azimuth); NaN\n"
     "where the file gives none; a new array on every access. Per format: see \"What each format\n"
     "gives\" in the README.", nullptr},
    {"unambiguous_range", array_getter<SD, sd_unambiguous_range>, nullptr,
     "Per-ray unambiguous range in metres (float32, length num_rays, in the order of\n"
     "azimuth); NaN where the file gives none; a new array on every access. Per format: see\n"
     "\"What each format gives\" in the README.", nullptr},
    {"nexrad_attrs", getter<SD, sd_nexrad_attrs>, nullptr,
     "The NEXRAD attributes of the sweep's MSG_5 elevation cut (NexradSweepAttrs, a new copy "
     "on\nevery access); None for other sweeps.", nullptr},
    {"sigmet_attrs", getter<SD, sd_sigmet_attrs>, nullptr,
     "SIGMET/IRIS sweep attributes (SigmetSweepAttrs, a new copy on every access); None for "
     "other\nsweeps.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PICKLE_METHODS rebuilds a SweepData through new_sweep_data, which wraps a payload as it stands,
// without re-sorting names.
PyMethodDef sd_methods[] = {
    method_def<kMomentNames, sd_moment_names>(),
    method_def<kGetMoment, sd_get_moment>(),
    PICKLE_METHODS(SD, new_sweep_data),
    size_of_def<SD>(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot sd_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "One sweep of a volume.\n\nMoment slots are moved out on the first "
                    "get_moment(name) call. Coordinates are handed out\nas NumPy arrays made with "
                    "one memory copy, cheap enough not to be moved.")},
    {Py_tp_getset, sd_getset},
    {Py_tp_methods, sd_methods},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<SD, sd_repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<SD>)},
    {0, nullptr},
};
// sd_class is used by wrap_sweep and new_sweep_data below, outside the anonymous namespace.
ClassType sd_class{"SweepData", result_spec<SD>("builtins.SweepData", sd_slots)};

}  // namespace

// Builds a SweepData object from a decoded sweep: a sorted name list, then the moments moved into
// a map keyed by name, then the rest of the sweep moved in.
PyRef wrap_sweep(SweepData&& sweep) {
  SweepPayload payload;
  payload.moment_names.reserve(sweep.moment_map.size());
  // Names are collected in moment_map order and then sorted, so map order never reaches Python;
  // for example VRADH, DBZH, DBZ become DBZ, DBZH, VRADH.
  for (const auto& entry : sweep.moment_map) payload.moment_names.push_back(entry.first);
  // std::string compares as unsigned bytes, the shorter name first on a prefix.
  std::sort(payload.moment_names.begin(), payload.moment_names.end());
  payload.moments.reserve(sweep.moment_map.size());
  for (auto& [name, moment] : sweep.moment_map) payload.moments.emplace(name, std::move(moment));
  // Clearing the moved-from entries keeps them out of payload.sweep, which the next line fills
  // from the same record.
  sweep.moment_map.clear();
  payload.sweep = std::move(sweep);
  return make_instance(sd_class.get(), std::move(payload));
}

// Wraps a payload as it is; the pickle methods use it to rebuild an object.
PyRef new_sweep_data(SweepPayload&& payload) {
  return make_instance(sd_class.get(), std::move(payload));
}

PyRef new_moment_data(MomentPayload&& payload) {
  return make_instance(md_class.get(), std::move(payload));
}

// These give the registered type objects to the module's import code.
PyTypeObject* sweep_data_type_for_import() { return sd_class.get_for_import(); }
PyTypeObject* moment_data_type_for_import() { return md_class.get_for_import(); }

}  // namespace vardle::py
