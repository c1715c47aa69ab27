// The compressed file container: one zlib stream (RFC 1950: two header bytes, DEFLATE data,
// the Adler-32 of the unpacked data) filling the file, with no other header, length or trailer.
// Bytes after the end of the stream are ignored; a stream that asks for a preset dictionary is
// refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

// Largest unpacked size a container may have with a size hint up to 1 MiB (64 MiB).
constexpr size_t kMaxUnpackedSize = 0x4000000;
// Largest container accepted: room for kMaxUnpackedSize bytes stored without compression and
// the stream's framing (about 20 KiB for 64 MiB), with a margin. Larger ones are refused
// unread.
constexpr size_t kMaxContainerSize = kMaxUnpackedSize + 0x10000;

// Unpacks the container at inputPath into a new file at outputPath (created anew, replacing an
// existing file, shared for reading while it is written). sizeHint is what the caller expects
// the output to need (0 when unknown). The largest output accepted is the first of
// max(sizeHint, 1 MiB) doubled 0, 1, 2... times that exceeds 50 MiB: 64 MiB for every hint up to
// 1 MiB (UnpackedSizeLimit).
// With exactSize, the output must have exactly that many bytes (the stream is not unpacked
// further than that).
// Returns 1 when the whole unpacked output was written, else 0: a null path, a missing or
// unreadable input, an input larger than kMaxContainerSize, an empty or damaged stream (bad
// header, bad data, wrong Adler-32, cut off), output larger than that limit or of another size
// than exactSize, an output file that cannot be created or a write that falls short. After a
// failure the output file may be missing, or present and incomplete when the write fell short;
// callers delete it. Both files are closed and all memory released on every path. Thread-safe.
int32_t DecompressFile(const char16_t* outputPath, const char16_t* inputPath, uint32_t sizeHint,
                       std::optional<uint64_t> exactSize = std::nullopt);

// The largest unpacked size DecompressFile accepts for a size hint.
uint64_t UnpackedSizeLimit(uint32_t sizeHint);

// Unpacks a container held in memory with the rules of DecompressFile. Returns true with the
// output in *output (*outputSize bytes), or false, leaving both untouched.
bool UnpackContainer(const void* packed, size_t packedSize, uint32_t sizeHint,
                     std::unique_ptr<uint8_t[]>* output, size_t* outputSize,
                     std::optional<uint64_t> exactSize = std::nullopt);
