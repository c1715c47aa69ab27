#include "util/work_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "support/one_processor.h"

namespace {

// Each item's work counts its runs, checks that it began within the window of what the caller
// had taken, and leaves a value the caller reads after Take.
struct Record {
  explicit Record(size_t count) : runs(new std::atomic<int>[count]), values(count, 0) {
    for (size_t i = 0; i < count; ++i) runs[i] = 0;
  }
  size_t window = 1;
  std::atomic<size_t> taking{0};  // the item the caller takes or took last
  std::atomic<int> outsideWindow{0};
  std::unique_ptr<std::atomic<int>[]> runs;
  std::vector<size_t> values;

  static void Work(void* context, size_t index) noexcept {
    auto* self = static_cast<Record*>(context);
    if (index >= self->taking.load() + self->window) ++self->outsideWindow;
    ++self->runs[index];
    self->values[index] = index * 7 + 1;
  }
};

struct Case {
  size_t count, window;
  uint32_t maxWorkers;
};

TEST(WorkAheadTest, EveryItemIsDoneOnceWithinTheWindowAndSeenByTheCaller) {
  for (const Case& c : {Case{0, 4, 3}, Case{1, 1, 3}, Case{2, 1, 3}, Case{100, 1, 3},
                        Case{300, 4, 3}, Case{2000, 2000, 3}, Case{50, 8, 0}, Case{500, 16, 8}}) {
    SCOPED_TRACE(testing::Message() << c.count << " items, window " << c.window << ", "
                                    << c.maxWorkers << " workers at most");
    Record record(c.count);
    record.window = c.window;
    {
      RWorkAhead ahead(c.count, c.window, c.maxWorkers, &Record::Work, &record);
      if (c.maxWorkers == 0 || c.count < 2) {
        EXPECT_EQ(ahead.Workers(), 0u);
      }
      for (size_t i = 0; i < c.count; ++i) {
        record.taking = i;
        ahead.Take(i);
        ASSERT_EQ(record.values[i], i * 7 + 1);
      }
    }
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(record.runs[i].load(), 1) << i;
    EXPECT_EQ(record.outsideWindow.load(), 0);
  }
}

// A caller that stops half-way: no item past the window is begun, and Done tells exactly which
// items ran, so that what they left can be undone.
TEST(WorkAheadTest, StoppingHalfWayBeginsNothingMoreAndSaysWhatRan) {
  for (uint32_t workers : {0u, 3u}) {
    SCOPED_TRACE(workers);
    constexpr size_t kCount = 400, kWindow = 8, kTaken = 100;
    Record record(kCount);
    record.window = kWindow;
    RWorkAhead ahead(kCount, kWindow, workers, &Record::Work, &record);
    for (size_t i = 0; i < kTaken; ++i) {
      record.taking = i;
      ahead.Take(i);
    }
    ahead.Stop();
    size_t done = 0;
    for (size_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(record.runs[i].load(), ahead.Done(i) ? 1 : 0) << i;
      if (i < kTaken) {
        EXPECT_TRUE(ahead.Done(i)) << i;
      }
      if (ahead.Done(i)) ++done;
    }
    EXPECT_LE(done, kTaken - 1 + kWindow);
    EXPECT_EQ(record.outsideWindow.load(), 0);
  }
}

// On one processor nothing is done ahead: every item is the caller's, in order.
TEST(WorkAheadTest, OneProcessorLeavesEveryItemToTheCaller) {
  rctest::ScopedOneProcessor one;
  ASSERT_TRUE(one.Active());
  Record record(20);
  {
    RWorkAhead ahead(20, 20, 3, &Record::Work, &record);
    EXPECT_EQ(ahead.Workers(), 0u);
    for (size_t i = 0; i < 20; ++i) {
      EXPECT_EQ(record.runs[i].load(), 0) << "begun before it was taken: " << i;
      ahead.Take(i);
    }
  }
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(record.runs[i].load(), 1);
}

}  // namespace
