// The compressed file container: one zlib stream (RFC 1950: two header bytes, DEFLATE data,
// the Adler-32 of the unpacked data) filling the file, with no other header, length or trailer.
// Bytes after the end of the stream are ignored; a stream that asks for a preset dictionary is
// refused.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest unpacked size a container may have (64 MiB); larger output is refused.
constexpr size_t kMaxUnpackedSize = 0x4000000;

// Unpacks the container at inputPath into a new file at outputPath (created anew, replacing an
// existing file, shared for reading while it is written). sizeHint is what the caller expects
// the output to need (0 when unknown); it changes nothing about what is accepted.
// Returns 1 when the whole unpacked output was written, else 0: a null path, a missing or
// unreadable input, an empty or damaged stream (bad header, bad data, wrong Adler-32, cut off),
// output larger than kMaxUnpackedSize, an output file that cannot be created or a write that
// falls short. After a failure the output file may be missing, or present and incomplete when
// the write fell short; callers delete it. Both files are closed and all memory released on
// every path. Thread-safe.
int32_t DecompressFile(const char16_t* outputPath, const char16_t* inputPath, uint32_t sizeHint);
