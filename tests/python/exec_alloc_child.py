"""Child process of test_module_alloc_failure: the module's execution step
with the interpreter's allocations failing.

Usage: exec_alloc_child.py MODULE_PATH FIRST

Loads the extension from MODULE_PATH, then runs its execution step with
every allocation of the interpreter from the FIRST-th on failing
(_testcapi.set_nomemory counts from the moment it is set), then once more
on a fresh module object with nothing failing, and prints one JSON line:
``{"outcome": "ok" or the exception's class name, "message": str(exception),
"cause": class name of __cause__ or null, "names": the second module's
__all__, "moment_error_module": its MomentEncodingError.__module__}``.
An abort of the process shows as a non-zero exit status without the line.
"""

import importlib.util
import json
import sys

import _testcapi


def new_module(spec):
    return importlib.util.module_from_spec(spec)


def main():
    path, first = sys.argv[1], int(sys.argv[2])
    spec = importlib.util.spec_from_file_location("_vardle", path)
    # The module object is made first: only the execution step runs with
    # the failing allocations.
    module = new_module(spec)
    err = None
    _testcapi.set_nomemory(first, 0)
    try:
        spec.loader.exec_module(module)
    except BaseException as e:  # the internal-error class derives from BaseException
        err = e
    finally:
        _testcapi.remove_mem_hooks()

    report = {"outcome": "ok", "message": "", "cause": None}
    if err is not None:
        report["outcome"] = type(err).__name__
        report["message"] = str(err)
        if err.__cause__ is not None:
            report["cause"] = type(err.__cause__).__name__

    # Whatever failed above left no one-time step half done.
    again = new_module(spec)
    spec.loader.exec_module(again)
    report["names"] = list(again.__all__)
    report["moment_error_module"] = again.MomentEncodingError.__module__
    print(json.dumps(report))


if __name__ == "__main__":
    main()
