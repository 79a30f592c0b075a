// VolumeData (a decoded volume whose sweeps leave it once each) and
// VolumeMetadata (one metadata record, converted on every read).
#include <optional>
#include <vector>

#include "args.hpp"
#include "class_base.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "held_bytes.hpp"
#include "payloads.hpp"
#include "pickle_state.hpp"
#include "platform/numfmt.hpp"

namespace vardle::py {

namespace {

// ---------------------------------------------------------- VolumeMetadata

using VM = VolumeMetadata;

// Converts each element with `conv` into a new list of the same length; an empty vector gives an
// empty list.
template <typename T, typename Conv>
PyRef list_of(const std::vector<T>& values, Conv conv) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  // A failed PyList_New or a failed conversion returns a null PyRef, which drops the partly filled
  // list and leaves the Python error set.
  if (!list) return list;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyRef item = conv(values[i]);
    if (!item) return item;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Shared by VolumeMetadata.incomplete_sweeps and VolumeData.incomplete_sweeps, so both return the
// same list of indices.
PyRef incomplete_list(const std::vector<uint32_t>& v) {
  return list_of(v, [](uint32_t i) { return to_py_uint(i); });
}

PyRef vm_instrument_name(const VM& m) { return to_py(m.instrument_name); }
PyRef vm_latitude(const VM& m) { return to_py_float(m.latitude); }
PyRef vm_longitude(const VM& m) { return to_py_float(m.longitude); }
PyRef vm_altitude(const VM& m) { return to_py_float(m.altitude); }
PyRef vm_sweep_fixed_angles(const VM& m) {
  return list_of(m.sweep_fixed_angles, [](double a) { return to_py_float(a); });
}
PyRef vm_sweep_group_names(const VM& m) {
  return list_of(m.sweep_group_names, [](const std::string& s) { return to_py(s); });
}
// The sweep count comes from sweep_group_names, not sweep_fixed_angles.
PyRef vm_num_sweeps(const VM& m) { return to_py_uint(m.sweep_group_names.size()); }
PyRef vm_incomplete_sweeps(const VM& m) { return incomplete_list(m.incomplete_sweeps); }
PyRef vm_institution(const VM& m) { return to_py(m.institution); }
PyRef vm_attributes(const VM& m) {
  // A new dict is built on each read, so changes made by callers never reach the stored
  // attributes.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, value] : m.attributes) {
    PyRef k = to_py(key);
    if (!k) return k;
    PyRef v = to_py(value);
    if (!v) return v;
    // PyDict_SetItem takes its own references and steals nothing, so k and v drop theirs at the
    // end of each pass; a failed insert returns a null PyRef with the error set.
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return PyRef();
  }
  return dict;
}
PyRef vm_volume_number(const VM& m) { return to_py_uint(m.volume_number); }
// Both coverage times are formatted anew on each read.
PyRef vm_time_coverage_start(const VM& m) { return to_py(m.time_coverage_start.format()); }
PyRef vm_time_coverage_end(const VM& m) { return to_py(m.time_coverage_end.format()); }
PyRef vm_platform_type(const VM& m) { return to_py(platform_type_text(m.platform_type)); }
PyRef vm_nexrad_attrs(const VM& m) {
  return m.nexrad_attrs ? new_nexrad_volume_attrs(*m.nexrad_attrs) : py_none();
}
PyRef vm_sigmet_attrs(const VM& m) {
  return m.sigmet_attrs ? new_sigmet_volume_attrs(*m.sigmet_attrs) : py_none();
}

std::string vm_repr(const VM& m) {
  // Latitude and longitude show four decimals and altitude one, so a latitude of 51.5 prints as
  // 51.5000.
  return fmt::format("VolumeMetadata(instrument='{}', lat={}, lon={}, alt={}, sweeps={})",
                     m.instrument_name, fmt_fixed(m.latitude, 4), fmt_fixed(m.longitude, 4),
                     fmt_fixed(m.altitude, 1), m.sweep_group_names.size());
}

// Every entry converts from the stored VolumeMetadata on each read and none has a setter, so reads
// never change the record.
PyGetSetDef vm_getset[] = {
    {"instrument_name", getter<VM, vm_instrument_name>, nullptr,
     "Radar identifier from the source. Per format: see \"What each format gives\" in the README.",
     nullptr},
    {"latitude", getter<VM, vm_latitude>, nullptr,
     "Latitude in degrees north, range [-90, 90]. Per format: see \"What each format gives\" in\n"
     "the README.", nullptr},
    {"longitude", getter<VM, vm_longitude>, nullptr,
     "Longitude in degrees east, range [-180, 180]. Per format: see \"What each format gives\" in\n"
     "the README.", nullptr},
    {"altitude", getter<VM, vm_altitude>, nullptr,
     "Antenna altitude in metres above mean sea level. Per format: see \"What each format gives\"\n"
     "in the README.", nullptr},
    {"sweep_fixed_angles", getter<VM, vm_sweep_fixed_angles>, nullptr,
     "Per-sweep target angles in degrees, in the order of sweep_group_names.", nullptr},
    {"sweep_group_names", getter<VM, vm_sweep_group_names>, nullptr,
     "Per-sweep group names \"sweep_0\", \"sweep_1\", ... used by the Python-side dataset "
     "builder.", nullptr},
    {"num_sweeps", getter<VM, vm_num_sweeps>, nullptr,
     "Number of sweeps (elevation cuts) in the volume.", nullptr},
    {"incomplete_sweeps", getter<VM, vm_incomplete_sweeps>, nullptr,
     "0-based positions, in scan order, of provably partial sweeps (the N of each group "
     "name);\nempty for complete volumes and for formats without partial sweeps. Under\n"
     "incomplete_sweep=\"drop\" they name the dropped sweeps.", nullptr},
    {"institution", getter<VM, vm_institution>, nullptr,
     "The operating institution. Per format: see \"What each format gives\" in the README.",
     nullptr},
    {"attributes", getter<VM, vm_attributes>, nullptr,
     "Free-form attributes set by the backend. A fresh dict on every access, so callers may "
     "change\nit without affecting the volume; no key order is promised. Per format: see \"What "
     "each\nformat gives\" in the README.", nullptr},
    {"volume_number", getter<VM, vm_volume_number>, nullptr,
     "The source's volume sequence number, 0 when not set.", nullptr},
    {"time_coverage_start", getter<VM, vm_time_coverage_start>, nullptr,
     "Start of the volume's coverage as an ISO 8601 timestamp with a Z suffix\n"
     "(\"%Y-%m-%dT%H:%M:%SZ\"). Per format: see \"What each format gives\" in the README.",
     nullptr},
    {"time_coverage_end", getter<VM, vm_time_coverage_end>, nullptr,
     "End of the volume's coverage, in the same form as time_coverage_start.", nullptr},
    {"platform_type", getter<VM, vm_platform_type>, nullptr,
     "An FM301 platform-type word; \"fixed\" when not specified.", nullptr},
    {"nexrad_attrs", getter<VM, vm_nexrad_attrs>, nullptr,
     "NEXRAD volume attributes from MSG_2 and MSG_5 (NexradVolumeAttrs, a new copy on every\n"
     "access); None for other formats.", nullptr},
    {"sigmet_attrs", getter<VM, vm_sigmet_attrs>, nullptr,
     "SIGMET/IRIS volume attributes (SigmetVolumeAttrs, a new copy on every access); None for\n"
     "other formats.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The only methods are the pickle pair, which rebuild through wrap_volume_metadata.
PyMethodDef vm_methods[] = {
    PICKLE_METHODS(VM, wrap_volume_metadata),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot vm_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Volume-level metadata: site coordinates, time coverage, sweep inventory "
                    "and the\nbackend-specific typed attribute objects (nexrad_attrs, "
                    "sigmet_attrs).\n\nReturned by VolumeData.metadata and by the scan "
                    "functions (vardle.scan_cfradial1,\nvardle.scan_nexrad, vardle.scan_sigmet). "
                    "All angles are in degrees and altitudes in metres\n(FM301 units).")},
    {Py_tp_getset, vm_getset},
    {Py_tp_methods, vm_methods},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<VM, vm_repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<VM>)},
    {0, nullptr},
};
// Defined before the VolumeData code because vd_metadata creates VolumeMetadata instances through
// vm_class.get().
ClassType vm_class{"VolumeMetadata", result_spec<VM>("builtins.VolumeMetadata", vm_slots)};

