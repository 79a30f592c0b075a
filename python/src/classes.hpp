// The result classes as the rest of the module sees them.
//
// Handing a reader's result to Python (the result is moved, nothing copied):
//
//   Result<VolumeData> r = ...;
//   if (!r.ok()) return reader_error("Failed to read X file: {}", r.error());
//   return wrap_volume_data(std::move(r).value());        // a VolumeData object
//
//   return wrap_volume_metadata(std::move(metadata));      // a VolumeMetadata object
//
// Both return a null PyRef with the interpreter's error set if the object
// cannot be allocated (the record is then released).
//
// The module's execution step (module.cpp) adds the classes through the
// *_type_for_import functions at the end of this header.
#pragma once

#include "compat.hpp"
#include "payloads.hpp"
#include "pyref.hpp"

#include "volume.hpp"

namespace vardle::py {

PyRef wrap_volume_data(VolumeData&& volume);
PyRef wrap_volume_metadata(VolumeMetadata&& metadata);

// New objects holding deep copies of attribute records.
PyRef new_nexrad_volume_attrs(const NexradVolumeAttrs& attrs);
PyRef new_nexrad_sweep_attrs(const NexradSweepAttrs& attrs);
PyRef new_sigmet_volume_attrs(const SigmetVolumeAttrs& attrs);
PyRef new_sigmet_sweep_attrs(const SigmetSweepAttrs& attrs);

// Internal to the class files: wraps one sweep taken out of a volume.
PyRef wrap_sweep(SweepData&& sweep);

// New objects holding restored or copied payloads (pickle_state.hpp).
PyRef new_volume_data(VolumePayload&& payload);
PyRef new_sweep_data(SweepPayload&& payload);
PyRef new_moment_data(MomentPayload&& payload);

// Type objects for the module's execution step, which adds them in the
// order of its list. Null with the import's RuntimeError raised if a type
// cannot be created.
PyTypeObject* volume_data_type_for_import();
PyTypeObject* volume_metadata_type_for_import();
PyTypeObject* sweep_data_type_for_import();
PyTypeObject* moment_data_type_for_import();
PyTypeObject* nexrad_volume_attrs_type_for_import();
PyTypeObject* nexrad_sweep_attrs_type_for_import();
PyTypeObject* sigmet_volume_attrs_type_for_import();
PyTypeObject* sigmet_sweep_attrs_type_for_import();

}  // namespace vardle::py
