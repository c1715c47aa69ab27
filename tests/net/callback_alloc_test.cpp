// Memory that runs out inside a callback libcurl calls: the transfer fails with its result and
// the exception never crosses libcurl's C frames (where it would end the process or leave the
// handle half way through a transfer).
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "net/http_request.h"
#include "net/mem_write.h"
#include "support/alloc_fault.h"
#include "support/test_server.h"
#include "support/text.h"
#include "win/holder.h"

namespace {

using rctest::ScopedAllocFault;
using rctest::Wide;

// The request starts with the one reference the pointer holds.
using RequestPtr = win::ObjectHolder<RCurlHttpImpl>;

// The memory sink of the version check, counting the blocks it was handed.
class RCountingMemWrite : public RMemWrite {
 public:
  size_t Write(const void* data, size_t count) override {
    ++m_calls;
    return RMemWrite::Write(data, count);
  }
  size_t Calls() const { return m_calls; }

 private:
  size_t m_calls = 0;
};

// An answer large enough that the sink grows its buffer several times while it arrives.
std::string LargeBody() {
  std::string body;
  for (int i = 0; body.size() < (1u << 20); ++i) body += std::to_string(i) + ",";
  return body;
}

// Walks every allocation of one version-check post, failing each in turn: a failure before the
// transfer may leave Perform (the object's slot stops it there), one inside the transfer ends
// it as a failed transfer, and the next post on a fresh request still gets the whole answer.
TEST(CallbackAllocTest, TheVersionChecksWriteCallbackStopsAnException) {
  rctest::RTestServer server;
  const std::string body = LargeBody();
  server.Route("/v/", rctest::Reply::Whole(body));
  const std::u16string url = Wide(server.Url("/v/"));
  const std::string request(35, '\2');
  size_t faultsInTransfer = 0;
  for (size_t failAt = 1;; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt));
    RCountingMemWrite sink;
    RequestPtr http(new RCurlHttpImpl);
    http->SetMethod(u"post");
    http->SetPostData(request.data(), static_cast<int32_t>(request.size()), 0);
    http->SetWriter(&sink);
    bool hit = false, threw = false;
    int32_t ok = 0;
    try {
      ScopedAllocFault fault(failAt);
      ok = http->Perform(url.c_str());
      hit = fault.Hit();
    } catch (const std::bad_alloc&) {
      threw = true;
      hit = true;
    }
    if (!hit) {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(sink.GetLength(), body.size());
      break;
    }
    if (sink.Calls() > 0) {
      ++faultsInTransfer;
      EXPECT_FALSE(threw) << "an exception left a callback of the transfer";
      EXPECT_EQ(ok, 0);
    }
    ASSERT_LT(failAt, 10000u);
  }
  // The walk reached the sink's own allocations.
  EXPECT_GT(faultsInTransfer, 0u);
  RMemWrite after;
  RequestPtr http(new RCurlHttpImpl);
  http->SetWriter(&after);
  EXPECT_EQ(http->Perform(url.c_str()), 1);
  EXPECT_EQ(after.GetLength(), body.size());
}

}  // namespace
