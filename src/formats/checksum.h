// CRC-32 and MD5 of buffers and files, and the text forms that indexes, version answers and
// downloads compare.
//
// CRC-32 is the reflected polynomial 0xEDB88320 with the all-ones start and final inversion
// (the checksum of zlib and PKZIP): feeding data in pieces, each call continuing the value the
// last returned and the first starting from 0, gives the CRC of the whole. MD5 is RFC 1321.
// Every function here is thread-safe and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "win/base.h"

// Files are read in blocks of these sizes and never whole.
constexpr uint32_t kCrcBlockSize = 153600;  // 0x25800
constexpr uint32_t kMd5BlockSize = 4096;

// The CRC continued over length bytes of buffer. Returns crc unchanged for length 0 and 0 when
// buffer is null (whatever crc and length are).
uint32_t Crc32Update(uint32_t crc, const void* buffer, size_t length);

// The same value as Crc32Update, computed in slices of at most kCrcBlockSize bytes.
uint32_t BufferCrc32(uint32_t crc, const void* buffer, size_t length);

// The CRC of a file's bytes, read in blocks of kCrcBlockSize.
// Returns 1 with *crc set, or 0 with *crc untouched when the file cannot be opened (read
// access, shared for reading, existing file only), when a read fails part-way, or when path or
// crc is null. An empty file gives 1 and CRC 0.
int32_t FileCrc32(const char16_t* path, uint32_t* crc);
// The same over the bytes of an open file (read access) from its file pointer to its end.
// Returns 1 with *crc set, or 0 with *crc untouched when a read fails or crc is null.
int32_t HandleCrc32(win::HANDLE file, uint32_t* crc);
// HandleCrc32 of a file whose bytes from its file pointer on are known to number size: a read
// that delivers less than a block once size bytes have come is taken as the end, without the
// read that would deliver nothing. Bytes beyond size are included as long as reads deliver them.
int32_t HandleCrc32OfSize(win::HANDLE file, uint64_t size, uint32_t* crc);

// The named-file MD5 text: the MD5 text of (the MD5 text of the file's bytes followed by name,
// the whole lower-cased) converted to the machine's ANSI code page, hashed over as many bytes
// as that text has characters. The same content under names that differ only in case gives the
// same text. Returns 1 with *text set, or 0 with *text untouched when the file cannot be opened
// or read, or when an argument is null.
int32_t FileMd5Text(const char16_t* path, const char16_t* name, std::u16string* text);

// Text forms.
// Item CRC: unsigned decimal without leading zeros ("%u"), compared exactly.
std::u16string ItemCrcText(uint32_t crc);
// Container CRC: eight lower-case hexadecimal digits ("%08x"), compared without regard to case.
std::u16string ContainerCrcText(uint32_t crc);
// MD5 text: the 16 digest bytes in order as 32 lower-case hexadecimal digits, compared without
// regard to case.
std::u16string Md5Text(const uint8_t digest[16]);
// The MD5 text of length bytes of buffer (a null buffer counts as empty).
std::u16string BufferMd5Text(const void* buffer, size_t length);
