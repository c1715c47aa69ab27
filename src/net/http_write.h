// The sink that receives the bytes of an HTTP response.
#pragma once

#include <cstddef>

// A response sink: the request object hands it every block of bytes as it arrives and reads the
// collected bytes back afterwards. One sink serves one thread.
class IHttpWrite {
 public:
  virtual ~IHttpWrite() = default;
  // Takes count bytes; returns how many it took. A transfer stops when a sink takes fewer bytes
  // than it was given.
  virtual size_t Write(const void* data, size_t count) = 0;
  // The bytes collected so far (not terminated), valid until the next Write.
  virtual const char* GetData() = 0;
  virtual size_t GetLength() = 0;
};
