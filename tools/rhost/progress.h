// The update's progress on standard error, in bytes: the total that GetTotalInfo gave, the bytes
// done (the sizes the download events carry, and within a file the bytes of its download as
// they land in the library's working folder), the rate, the time left and the current file.
//
// On a terminal one line is redrawn in place at a steady rate by a thread of its own, a line of
// its own kept for each item that failed; elsewhere one plain line per event. The share shown
// counts the download for 90 % (by bytes) and the replacement for 10 % (by files).
//
// Thread-safety: OnEvent runs on the thread that runs the update, Say on any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "rcomponent.h"

namespace rhost {

class Progress {
 public:
  // downloadFolder: the library's working folder (a Windows path ending in a backslash), where
  // the files being downloaded grow; empty when it is not known.
  Progress(bool terminal, std::u16string downloadFolder);
  // Ends the line and stops the thread.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The run's totals; on a terminal the line starts being drawn.
  void Start(uint64_t totalBytes, uint32_t totalCount);
  // Draws the last state and ends the line (the thread stops); Start may follow again.
  void Finish();
  // Prints one line of its own (the drawn line goes on below it).
  void Say(const std::string& line);

  // The update object's progress callback; ctx is the Progress. Always answers 0.
  static int32_t RC_CALL OnEvent(const char16_t* event, const char16_t* args, void* ctx);

  // "512 bytes", "1.5 KiB", "2.3 MiB", "1.1 GiB".
  static std::string Bytes(uint64_t bytes);

 private:
  void Event(const std::string& name, const std::string& args);
  void Tick();
  // The share done, 0 to 100, and the drawn line; called with the lock held.
  unsigned Percent() const;
  std::string Line(uint64_t now);
  void Draw(uint64_t now);
  void ClearLine();
  // The file of the current download in the working folder, found by its name; empty when
  // none was found.
  std::u16string FindGrowingFile(const std::u16string& name) const;

  const bool m_terminal;
  const std::u16string m_folder;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::thread m_thread;
  bool m_running = false;
  bool m_drawn = false;      // a drawn line is open on the terminal
  size_t m_drawnLength = 0;  // its characters

  uint64_t m_totalBytes = 0;
  uint32_t m_totalCount = 0;
  uint64_t m_doneBytes = 0;   // of the downloads that ended
  uint32_t m_downloaded = 0;  // downloads ended
  uint32_t m_replaced = 0;    // replacements ended
  std::string m_action;       // "download" or "replace"
  std::string m_file;         // the current file's name
  uint64_t m_fileSize = 0;    // its size as the event gave it
  uint64_t m_fileSeen = 0;    // its bytes seen in the working folder so far
  uint64_t m_fileSince = 0;   // the tick count at its begin event
  std::u16string m_filePath;  // where it grows, once found
  bool m_fileSearched = false;
  uint64_t m_started = 0;  // the tick count at Start
  // The rate: the tick count and the bytes done at each draw of the last few seconds, and the
  // bytes per second they give.
  std::deque<std::pair<uint64_t, uint64_t>> m_samples;
  double m_rate = 0;
};

}  // namespace rhost
