// A tiny shared object for the module loader test.
extern "C" __attribute__((visibility("default"))) int vt_fixture_answer() { return 42; }
