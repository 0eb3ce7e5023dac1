// The toolkit's libraries keep allocations of their own for the life of the process; not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libnvrtc.so\nleak:libcublas.so\nleak:libcublasLt.so\nleak:libcurand.so\n";
}
