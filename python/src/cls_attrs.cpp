// NexradVolumeAttrs, NexradSweepAttrs, SigmetVolumeAttrs, SigmetSweepAttrs:
// read-only views of deep copies of the attribute records. The NEXRAD
// classes compare by value (and are therefore unhashable); the SIGMET
// classes keep identity equality and identity hash.
#include "class_base.hpp"
#include "classes.hpp"
#include "pickle_state.hpp"

namespace vardle::py {

namespace {

// ---------------------------------------------------------------- helpers

PyRef not_implemented() { return PyRef::borrow(Py_NotImplemented); }

// == and != by value; orderings and foreign operands answer NotImplemented.
template <typename Rec>
PyObject* compare_by_value(PyObject* a, PyObject* b, int op) {
  // The left operand's borrow is taken first and raises, so an exclusively borrowed `a` gives
  // RuntimeError even for an ordering that would otherwise answer NotImplemented. Comparing an
  // object with itself is fine: two shared borrows on one flag simply count 0 to 1 to 2.
  return guarded([&]() -> Outcome {
    auto* left = as_instance<Rec>(a);
    SharedBorrow lb(left->borrow);
    if (!lb) return Outcome::raised();
    // Rich-comparison codes run from Py_LT to Py_GE; anything outside that range is refused here.
    // The four orderings pass this check but fall through to the last line.
    if (op < Py_LT || op > Py_GE) return not_implemented();
    // Accepts `b` of a's exact type or a subtype only. Comparing a NexradSweepAttrs with a
    // NexradVolumeAttrs, or with an int, answers NotImplemented, so Python falls back and `==`
    // ends as an identity test (False).
    if (!PyObject_TypeCheck(b, Py_TYPE(a))) return not_implemented();
    auto* right = as_instance<Rec>(b);
    // The right operand's borrow is refused silently: an exclusively borrowed `b` makes this call
    // answer NotImplemented instead of raising, and Python goes on to its own fallbacks.
    SharedBorrow rb = SharedBorrow::try_take(right->borrow);
    if (!rb) return not_implemented();
    // Equality is delegated to the record type's operator==. `!=` is its negation, so the record
    // needs no operator!= and the two answers can never disagree.
    if (op == Py_EQ) return to_py_bool(left->payload == right->payload);
    if (op == Py_NE) return to_py_bool(!(left->payload == right->payload));
    return not_implemented();
  });
}

// ------------------------------------------------------ NexradSweepAttrs

using NSA = NexradSweepAttrs;
// Each getter converts one field and runs under the shared borrow taken by getter<>. Strings are
// decoded as UTF-8 with "replace", so bad bytes become U+FFFD rather than raising. Unsigned fields
// widen to unsigned long long before becoming ints.
PyRef nsa_waveform_type(const NSA& r) { return to_py(r.waveform_type); }
PyRef nsa_channel_config(const NSA& r) { return to_py(r.channel_config); }
PyRef nsa_super_resolution(const NSA& r) { return to_py_uint(r.super_resolution); }
PyRef nsa_sails_cut(const NSA& r) { return to_py_bool(r.sails_cut); }
PyRef nsa_sails_sequence_number(const NSA& r) { return to_py_uint(r.sails_sequence_number); }
PyRef nsa_mrle_cut(const NSA& r) { return to_py_bool(r.mrle_cut); }
PyRef nsa_mrle_sequence_number(const NSA& r) { return to_py_uint(r.mrle_sequence_number); }
PyRef nsa_mpda_cut(const NSA& r) { return to_py_bool(r.mpda_cut); }
PyRef nsa_base_tilt_cut(const NSA& r) { return to_py_bool(r.base_tilt_cut); }

// Every setter is null, so assigning any of these attributes raises AttributeError. The all-null
// entry ends the table.
PyGetSetDef nsa_getset[] = {
    {"waveform_type", getter<NSA, nsa_waveform_type>, nullptr,
     "Waveform label of the elevation cut, such as \"contiguous_surveillance\", "
     "\"contiguous_doppler\" or \"batch\".", nullptr},
    {"channel_config", getter<NSA, nsa_channel_config>, nullptr,
     "Channel configuration label, such as \"sz2_phase_coding\".", nullptr},
    {"super_resolution", getter<NSA, nsa_super_resolution>, nullptr,
     "Super-resolution control field of the cut; 0 means standard resolution.", nullptr},
    {"sails_cut", getter<NSA, nsa_sails_cut>, nullptr,
     "True for a SAILS (supplemental adaptive intra-volume low-level scan) revisit cut.",
     nullptr},
    {"sails_sequence_number", getter<NSA, nsa_sails_sequence_number>, nullptr,
     "SAILS sequence number of the cut; 0 when it is not a SAILS cut.", nullptr},
    {"mrle_cut", getter<NSA, nsa_mrle_cut>, nullptr,
     "True for an MRLE (mid-volume rescan of low-level elevations) cut.", nullptr},
    {"mrle_sequence_number", getter<NSA, nsa_mrle_sequence_number>, nullptr,
     "MRLE sequence number of the cut; 0 when it is not an MRLE cut.", nullptr},
    {"mpda_cut", getter<NSA, nsa_mpda_cut>, nullptr,
     "True when the cut runs in MPDA (multi-PRF dealiasing) mode.", nullptr},
    {"base_tilt_cut", getter<NSA, nsa_base_tilt_cut>, nullptr, "True for a base-tilt cut.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Declared ahead to break a cycle: the methods table names make_nsa, the slots point at that
// table, nsa_class is built from the slots, and make_nsa needs nsa_class.
PyRef make_nsa(NSA&& record);

// The pickle support gets make_nsa so that a restored state becomes a new NexradSweepAttrs.
PyMethodDef nsa_methods[] = {
    PICKLE_METHODS(NSA, make_nsa),
    {nullptr, nullptr, 0, nullptr},
};

// The docstring needs const_cast because slot values are untyped void pointers. The dealloc slot
// destroys the payload and borrow flag, frees the object, then drops the type reference the
// instance held.
PyType_Slot nsa_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Per-sweep NEXRAD attributes from one MSG_5 elevation cut, with field names "
                    "equal to the\nper-sweep dataset attribute keys. Equality compares every "
                    "field, as for NexradVolumeAttrs.")},
    {Py_tp_getset, nsa_getset},
    {Py_tp_methods, nsa_methods},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_by_value<NSA>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<NSA>)},
    {0, nullptr},
};
// The spec keeps a pointer to nsa_slots, a namespace-scope array that lives as long as the class.
// The type object itself is made on the first get or get_for_import call and is then kept.
ClassType nsa_class{"NexradSweepAttrs", result_spec<NSA>("builtins.NexradSweepAttrs", nsa_slots)};
// Moves the record in. get() throws std::bad_alloc or InternalError if the type cannot be made. A
// failed allocation returns a null PyRef with the error set, and the record is released.
PyRef make_nsa(NSA&& record) {
  return make_instance(nsa_class.get(), std::move(record));
}

