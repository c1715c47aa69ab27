/*
 * Appends whole blocks, testing the room left because size plus count could overflow.
 */
#include "net/mem_write.h"

size_t RMemWrite::Write(const void* data, size_t count) {
  if (count > m_limit - m_data.size()) {
    m_tooLong = true;
    return 0;
  }
  if (count > 0) m_data.append(static_cast<const char*>(data), count);
  return count;
}
