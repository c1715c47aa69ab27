// What several fuzz targets share: a machine of their own and a file holding the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class IniFile;

namespace rcfuzz {

// Makes a fresh prefix in a temporary folder the layer's prefix in use (once per process) and
// returns the Windows path of the file WriteInput fills, on the host's Z: drive.
const std::u16string& InputPath();

// Replaces the input file's contents with size bytes of data.
void WriteInput(const uint8_t* data, size_t size);

// Aborts unless every section name and key of ini is lower-cased, every key is non-empty,
// every section holds a key, and GetString finds each stored value itself. (A key line before
// the first section header files its key under the empty section name.)
void CheckIni(const IniFile& ini);

}  // namespace rcfuzz
