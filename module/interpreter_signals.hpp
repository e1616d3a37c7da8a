// Ctrl-C for a call that has released the interpreter lock: the calling thread asks the
// interpreter about signals now and then, taking the lock back just for that.
#pragma once

namespace kestrune {

// Whether the calling thread is the interpreter's main thread, the only one on which signal
// handlers run. Needs the interpreter lock.
bool on_main_thread();

// For a main thread that has released the interpreter lock: at most every 20 ms, takes the
// lock back for PyErr_CheckSignals and returns what it returns (nonzero: a handler raised,
// and its exception stays pending in the thread's state); 0 in between.
int signals_pending_reacquiring_lock();

}  // namespace kestrune
