// The C runtime's wide-path file functions (msvcrt). FILE_W is the runtime's FILE.
#include "win/native/sdk.h"

#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace win {
namespace {
// Changes only the pointer type, so stream must come from this same C runtime, as the result of
// _wfopen does.
FILE* F(FILE_W* stream) { return reinterpret_cast<FILE*>(stream); }
}  // namespace

int _waccess(LPCWSTR path, int mode) { return ::_waccess(native::W(path), mode); }
int _wrename(LPCWSTR oldName, LPCWSTR newName) {
  return ::_wrename(native::W(oldName), native::W(newName));
}
FILE_W* _wfopen(LPCWSTR path, LPCWSTR mode) {
  // A failed open stays null through the cast, so callers can test the result directly.
  return reinterpret_cast<FILE_W*>(::_wfopen(native::W(path), native::W(mode)));
}
int fclose(FILE_W* stream) { return std::fclose(F(stream)); }
size_t fread(void* buffer, size_t size, size_t count, FILE_W* stream) {
  // The result counts whole items, not bytes: with size 4, count 10 and 22 bytes left it is 5.
  return std::fread(buffer, size, count, F(stream));
}
size_t fwrite(const void* buffer, size_t size, size_t count, FILE_W* stream) {
  return std::fwrite(buffer, size, count, F(stream));
}
int fflush(FILE_W* stream) { return std::fflush(F(stream)); }
// long has 32 bits on Windows, so offsets of 2 GiB and more need _fseeki64.
int fseek(FILE_W* stream, long offset, int origin) { return std::fseek(F(stream), offset, origin); }
int _fseeki64(FILE_W* stream, int64_t offset, int origin) {
  return ::_fseeki64(F(stream), offset, origin);
}
long ftell(FILE_W* stream) { return std::ftell(F(stream)); }
int64_t _ftelli64(FILE_W* stream) { return ::_ftelli64(F(stream)); }
// Turns non-zero only after a read has run into the end, not when the position merely reaches it.
int feof(FILE_W* stream) { return std::feof(F(stream)); }
int ferror(FILE_W* stream) { return std::ferror(F(stream)); }
int fputs(const char* text, FILE_W* stream) { return std::fputs(text, F(stream)); }
// Text without a leading number gives 0, the same as "0".
int _wtoi(LPCWSTR text) { return ::_wtoi(native::W(text)); }
double _wtof(LPCWSTR text) { return ::_wtof(native::W(text)); }

}  // namespace win
