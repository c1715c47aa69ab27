// The C runtime's file and number calls, as the Windows runtime behaves.
//
// Errors are reported through errno with the runtime's values, which the host shares: ENOENT,
// EACCES, EEXIST, EINVAL, EXDEV, ERANGE. The Win32 last error of a failed file call stays as
// the layer set it, as the runtime leaves it. Streams are this layer's own type, used with the
// stream functions below. Every function is thread-safe; one stream is used by one thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/base.h"

namespace win {

// _waccess modes.
constexpr int kAccessExists = 0;
constexpr int kAccessWrite = 2;
constexpr int kAccessRead = 4;
constexpr int kAccessReadWrite = 6;

// 0 when the path exists with the asked access, else -1 with errno: ENOENT (missing or a bad
// path), EACCES (mode 2 or 6 on a read-only file; folders are always writable), EINVAL (a null
// path or a mode other than 0, 2, 4, 6).
int _waccess(LPCWSTR path, int mode);
// Renames a file or folder (moving files across drives by copying); an existing target is not
// replaced. 0, or -1 with errno: ENOENT, EACCES (refused, in use, shared without delete
// access, or the target exists), EXDEV (a folder to another drive), EINVAL.
int _wrename(LPCWSTR oldName, LPCWSTR newName);

// A stream opened by _wfopen.
struct FILE_W;
// Modes "r", "w", "a", "r+", "w+", "a+" with optional "b" or "t" (no text translation is
// done); the file is shared for reading and writing as the runtime shares it. Null with errno
// on failure (ENOENT, EACCES, EINVAL for a bad mode).
FILE_W* _wfopen(LPCWSTR path, LPCWSTR mode);
// 0, or EOF when buffered data could not be written; the stream is gone either way.
int fclose(FILE_W* stream);
size_t fread(void* buffer, size_t size, size_t count, FILE_W* stream);
size_t fwrite(const void* buffer, size_t size, size_t count, FILE_W* stream);
int fflush(FILE_W* stream);
// origin: SEEK_SET, SEEK_CUR, SEEK_END (0, 1, 2).
int fseek(FILE_W* stream, long offset, int origin);
int _fseeki64(FILE_W* stream, int64_t offset, int origin);
long ftell(FILE_W* stream);
int64_t _ftelli64(FILE_W* stream);
int feof(FILE_W* stream);
int ferror(FILE_W* stream);
// Writes a narrow string without its terminator; EOF on failure.
int fputs(const char* text, FILE_W* stream);

// _wtoi: leading white space (iswspace), an optional sign, decimal digits up to the first other
// character; 0 without digits. Values beyond the int range give INT_MAX or INT_MIN with errno
// ERANGE.
int _wtoi(LPCWSTR text);
// _wtof: leading white space, then a decimal or hexadecimal floating-point number, "inf",
// "infinity" or "nan" (any case), as strtod reads them in the "C" locale; 0.0 without a number.
// Overflow gives +/-HUGE_VAL with errno ERANGE.
double _wtof(LPCWSTR text);

}  // namespace win
