// RStageAhead: the staged copies of a list of replacements, made by a few worker threads ahead
// of the thread that renames them into place.
//
// The owner's thread replaces the items of a list one after another, in order. For each item
// given a source, the workers make its staged copy ahead of time (its target's folders first,
// then the stage routine), in list order and never more than kWindowItems items, nor (beyond
// the first one) kWindowBytes bytes, ahead of the item the owner takes last: RWorkAhead's rule
// (util/work_ahead.h), the owner staging none of them. A folder is looked up once for all the
// items in it. Every item names its own staged
// copy: two items may name one target, by different spellings or through a folder link, and
// are staged at once, each into its own file. The owner takes each item's
// outcome with Take, in increasing order, into an RStagedFile that owns the copy from then on.
// A staging that failed is never an outcome: Take answers false and the owner does the whole
// replacement itself, as it would without workers.
//
// Threads: Start, Take, Stop and the destructor are called by the owner's thread only. The
// workers call the stage routine and the layer's file calls; they never log and never call a
// sink. What the workers made and the owner did not take (staged copies, and folders made for
// items not taken that are still empty) is deleted by Stop, so a list that ends early leaves
// no more than the owner's own steps would have left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/ahead_folders.h"
#include "util/work_ahead.h"

// A staged copy that is not in place yet: the holder owns the file at its path, and deletes it
// when it goes (also when an exception passes) unless it was placed. The path is held before the
// file is made, so no step of making it can leave the file without an owner.
class RStagedFile {
 public:
  RStagedFile() = default;
  ~RStagedFile() { Discard(); }
  RStagedFile(const RStagedFile&) = delete;
  RStagedFile& operator=(const RStagedFile&) = delete;

  // Owns the file at path from now on (what was held before is deleted first).
  void Hold(std::u16string&& path) noexcept;
  const std::u16string& Path() const { return m_path; }
  // The file took its final name: nothing is left to delete.
  void Placed() noexcept { m_path.clear(); }
  // Deletes the file now, read-only or not; never throws.
  void Discard() noexcept;

 private:
  std::u16string m_path;
};

class RStageAhead {
 public:
  struct Item {
    std::u16string source;  // empty: not staged ahead (the owner does it all)
    std::u16string target;
    std::u16string staging;  // the staged copy's path, which no other item of the list names
    uint64_t bytes = 0;      // the size of the source, for the bound on bytes staged ahead
  };
  // Makes item.staging, the copy of item.source that will be renamed over item.target: 0, or a
  // failure code. Called on worker threads, several at once; whatever it leaves at item.staging
  // after a failure (or an exception) is deleted.
  using StageRoutine = int32_t (*)(const Item& item);

  // Lists shorter than this are replaced without workers: threads would cost what they save.
  static constexpr size_t kMinItems = 8;
  static constexpr size_t kWorkers = 4;
  static constexpr size_t kWindowItems = 24;
  static constexpr uint64_t kWindowBytes = 64ull << 20;

  RStageAhead() = default;
  // Stop.
  ~RStageAhead();
  RStageAhead(const RStageAhead&) = delete;
  RStageAhead& operator=(const RStageAhead&) = delete;

  // Starts the workers over items. False, and Take answers false for every item, when the list
  // is shorter than kMinItems, when memory runs out, or when no worker thread can start.
  // REQUIRES: no two items name the same staging path.
  bool Start(std::vector<Item> items, StageRoutine stage);
  // Waits until item index's staging has ended. True: the staged copy is whole (and on disk
  // where the stage routine flushes) and *staged owns it. False: the caller replaces the item
  // itself; nothing of a staging ahead of it is left. Every item the caller reaches is taken,
  // staged ahead or not.
  // REQUIRES: index is greater than in every earlier call.
  bool Take(size_t index, RStagedFile* staged);
  // Stops the workers and waits for them; then deletes every staged copy not taken, and the
  // folders made ahead for items not taken, when they are empty (those of the item taken last
  // stay: the owner's own steps would have made them). Nothing happens when not started.
  void Stop() noexcept;

 private:
  struct Job {
    Item item;
    bool ahead = false;
    bool staged = false;  // by a worker, once its staging ended
    bool taken = false;
    RAheadFolders folders;  // made by a worker for the item
  };

  static void Stage(void* self, size_t index) noexcept;
  void DeleteLeftovers();

  std::vector<Job> m_jobs;
  StageRoutine m_stage = nullptr;
  std::unique_ptr<RWorkAhead> m_ahead;
  RKnownFolders m_known;  // the items' folders, made or found there by a worker
  size_t m_lastTaken = 0;
  bool m_anyTaken = false;
};