// -------------------------------------------------------------- VolumeData

using VD = VolumePayload;

// The explicit VolumeMetadata copy leaves the volume's own metadata in place, so each read gives a
// new, independent object.
PyRef vd_metadata(const VD& v) { return make_instance(vm_class.get(), VolumeMetadata(v.metadata)); }
// Counts slots, taken or not, so the number stays the same as sweeps are consumed.
PyRef vd_num_sweeps(const VD& v) { return to_py_uint(v.sweeps.size()); }
PyRef vd_incomplete_sweeps(const VD& v) { return incomplete_list(v.metadata.incomplete_sweeps); }

std::string vd_repr(const VD& v) {
  // An empty slot counts as consumed; for example, 3 sweeps with sweep 1 taken print as sweeps=3,
  // consumed=1.
  std::size_t taken = 0;
  for (const auto& slot : v.sweeps)
    if (!slot) ++taken;
  return fmt::format("VolumeData(instrument='{}', sweeps={}, consumed={})",
                     v.metadata.instrument_name, v.sweeps.size(), taken);
}

constexpr FunctionSpec kGetSweep{
    "get_sweep", params("index"),
    "Take the sweep at `index` out of the volume as a SweepData.\n\n"
    "Each sweep can be taken only once: its arrays are moved, not copied. A second take of "
    "the\nsame index raises RuntimeError, so that the caller learns it asked twice instead "
    "of\nsilently getting a re-decoded copy.",
    Kind::Method};

