// A response sink that keeps every byte in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/http_write.h"

// Collects the response in one byte string, up to a bound: Write takes every byte of a block
// that keeps the total within it and none of one that would not (so the transfer stops there),
// and TooLong then tells so. Owned by its user; one thread.
class RMemWrite : public IHttpWrite {
 public:
  explicit RMemWrite(size_t limit = SIZE_MAX) : m_limit(limit) {}

  size_t Write(const void* data, size_t count) override;
  const char* GetData() override { return m_data.data(); }
  size_t GetLength() override { return m_data.size(); }
  bool TooLong() const { return m_tooLong; }

 protected:
  std::string m_data;

 private:
  size_t m_limit;
  bool m_tooLong = false;
};
