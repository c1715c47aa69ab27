// A shared library that nothing keeps loaded once it is freed (no C++ statics, no threads, no
// thread-local data): the file tests load it to see a loaded image in use, then free it to see
// that it no longer is.
extern "C" int rc_unloadable_answer() { return 42; }
