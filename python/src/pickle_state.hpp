// Pickling and copying of the eight result classes.
//
// Every class has three methods, made here once for all of them:
//
//   __reduce_ex__(protocol)  (_vardle._restore, (state,)) for pickle
//   __copy__()               a new object holding a deep copy of the payload
//   __deepcopy__(memo)       the same (the objects hold no Python objects)
//
//   PyMethodDef vd_methods[] = {..., PICKLE_METHODS(VolumePayload, new_volume_data), ...};
//
// The state is a tuple (version, class name, byte order, body): kStateVersion,
// the class's __name__, "little" or "big" (the order of the array bytes),
// and the class's body, a tuple of plain values (str, int, float, bool,
// None, tuples) and of the arrays' bytes. Up to protocol 4 an array is a
// bytes object (a copy, written into the stream); from protocol 5 on it is
// a pickle.PickleBuffer over a read-only view of the object's own memory, so
// that a pickler with a buffer_callback sends it out of band without a
// copy. Such a view keeps its object alive and counts in the payload's
// `exports` (payloads.hpp) while it lives.
//
// The restorer checks every part of a state it is given and raises
// TypeError (a part of the wrong type) or ValueError (a wrong value, a size
// past the readers' limits, shapes that disagree, an unknown version or
// class) with the path of that part; it copies the arrays into memory of
// its own, whatever object holds them. What is taken (a sweep of a volume,
// a moment of a sweep, a moment's arrays) is taken in the copy too, and
// what is not can be taken once from each object. The layout of every body
// is in pickle_state.cpp, beside the one encoder and decoder of each; the
// whole mechanism: docs/DEVELOPING.md, "Pickling and copying".
#pragma once

#include "args.hpp"
#include "class_base.hpp"
#include "compat.hpp"
#include "convert.hpp"
#include "payloads.hpp"
#include "pyref.hpp"

#include <cstddef>

#include "volume.hpp"

namespace vardle::py {

inline constexpr long kStateVersion = 1;

// Who is being pickled: the protocol, the object, and its payload's export
// count (null for a payload without arrays).
struct PickleTarget {
  int protocol;
  PyObject* owner;
  std::size_t* exports;
};

// The state tuple of one payload; null with the error set.
PyRef encode_state(const VolumePayload& payload, const PickleTarget& target);
PyRef encode_state(const VolumeMetadata& payload, const PickleTarget& target);
PyRef encode_state(const SweepPayload& payload, const PickleTarget& target);
PyRef encode_state(const MomentPayload& payload, const PickleTarget& target);
PyRef encode_state(const NexradVolumeAttrs& payload, const PickleTarget& target);
PyRef encode_state(const NexradSweepAttrs& payload, const PickleTarget& target);
PyRef encode_state(const SigmetVolumeAttrs& payload, const PickleTarget& target);
PyRef encode_state(const SigmetSweepAttrs& payload, const PickleTarget& target);

// Deep copies: every array copied, what is taken left taken, no export.
VolumePayload copy_payload(const VolumePayload& payload);
SweepPayload copy_payload(const SweepPayload& payload);
MomentPayload copy_payload(const MomentPayload& payload);
template <typename Record>
Record copy_payload(const Record& record) {
  return Record(record);
}

inline std::size_t* exports_of(VolumePayload& p) noexcept { return &p.exports; }
inline std::size_t* exports_of(SweepPayload& p) noexcept { return &p.exports; }
inline std::size_t* exports_of(MomentPayload& p) noexcept { return &p.exports; }
template <typename Record>
std::size_t* exports_of(Record&) noexcept {
  return nullptr;
}

// _vardle._restore as the module in sys.modules has it (a new reference),
// so that pickle finds the very object under its name; null with the error
// set. It may run an import, so it is called before any borrow is taken.
PyRef restorer_function();

inline constexpr FunctionSpec kReduceEx{
    "__reduce_ex__", params("protocol"),
    "Pickle support: the restorer _vardle._restore and this object's state.\n\n"
    "From protocol 5 on, the arrays go as pickle.PickleBuffer objects over read-only views "
    "of\nthis object's memory, which a pickler with a buffer_callback sends out of band "
    "without\ncopying them. Unpickling untrusted data is unsafe, as for every pickle.",
    Kind::Method};
inline constexpr FunctionSpec kCopy{
    "__copy__", params(),
    "A new object holding a deep copy of this one: arrays are copied, what has been taken "
    "stays\ntaken, and what has not can be taken once from each object.",
    Kind::Method};
inline constexpr FunctionSpec kDeepCopy{
    "__deepcopy__", params("memo"),
    "The same as __copy__: the object holds no Python objects, so memo is not used.",
    Kind::Method};

template <typename Payload, PyRef (*Make)(Payload&&)>
struct PickleMethods {
  static PyObject* reduce_ex(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guarded([&]() -> Outcome {
      Args<kReduceEx> argv;
      if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
      auto protocol = required_arg<"protocol">(argv, arg_i32);
      if (!protocol) return Outcome::raised();
      PyRef restorer = restorer_function();
      if (!restorer) return Outcome::raised();
      auto* inst = as_instance<Payload>(self);
      SharedBorrow borrow(inst->borrow);
      if (!borrow) return Outcome::raised();
      PyRef state = encode_state(inst->payload,
                                 PickleTarget{*protocol, self, exports_of(inst->payload)});
      if (!state) return Outcome::raised();
      return PyRef::steal(Py_BuildValue("(O(O))", restorer.get(), state.get()));
    });
  }

  static PyObject* copy(PyObject* self, PyObject*) {
    return guarded([&]() -> Outcome { return copy_of(self); });
  }

  static PyObject* deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return guarded([&]() -> Outcome {
      Args<kDeepCopy> argv;
      if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
      return copy_of(self);
    });
  }

 private:
  static Outcome copy_of(PyObject* self) {
    auto* inst = as_instance<Payload>(self);
    SharedBorrow borrow(inst->borrow);
    if (!borrow) return Outcome::raised();
    return Make(copy_payload(inst->payload));
  }
};

// The three method-table rows of a class.
#define PICKLE_METHODS(Payload, make)                                                \
  method_def<kReduceEx, PickleMethods<Payload, make>::reduce_ex>(),                 \
      method_def<kCopy, PickleMethods<Payload, make>::copy>(),                      \
      method_def<kDeepCopy, PickleMethods<Payload, make>::deepcopy>()

}  // namespace vardle::py
