#include "util/work_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "support/one_processor.h"
#include "win/sync.h"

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

// The rule with a byte budget, for work that waits rather than computes: whatever the
// processors, the workers alone do the items (the caller only waits), and an item begins only
// while the items begun and not taken, it included, fit the budget (or it is the only one).
struct BudgetRecord {
  explicit BudgetRecord(std::vector<uint64_t> itemSizes) : sizes(std::move(itemSizes)) {
    runs.reset(new std::atomic<int>[sizes.size()]);
    for (size_t i = 0; i < sizes.size(); ++i) runs[i] = 0;
  }
  std::vector<uint64_t> sizes;
  RAheadRule rule;
  std::mutex lock;
  size_t taking = 0;        // under lock
  size_t begunTo = 0;       // under lock: one past the last item begun
  uint64_t begunBytes = 0;  // under lock: of the items begun and not taken
  int broken = 0;           // under lock: starts outside the rule
  win::DWORD caller = 0;
  std::atomic<int> onCaller{0};
  std::unique_ptr<std::atomic<int>[]> runs;

  static void Work(void* context, size_t index) noexcept {
    auto* self = static_cast<BudgetRecord*>(context);
    if (win::GetCurrentThreadId() == self->caller) ++self->onCaller;
    {
      std::lock_guard<std::mutex> guard(self->lock);
      uint64_t ahead = 0;
      for (size_t i = self->taking; i <= index; ++i) ahead += self->sizes[i];
      if (index >= self->taking + self->rule.window ||
          (index > self->taking && ahead > self->rule.bytes)) {
        ++self->broken;
      }
    }
    ++self->runs[index];
    win::Sleep(index % 3 == 0 ? 1 : 0);
  }
};

TEST(WorkAheadTest, AByteBudgetAndAWaitingCallerKeepEveryStartWithinTheRule) {
  struct BudgetCase {
    size_t count, window;
    uint64_t bytes;
    uint32_t workers;
  };
  for (const BudgetCase& c : {BudgetCase{60, 24, 100, 4}, BudgetCase{60, 8, 1000, 8},
                              BudgetCase{30, 30, 10, 3}, BudgetCase{40, 4, 0, 4}}) {
    SCOPED_TRACE(testing::Message() << c.count << " items, window " << c.window << ", budget "
                                    << c.bytes << ", " << c.workers << " workers");
    std::vector<uint64_t> sizes;
    for (size_t i = 0; i < c.count; ++i) sizes.push_back((i * 37) % 50);  // some alone past 10
    BudgetRecord record(sizes);
    record.rule.window = c.window;
    record.rule.bytes = c.bytes == 0 ? UINT64_MAX : c.bytes;
    record.rule.workers = c.workers;
    record.rule.perProcessor = false;
    record.rule.callerWorks = false;
    record.caller = win::GetCurrentThreadId();
    {
      rctest::ScopedOneProcessor one;  // waiting work takes its threads on one processor too
      RWorkAhead ahead(c.count, record.rule, &BudgetRecord::Work, &record, sizes.data());
      EXPECT_EQ(ahead.Workers(), c.workers);
      for (size_t i = 0; i < c.count; ++i) {
        {
          std::lock_guard<std::mutex> guard(record.lock);
          record.taking = i;
        }
        ahead.Take(i);
        ASSERT_EQ(record.runs[i].load(), 1) << i;
      }
    }
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(record.runs[i].load(), 1) << i;
    EXPECT_EQ(record.broken, 0);
    EXPECT_EQ(record.onCaller.load(), 0);
  }
}

// Items the caller passes over are never begun once passed, and Done says which ran.
TEST(WorkAheadTest, ItemsPassedOverAreNotBegunAfterwards) {
  for (uint32_t workers : {0u, 3u}) {
    SCOPED_TRACE(workers);
    constexpr size_t kCount = 200;
    Record record(kCount);
    record.window = 4;
    RAheadRule rule;
    rule.window = 4;
    rule.workers = workers;
    rule.perProcessor = false;
    rule.callerWorks = false;
    RWorkAhead ahead(kCount, rule, &Record::Work, &record);
    for (size_t i = 0; i < kCount; i += 10) {
      record.taking = i;
      ahead.Take(i);
    }
    ahead.Stop();
    for (size_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(record.runs[i].load(), ahead.Done(i) ? 1 : 0) << i;
      if (i % 10 == 0) {
        EXPECT_TRUE(ahead.Done(i)) << i;
      }
      // Begun only while within the window of the item taken then: at most 3 past a taken one.
      if (i % 10 > 3) {
        EXPECT_FALSE(ahead.Done(i)) << i;
      }
    }
    EXPECT_EQ(record.outsideWindow.load(), 0);
  }
}

}  // namespace