// ----------------------------------------------------- NexradVolumeAttrs

using NVA = NexradVolumeAttrs;
// Same pattern as the sweep getters; doppler_velocity_resolution below is the only float among
// them.
PyRef nva_dynamic_scan_type(const NVA& r) { return to_py(r.dynamic_scan_type); }
PyRef nva_mpda_vcp(const NVA& r) { return to_py_bool(r.mpda_vcp); }
PyRef nva_base_tilt_vcp(const NVA& r) { return to_py_bool(r.base_tilt_vcp); }
PyRef nva_num_base_tilts(const NVA& r) { return to_py_uint(r.num_base_tilts); }
PyRef nva_vcp_truncated(const NVA& r) { return to_py_bool(r.vcp_truncated); }
PyRef nva_vcp_sequence_active(const NVA& r) { return to_py_bool(r.vcp_sequence_active); }
PyRef nva_number_elevation_cuts(const NVA& r) { return to_py_uint(r.number_elevation_cuts); }
PyRef nva_doppler_velocity_resolution(const NVA& r) {
  return to_py_float(r.doppler_velocity_resolution);
}
PyRef nva_vcp_pulse_width(const NVA& r) { return to_py(r.vcp_pulse_width); }
PyRef nva_avset_enabled(const NVA& r) { return to_py_bool(r.avset_enabled); }
PyRef nva_ebc_enabled(const NVA& r) { return to_py_bool(r.ebc_enabled); }
PyRef nva_super_res_status(const NVA& r) { return to_py_uint(r.super_res_status); }
PyRef nva_rda_build_number(const NVA& r) { return to_py_uint(r.rda_build_number); }
PyRef nva_operational_mode(const NVA& r) { return to_py_uint(r.operational_mode); }
PyRef nva_actual_elevation_cuts(const NVA& r) { return to_py_uint(r.actual_elevation_cuts); }

