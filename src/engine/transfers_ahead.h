// RTransfersAhead: the transfers of a list (the items of a download, the sub-indexes of an index
// level) made by worker threads ahead of the thread that takes their results in list order.
//
// The owner walks the list as it would one transfer after the other: for each entry it takes
// the result with Take, which hands over what a worker fetched ahead (writing the log lines the
// transfer wrote then, held back until now) or makes the transfer there and then. At most
// `parallel` transfers run at once, none more than parallel - 1 entries past the one the owner
// takes, so a list that ends at a failing entry has asked its servers for at most parallel - 1
// entries past it. Each transfer ahead has a download helper (a connection) of its own; memory
// is bounded by parallel times the largest body a transfer may hold.
//
// An entry is fetched ahead only when none of its files, nor their folders, is a file or folder
// of an earlier entry: those wait for their turn, so no two transfers ever write one file and
// no transfer finds another's file or folder where its own turn would not.
//
// Stopping: the transfers watch the event the owner's transfer routine gives them; an owner that
// ends the list early sets that event first (a cancel sets it too), so every running transfer
// ends at once. Stop then deletes what the transfers ahead left for entries not taken (their
// files and the folders made for them that are empty), so the folders hold what the owner's
// own steps would have left: a file kept from an earlier run that the transfer reused as it was
// stays; one it replaced goes (the owner's own steps would have left the earlier copy, which
// its entry's check had refused).
//
// Threads: Start, Take, Discard and Stop are the owner's. The transfer routine runs on worker
// threads, several at once, and on the owner's thread; it must touch nothing that another
// entry's transfer touches besides the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/ahead_folders.h"
#include "log/log_writer.h"
#include "util/work_ahead.h"

class RDownloadHelper;

class RTransfersAhead {
 public:
  // Fetches entry index with helper: its result (0: fetched). May log.
  using Transfer = int32_t (*)(void* context, size_t index, RDownloadHelper& helper);
  // The files one entry's transfer writes (either may be empty).
  struct Files {
    std::u16string first;
    std::u16string second;
  };

  // What a file was: whether it was there, its size and write time.
  struct Stamp {
    bool exists = false;
    uint64_t size = 0;
    uint64_t writeTime = 0;
  };

  // Transfers made with transfer(context, index, helper).
  RTransfersAhead(Transfer transfer, void* context) : m_transfer(transfer), m_context(context) {}
  // Stop.
  ~RTransfersAhead();
  RTransfersAhead(const RTransfersAhead&) = delete;
  RTransfersAhead& operator=(const RTransfersAhead&) = delete;

  // Starts the workers. False, and every Take makes its transfer on the owner's thread, when
  // parallel is below 2, the list holds fewer than 2 entries, memory runs out or no thread
  // starts.
  bool Start(std::vector<Files> files, uint32_t parallel);
  // The result of entry index's transfer, fetched ahead or made now on this thread with helper.
  // anew: what was fetched ahead is dropped (files, folders and log lines) and the transfer is
  // made now, as the list's own turn would make it (the owner saw a cancel since, say).
  // REQUIRES: index greater than in every earlier call.
  int32_t Take(size_t index, RDownloadHelper& helper, bool anew = false);
  // Waits for the transfers that run and deletes what the entries not taken left (see above).
  // Nothing happens when not started.
  void Stop() noexcept;

 private:
  struct Entry {
    Files files;
    bool ahead = false;    // may be fetched ahead (no path shared with an earlier entry)
    bool fetched = false;  // by a worker: result holds its transfer's
    bool taken = false;
    int32_t result = 0;
    RLogHeldLines lines;
    RAheadFolders folders;
    Stamp before[2];  // the files as they were before the transfer ahead
  };

  static void Fetch(void* self, size_t index) noexcept;
  // Marks the entries whose files or folders are those of an earlier entry.
  void MarkShared();
  // Deletes the files of entry that its transfer ahead wrote.
  static void DeleteWritten(const Entry& entry);
  // Deletes what a transfer ahead left for entry (files, empty folders but those of keep).
  static void Undo(Entry& entry, const std::u16string& keep) noexcept;

  std::vector<Entry> m_entries;
  Transfer m_transfer;
  void* m_context;
  std::unique_ptr<RWorkAhead> m_ahead;
  size_t m_lastTaken = 0;
  bool m_anyTaken = false;
};
