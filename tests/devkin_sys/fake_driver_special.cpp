// Entry points of the fake driver that behave like a driver (see fake_driver_generic.cpp).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fake_driver.h"

namespace {
std::atomic<int> g_result{0};
std::atomic<unsigned long> g_calls{0};

constexpr int kInvalidValue = 1;  // CUDA_ERROR_INVALID_VALUE
}  // namespace

extern "C" {

void fake_driver_set_result(int code) { g_result.store(code); }
int fake_driver_result() { return g_result.load(); }
unsigned long fake_driver_calls() { return g_calls.load(); }
void fake_driver_note_call() { g_calls.fetch_add(1); }

#define FAKE_EXPORT __attribute__((visibility("default")))

// Texts: "fake name <code>" and "fake message <code>". Code 700 has no message (the driver fails),
// codes 702 and 703 have messages that need escaping, code 704 has neither name nor message.
FAKE_EXPORT int cuGetErrorString(int code, const char** text) {
  fake_driver_note_call();
  static thread_local char buffer[64];
  if (code == 700 || code == 704) return kInvalidValue;
  if (code == 702) {
    *text = "say \"hi\"\\\n\tbell\x07";
    return 0;
  }
  if (code == 703) {
    *text = "caf\xc3\xa9 \xff\x7f";
    return 0;
  }
  std::snprintf(buffer, sizeof buffer, "fake message %d", code);
  *text = buffer;
  return 0;
}

FAKE_EXPORT int cuGetErrorName(int code, const char** text) {
  fake_driver_note_call();
  static thread_local char buffer[64];
  if (code == 704) return kInvalidValue;
  std::snprintf(buffer, sizeof buffer, "fake name %d", code);
  *text = buffer;
  return 0;
}

// Reports no current context, unless a failure code is set.
FAKE_EXPORT int cuCtxGetCurrent(void** ctx) {
  fake_driver_note_call();
  if (int code = g_result.load(); code != 0) return code;
  *ctx = nullptr;
  return 0;
}

// Device names by ordinal: 0 "Fake GPU 0"; 1 all 128 bytes non-zero; 2 invalid UTF-8 inside the name;
// 3 the empty name; 4 a name of exactly 127 bytes.
FAKE_EXPORT int cuDeviceGetName(char* name, int length, int device) {
  fake_driver_note_call();
  if (int code = g_result.load(); code != 0) return code;
  if (length != 128) return kInvalidValue;
  switch (device) {
    case 0: std::strcpy(name, "Fake GPU 0"); break;
    case 1: std::memset(name, 'x', 128); break;
    case 2: {
      // a, lone continuation, truncated 3-byte sequence, overlong 2-byte lead, surrogate, valid e-acute,
      // valid 4-byte emoji, truncated 4-byte sequence at the end
      const unsigned char bytes[] = {'a',  0x80, 0xE2, 0x82, 'b',  0xC0, 0xAF, 0xED, 0xA0, 0x80,
                                     0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80, 0xF0, 0x9F, 0x98, 0};
      std::memcpy(name, bytes, sizeof bytes);
      break;
    }
    case 3: name[0] = '\0'; break;
    case 4: std::memset(name, 'y', 127); break;  // byte 127 stays as the caller zero-filled it
    default: return 101;                         // CUDA_ERROR_INVALID_DEVICE
  }
  return 0;
}

}  // extern "C"

// Module images: the image a module was loaded from is kept as text (up to its zero byte, at most 255
// bytes) for fake_driver_last_image, and the module handle is a fixed non-null value.
namespace {
char g_last_image[256];
}

extern "C" {

FAKE_EXPORT const char* fake_driver_last_image() { return g_last_image; }

FAKE_EXPORT int cuModuleLoadData(void** module, const void* image) {
  fake_driver_note_call();
  if (int code = g_result.load(); code != 0) return code;
  std::strncpy(g_last_image, static_cast<const char*>(image), sizeof g_last_image - 1);
  *module = reinterpret_cast<void*>(std::uintptr_t{0x5000});
  return 0;
}

}  // extern "C"
