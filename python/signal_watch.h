#pragma once
// The stop check the bindings hand to long calls, so that Ctrl-C stops
// them as it stops Python code.
#include <pybind11/pybind11.h>

#include <chrono>

namespace quillmar_python {

// Asked by the solver between its passes of sweeps: takes the GIL at most
// every kSignalCheckInterval to run Python's signal handlers, and stops the
// call once one of them raised (KeyboardInterrupt for Ctrl-C). The error
// stays set on this thread until the call has returned.
inline constexpr auto kSignalCheckInterval = std::chrono::milliseconds(20);

struct SignalWatch {
  std::chrono::steady_clock::time_point lastCheck = std::chrono::steady_clock::now();
  bool raised = false;

  bool operator()() {
    if (raised) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastCheck < kSignalCheckInterval) return false;
    lastCheck = now;
    pybind11::gil_scoped_acquire held;
    raised = PyErr_CheckSignals() != 0;
    return raised;
  }
};

// Python runs signal handlers on its main thread alone; elsewhere there is
// nothing to check for. Called with the GIL held.
inline bool onMainThread() {
  return PyThread_get_thread_ident() ==
         pybind11::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

}  // namespace quillmar_python