// Builds a fresh list of fresh deep copies on every read. Two reads therefore give equal but
// distinct items: `v.sweep_attrs[0] == v.sweep_attrs[0]` is True while `is` is False.
PyRef nva_sweep_attrs(const NVA& r) {
  // PyList_New leaves every slot null. On failure the null PyRef goes back with the interpreter's
  // error set.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(r.sweep_attrs.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < r.sweep_attrs.size(); ++i) {
    PyRef item = new_nexrad_sweep_attrs(r.sweep_attrs[i]);
    // If a copy fails, returning drops the half-filled list; CPython's list deallocation skips the
    // slots that are still null.
    if (!item) return item;
    // PyList_SET_ITEM steals the reference, hence release(). It is only correct here because each
    // slot is still empty.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Each entry is an optional pair. A present range {12.5, 40.0} becomes the tuple (12.5, 40.0)
// through the "(dd)" format, and an absent one becomes None.
PyRef nva_sweep_time_ranges(const NVA& r) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(r.sweep_time_ranges.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < r.sweep_time_ranges.size(); ++i) {
    const auto& range = r.sweep_time_ranges[i];
    // py_none() returns a new reference to None and is never null, so the check below only catches
    // a failed Py_BuildValue.
    PyRef item = range ? PyRef::steal(Py_BuildValue("(dd)", range->first, range->second))
                       : py_none();
    if (!item) return item;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Read-only table like the sweep one. sweep_attrs and sweep_time_ranges are the only list-valued
// attributes.
PyGetSetDef nva_getset[] = {
    {"dynamic_scan_type", getter<NVA, nva_dynamic_scan_type>, nullptr,
     "Dynamic-scan label such as \"SAILS x 1\" or \"MRLE x 2\": a summary of the MSG_5 cut "
     "sequence.", nullptr},
    {"mpda_vcp", getter<NVA, nva_mpda_vcp>, nullptr,
     "True when the VCP is an MPDA (multi-PRF dealiasing) variant.", nullptr},
    {"base_tilt_vcp", getter<NVA, nva_base_tilt_vcp>, nullptr,
     "True when the VCP supports base-tilt scheduling.", nullptr},
    {"num_base_tilts", getter<NVA, nva_num_base_tilts>, nullptr,
     "Number of base tilts in the VCP.", nullptr},
    {"vcp_truncated", getter<NVA, nva_vcp_truncated>, nullptr,
     "True when the VCP ended early (AVSET truncation).", nullptr},
    {"vcp_sequence_active", getter<NVA, nva_vcp_sequence_active>, nullptr,
     "True when a VCP sequence (a rotation of several VCPs) is active.", nullptr},
    {"number_elevation_cuts", getter<NVA, nva_number_elevation_cuts>, nullptr,
     "Number of elevation cuts the VCP intends to scan.", nullptr},
    {"doppler_velocity_resolution", getter<NVA, nva_doppler_velocity_resolution>, nullptr,
     "Doppler velocity resolution in m/s (typically 0.5).", nullptr},
    {"vcp_pulse_width", getter<NVA, nva_vcp_pulse_width>, nullptr,
     "VCP pulse-width label: \"short\", \"long\", or \"\" for a pattern that gives neither (the\n"
     "pattern derived from the radials of a volume without MSG_5, such as one of MSG_1 radials).",
     nullptr},
    {"avset_enabled", getter<NVA, nva_avset_enabled>, nullptr,
     "True when AVSET (Automated Volume Scan Evaluation and Termination) is enabled, so "
     "sweeps\nmay be skipped when no echoes are detected.", nullptr},
    {"ebc_enabled", getter<NVA, nva_ebc_enabled>, nullptr,
     "True when Enhanced Beam Conditioning is enabled.", nullptr},
    {"super_res_status", getter<NVA, nva_super_res_status>, nullptr,
     "Super-resolution status flag from MSG_2.", nullptr},
    {"rda_build_number", getter<NVA, nva_rda_build_number>, nullptr,
     "RDA build number (2310 for build 23.10).", nullptr},
    {"operational_mode", getter<NVA, nva_operational_mode>, nullptr,
     "RDA operational-mode code from MSG_2.", nullptr},
    {"actual_elevation_cuts", getter<NVA, nva_actual_elevation_cuts>, nullptr,
     "Number of elevation cuts actually scanned (at most number_elevation_cuts when AVSET\n"
     "truncates the volume).", nullptr},
    {"sweep_attrs", getter<NVA, nva_sweep_attrs>, nullptr,
     "Per-sweep MSG_5 attributes (NexradSweepAttrs) in sweep order, so that SAILS, MRLE, "
     "MPDA\nand base-tilt sweeps can be classified from a metadata-only scan. A new list of "
     "new\nobjects on every read.", nullptr},
    {"sweep_time_ranges", getter<NVA, nva_sweep_time_ranges>, nullptr,
     "Per-sweep (time_start, time_end) in Unix seconds, or None for a sweep whose radials "
     "carry\nno times; as long as sweep_attrs.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Declared ahead for the same cycle as make_nsa.
PyRef make_nva(NVA&& record);

PyMethodDef nva_methods[] = {
    PICKLE_METHODS(NVA, make_nva),
    {nullptr, nullptr, 0, nullptr},
};

// Same slots as the sweep class. Equality goes through NVA's operator==, which covers whatever
// fields that operator compares.
PyType_Slot nva_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Volume-level NEXRAD attributes taken from MSG_2 (RDA status) and MSG_5 "
                    "(volume coverage\npattern), with field names equal to the attribute keys "
                    "of the Python-side datasets.\n\nEquality compares every field, so that the "
                    "attributes of, for example, a scan of a file\nand a scan of the same bytes "
                    "can be compared, as bulk-ingestion parity checks do.")},
    {Py_tp_getset, nva_getset},
    {Py_tp_methods, nva_methods},
    {Py_tp_richcompare, reinterpret_cast<void*>(compare_by_value<NVA>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<NVA>)},
    {0, nullptr},
};
// Created lazily like nsa_class; the module's execution step creates it first through
// nexrad_volume_attrs_type_for_import.
ClassType nva_class{"NexradVolumeAttrs", result_spec<NVA>("builtins.NexradVolumeAttrs", nva_slots)};
// Same contract as make_nsa.
PyRef make_nva(NVA&& record) {
  return make_instance(nva_class.get(), std::move(record));
}

// ----------------------------------------------------- SigmetVolumeAttrs

using SVA = SigmetVolumeAttrs;
// SIGMET getters: strings are decoded with replacement, and the rates, velocity and range are
// plain floats.
PyRef sva_task_name(const SVA& r) { return to_py(r.task_name); }
PyRef sva_iris_version(const SVA& r) { return to_py(r.iris_version); }
PyRef sva_prf_hz(const SVA& r) { return to_py_float(r.prf_hz); }
PyRef sva_prf_low_hz(const SVA& r) { return to_py_float(r.prf_low_hz); }
PyRef sva_nyquist_velocity_ms(const SVA& r) { return to_py_float(r.nyquist_velocity_ms); }
PyRef sva_unambiguous_range_m(const SVA& r) { return to_py_float(r.unambiguous_range_m); }
PyRef sva_scan_mode(const SVA& r) { return to_py(r.scan_mode); }

PyGetSetDef sva_getset[] = {
    {"task_name", getter<SVA, sva_task_name>, nullptr,
     "Free-text task name from the task configuration's file name (such as \"VOL_A\").",
     nullptr},
    {"iris_version", getter<SVA, sva_iris_version>, nullptr,
     "IRIS version text from the ingest configuration (such as \"10.2\").", nullptr},
    {"prf_hz", getter<SVA, sva_prf_hz>, nullptr,
     "High PRF in Hz; 0 when not set or not derivable from the task's DSP information.",
     nullptr},
    {"prf_low_hz", getter<SVA, sva_prf_low_hz>, nullptr,
     "Low PRF in Hz for dual-PRF schemes; 0 for single PRF.", nullptr},
    {"nyquist_velocity_ms", getter<SVA, sva_nyquist_velocity_ms>, nullptr,
     "Nyquist velocity in m/s, wavelength * PRF / 4; 0 when the wavelength was not found in "
     "the\ncalibration information.", nullptr},
    {"unambiguous_range_m", getter<SVA, sva_unambiguous_range_m>, nullptr,
     "Unambiguous range in metres, c / (2 * prf_hz).", nullptr},
    {"scan_mode", getter<SVA, sva_scan_mode>, nullptr, "\"PPI\", \"RHI\" or \"OTHER\".",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyRef make_sva(SVA&& record);

PyMethodDef sva_methods[] = {
    PICKLE_METHODS(SVA, make_sva),
    {nullptr, nullptr, 0, nullptr},
};

// There is no richcompare slot, so the base object's identity comparison and hash are inherited.
// Two objects made by new_sigmet_volume_attrs from one record compare unequal and hash apart.
PyType_Slot sva_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Volume-level SIGMET/IRIS attributes from the task configuration and the "
                    "ingest header,\nwith field names equal to the attribute keys of an IRIS "
                    "dataset.")},
    {Py_tp_getset, sva_getset},
    {Py_tp_methods, sva_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<SVA>)},
    {0, nullptr},
};
// Lazily created type, like the NEXRAD ones.
ClassType sva_class{"SigmetVolumeAttrs", result_spec<SVA>("builtins.SigmetVolumeAttrs", sva_slots)};
// Same contract as make_nsa.
PyRef make_sva(SVA&& record) {
  return make_instance(sva_class.get(), std::move(record));
}

