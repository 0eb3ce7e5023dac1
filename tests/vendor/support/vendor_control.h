/* Test control of the stand-in vendor libraries (libcublas.so, libcublasLt.so, libcurand.so,
 * libcudart.so built here). The stand-ins and the tests link this one shared library, so both reach
 * the same state.
 *
 * Every entry point of a stand-in counts its call, logs it and first checks for an injected failure,
 * like simgpu's driver entry points. Names are the exported symbol names. */
#ifndef VENDOR_CONTROL_H
#define VENDOR_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Clears the log, the counts, the injected failures and the knobs, and frees the objects still live. */
void vendor_reset(void);
/* Clears the log, the counts and the injected failures, keeping live objects and knobs. */
void vendor_clear_log(void);
/* The `nth` next call of `name` (nth >= 1) returns `code` and does nothing else. */
void vendor_fail_call(const char* name, uint64_t nth, int code);
/* Calls of `name` since the last reset. */
uint64_t vendor_call_count(const char* name);
/* The call log: "<name>(<arguments>) = <status>[ (injected)]", in call order. */
size_t vendor_call_log_size(void);
/* Copies entry `index` into `buffer` (at most `capacity` bytes with the NUL); returns its length. */
size_t vendor_call_log_entry(size_t index, char* buffer, size_t capacity);
/* Named integer settings that change what a stand-in answers (documented where they are read). */
void vendor_set_knob(const char* name, int64_t value);
int64_t vendor_knob(const char* name, int64_t fallback);

/* Objects (handles, generators, descriptors) that a stand-in has made and not yet destroyed. A destroy
 * whose failure is injected leaves its object live; vendor_reset frees it. */
size_t vendor_live_objects(void);
void vendor_track(void* object, void (*release)(void*));
void vendor_untrack(void* object);

/* For the stand-ins: counts and checks a call. Returns the injected code (non-zero) when the call must
 * fail, else 0; `vendor_done` then completes its log entry with the status. */
int vendor_enter(const char* name, const char* args_format, ...) __attribute__((format(printf, 2, 3)));
int vendor_done(const char* name, int status);
/* What an entry point without an implementation answers: logged, then `code`. */
int vendor_stub(const char* name, int code);

#ifdef __cplusplus
}
#endif

#endif
