// The scripted kernels' state (see script.hpp), in a library without thread-local data.
#include "script.hpp"

extern "C" __attribute__((visibility("default"))) solver_script::Script* solver_script_state() {
  static solver_script::Script script;
  return &script;
}
