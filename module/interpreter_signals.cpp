#include "module/interpreter_signals.hpp"

#include <chrono>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kestrune {

// Signal handlers run on the interpreter's main thread only; a call from any other thread
// never asks, and so never competes with the main thread for the interpreter lock.
bool on_main_thread() {
    const py::module_ threading = py::module_::import("threading");
    const py::object main_ident = threading.attr("main_thread")().attr("ident");
    return main_ident.equal(threading.attr("get_ident")());
}

// Ctrl-C is thus heard within a few tens of milliseconds, and the lock is taken too rarely
// to slow the other Python threads.
int signals_pending_reacquiring_lock() {
    thread_local std::chrono::steady_clock::time_point next_check{};
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check) return 0;
    next_check = now + std::chrono::milliseconds(20);
    const PyGILState_STATE state = PyGILState_Ensure();
    const int pending = PyErr_CheckSignals();
    PyGILState_Release(state);
    return pending;
}

}  // namespace kestrune
