// Controls of the fake driver library (fake_driver_*.cpp), looked up by tests with dlsym.
#pragma once

extern "C" {
// The code that every argument-less entry point returns from now on.
__attribute__((visibility("default"))) void fake_driver_set_result(int code);
__attribute__((visibility("default"))) int fake_driver_result();
// Number of entry-point calls so far.
__attribute__((visibility("default"))) unsigned long fake_driver_calls();
__attribute__((visibility("default"))) void fake_driver_note_call();
}
