// One file that an index lists: where it is installed, how it is checked, where it is fetched.
#pragma once

#include <cstdint>
#include <string>

struct IndexItem {
  std::u16string fileName;        // name of the installed file
  std::u16string localPath;       // its folder relative to the module folder: "" or ending in '\'
  std::u16string version;         // "a.b.c.d", or empty when the CRC decides
  std::u16string crc;             // CRC-32 of the installed file, unsigned decimal
  std::u16string serverFileName;  // name of the compressed file on the server
  std::u16string remotePath;      // URL path of the compressed file below the server base URL
  std::u16string pvs;             // kept as the index gives it
  std::u16string localSubFolder;  // the sub-index folder with '\' separators
  std::u16string sha256;          // "H": SHA-256 of the installed file, 64 lower-case hex digits
  int32_t fileSize = 0;           // size of the installed file
  int32_t serverFileSize = 0;     // size of the compressed download
  int32_t updateFlag = 0;         // kept as the index gives it
};