PyObject* vd_get_sweep(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guarded([&]() -> Outcome {
    Args<kGetSweep> argv;
    // Arguments are parsed before the borrow is taken, so a bad call fails without holding the
    // volume.
    if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
    auto* inst = as_instance<VD>(self);
    // Exclusive, because a sweep slot is emptied below.
    ExclusiveBorrow borrow(inst->borrow);
    if (!borrow) return Outcome::raised();
    auto index = required_arg<"index">(argv, arg_usize);
    if (!index) return Outcome::raised();
    VD& payload = inst->payload;
    auto& sweeps = payload.sweeps;
    // Indices run from 0 to size minus 1; with 3 sweeps, index 3 raises RuntimeError "Invalid
    // sweep index: 3".
    if (*index >= sweeps.size())
      return PendingError{ExcClass::RuntimeError, fmt::format("Invalid sweep index: {}", *index)};
    // While a pickle's buffer views this volume's arrays, the taker gets a
    // copy and the volume keeps the sweep (payloads.hpp); room is made first,
    // so that keeping it cannot fail.
    const bool exported = payload.exports > 0;
    if (exported) payload.kept_for_exports.reserve(payload.kept_for_exports.size() + 1);
    // The slot is marked taken before anything else can fail, so a sweep is
    // never handed out twice, whatever happens below.
    std::optional<SweepData> sweep = std::exchange(sweeps[*index], std::nullopt);
    // A taken sweep raises here, unlike get_moment, which returns None for a taken moment.
    if (!sweep)
      return PendingError{ExcClass::RuntimeError,
                          fmt::format("Sweep {} has already been consumed", *index)};
    // With no live export, wrap_sweep takes the sweep itself, and its moments are moved, not
    // copied.
    if (!exported) return wrap_sweep(std::move(*sweep));
    // Cannot reallocate, thanks to the reserve above. The original sweep stays with the volume for
    // the pickle buffer, and the taker's SweepData is built from a copy.
    payload.kept_for_exports.push_back(std::move(*sweep));
    return wrap_sweep(SweepData(payload.kept_for_exports.back()));
  });
}

// Each entry reads only metadata or slot counts, so all of them still work after every sweep is
// taken.
PyGetSetDef vd_getset[] = {
    {"metadata", getter<VD, vd_metadata>, nullptr,
     "Volume-level metadata (site coordinates, time coverage, sweep inventory, "
     "backend-specific\ntyped attributes): a new VolumeMetadata holding a copy, on every "
     "access.", nullptr},
    {"num_sweeps", getter<VD, vd_num_sweeps>, nullptr,
     "Number of sweeps in the volume as decoded (not the count the source format claimed);\n"
     "still available after every sweep is consumed.", nullptr},
    {"incomplete_sweeps", getter<VD, vd_incomplete_sweeps>, nullptr,
     "Positional indices of provably partial sweeps, as VolumeMetadata.incomplete_sweeps.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PICKLE_METHODS rebuilds a VolumeData through new_volume_data with the slots as they stand, taken
// ones included.
PyMethodDef vd_methods[] = {
    method_def<kGetSweep, vd_get_sweep>(),
    PICKLE_METHODS(VD, new_volume_data),
    size_of_def<VD>(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot vd_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A decoded radar volume.\n\nSweeps are moved out on the first get_sweep(i) "
                    "call; the volume metadata stays in the object\nand remains accessible after "
                    "every sweep is consumed (num_sweeps, metadata, repr).")},
    {Py_tp_getset, vd_getset},
    {Py_tp_methods, vd_methods},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<VD, vd_repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<VD>)},
    {0, nullptr},
};
// vd_class is used by wrap_volume_data and new_volume_data below, outside the anonymous namespace.
ClassType vd_class{"VolumeData", result_spec<VD>("builtins.VolumeData", vd_slots)};

}  // namespace

// Moves the decoded metadata in and wraps each sweep in an optional slot, so get_sweep can mark a
// slot taken by emptying it.
PyRef wrap_volume_data(VolumeData&& volume) {
  VolumePayload payload;
  payload.metadata = std::move(volume.metadata);
  payload.sweeps.reserve(volume.sweeps.size());
  for (auto& sweep : volume.sweeps) payload.sweeps.emplace_back(std::move(sweep));
  // The moved-from sweeps are cleared so the caller's record keeps no hollow entries.
  volume.sweeps.clear();
  return make_instance(vd_class.get(), std::move(payload));
}

PyRef new_volume_data(VolumePayload&& payload) {
  return make_instance(vd_class.get(), std::move(payload));
}

// The scan functions and the VolumeMetadata pickle methods use this to wrap a metadata record on
// its own.
PyRef wrap_volume_metadata(VolumeMetadata&& metadata) {
  return make_instance(vm_class.get(), std::move(metadata));
}

PyTypeObject* volume_data_type_for_import() { return vd_class.get_for_import(); }
PyTypeObject* volume_metadata_type_for_import() { return vm_class.get_for_import(); }

}  // namespace vardle::py