// ------------------------------------------------------ SigmetSweepAttrs

using SSA = SigmetSweepAttrs;
// Two getters: a decoded label and a float angle.
PyRef ssa_sweep_mode(const SSA& r) { return to_py(r.sweep_mode); }
PyRef ssa_fixed_angle_deg(const SSA& r) { return to_py_float(r.fixed_angle_deg); }

PyGetSetDef ssa_getset[] = {
    {"sweep_mode", getter<SSA, ssa_sweep_mode>, nullptr,
     "\"azimuth_surveillance\" for PPI sweeps, \"rhi\" for RHI sweeps.", nullptr},
    {"fixed_angle_deg", getter<SSA, ssa_fixed_angle_deg>, nullptr,
     "Target elevation (PPI) or azimuth (RHI) in degrees.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyRef make_ssa(SSA&& record);

PyMethodDef ssa_methods[] = {
    PICKLE_METHODS(SSA, make_ssa),
    {nullptr, nullptr, 0, nullptr},
};

// Like SigmetVolumeAttrs, this class keeps identity equality because no richcompare slot is given.
PyType_Slot ssa_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Per-sweep SIGMET/IRIS attributes, reached through SweepData.sigmet_attrs "
                    "(None for other\nsweeps). The same facts also reach the per-sweep datasets "
                    "as zero-dimensional variables\n(sweep_mode, sweep_fixed_angle); this class "
                    "is the lower-level path to them.")},
    {Py_tp_getset, ssa_getset},
    {Py_tp_methods, ssa_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<SSA>)},
    {0, nullptr},
};
// Lazily created type, like the others in this file.
ClassType ssa_class{"SigmetSweepAttrs", result_spec<SSA>("builtins.SigmetSweepAttrs", ssa_slots)};
// Same contract as make_nsa.
PyRef make_ssa(SSA&& record) {
  return make_instance(ssa_class.get(), std::move(record));
}

}  // namespace

