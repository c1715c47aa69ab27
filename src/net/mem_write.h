// A response sink that keeps every byte in memory.
#pragma once

#include <string>

#include "net/http_write.h"

// Collects the response in one byte string. Write always takes every byte. Owned by its user;
// one thread.
class RMemWrite : public IHttpWrite {
 public:
  size_t Write(const void* data, size_t count) override;
  const char* GetData() override { return m_data.data(); }
  size_t GetLength() override { return m_data.size(); }

 protected:
  std::string m_data;
};
