// A stand-in driver library for discovery and result tests: it exports every entry point the device
// layer binds. The entry points not defined in fake_driver_special.cpp land here: they read no
// argument, write no out-value and return the code set with fake_driver_set_result (0 by default).
// They are weak so that the special definitions win at link time.
//
// cuda.h is not included: its prototypes would clash with these argument-less definitions, which are
// called through the real pointer types (harmless on this ABI for functions that read no arguments).
#include "devkin/sys_entry_points.hpp"
#include "fake_driver.h"

#define FAKE_GENERIC(name, type)                                       \
  extern "C" __attribute__((weak, visibility("default"))) int name() { \
    fake_driver_note_call();                                           \
    return fake_driver_result();                                       \
  }
DEVKIN_DRIVER_ENTRY_POINTS(FAKE_GENERIC)