// The caller's record is copied into a temporary and then moved into the instance, so the caller
// keeps its record. The copy is made before make_instance allocates, so a throwing copy leaves no
// half-built Python object.
PyRef new_nexrad_volume_attrs(const NexradVolumeAttrs& attrs) {
  return make_instance(nva_class.get(), NexradVolumeAttrs(attrs));
}
// Used by nva_sweep_attrs for each list element, so every read allocates one object per sweep.
PyRef new_nexrad_sweep_attrs(const NexradSweepAttrs& attrs) {
  return make_instance(nsa_class.get(), NexradSweepAttrs(attrs));
}
// Same copy-then-move pattern as new_nexrad_volume_attrs.
PyRef new_sigmet_volume_attrs(const SigmetVolumeAttrs& attrs) {
  return make_instance(sva_class.get(), SigmetVolumeAttrs(attrs));
}
// Same copy-then-move pattern as new_nexrad_volume_attrs.
PyRef new_sigmet_sweep_attrs(const SigmetSweepAttrs& attrs) {
  return make_instance(ssa_class.get(), SigmetSweepAttrs(attrs));
}

// Each function forwards to get_for_import. The first call creates the type, and a failure returns
// null with RuntimeError raised, chained to the interpreter's cause. Later calls return the cached
// type.
PyTypeObject* nexrad_volume_attrs_type_for_import() { return nva_class.get_for_import(); }
PyTypeObject* nexrad_sweep_attrs_type_for_import() { return nsa_class.get_for_import(); }
PyTypeObject* sigmet_volume_attrs_type_for_import() { return sva_class.get_for_import(); }
PyTypeObject* sigmet_sweep_attrs_type_for_import() { return ssa_class.get_for_import(); }

}  // namespace vardle::py
