// What only the emulated machine's shell has: its default folders, its shortcut format and
// taskbar pins, and the journal of what it was asked.
//
// The machine has no shell windows: SHChangeNotify is only journalled, and ShellExecuteW carries
// out "taskbarunpin" and journals every call.
//
// Every ShellExecuteW and SHChangeNotify call is appended to the prefix's journal
// ("<prefix>/journal.log"), one line per call, so that tools and tests can see what the shell
// was asked to do. A line is the call's name and its fields, separated by tabs:
//   ShellExecuteW<TAB>verb=V<TAB>file=F<TAB>params=P<TAB>dir=D<TAB>show=N<TAB>result=R
//   SHChangeNotify<TAB>event=0xXXXXXXXX<TAB>flags=0xXXXXXXXX<TAB>item1=I<TAB>item2=J
// Texts are UTF-8; a null text is written empty; '%' and control characters are written as
// %XX (two hexadecimal digits). Items given as paths are written as text, SHCNF_DWORD items
// as 0x-numbers, item lists as "<idlist>". Lines of concurrent writers never interleave.
//
// Shortcuts (".lnk" files) of this machine are small UTF-8 text files of our own format:
//   [Shortcut]<CR><LF>
//   Target=<full Windows path of the target><CR><LF>
// Taskbar pins are such shortcuts (or any file) in the pinned-items folder
// "<roaming application data>\Microsoft\Internet Explorer\Quick Launch\User Pinned\TaskBar",
// which exists from Windows 6.1 on. Every function here is thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "win/shell.h"

namespace win {

// Creates the folders a fresh installation of the prefix's Windows version has: the Windows
// and system folders (SysWOW64 too on a 64-bit machine), Program Files (and its x86 twin on a
// 64-bit machine) with Common Files, the user's profile with every special folder it holds,
// the shared special folders, the Quick Launch folder and, from 6.1 on, the pinned-items
// folder. Folders that exist are kept. TRUE when they all exist afterwards.
BOOL ShellCreateDefaultFolders();

// Writes a shortcut file of this machine's format at linkPath pointing at target (both Windows
// paths). FALSE with the file error when it cannot be written.
BOOL ShellCreateShortcut(LPCWSTR linkPath, LPCWSTR target);
// The target of a shortcut file; FALSE when linkPath is no readable shortcut.
BOOL ShellReadShortcut(LPCWSTR linkPath, std::u16string* target);

// Pins file to the taskbar as the shell's "taskbarpin" verb would: a shortcut file is copied
// into the pinned-items folder under its own name, any other file gets a shortcut there named
// after it with ".lnk". The pinned-items folder is created when missing. FALSE before 6.1 or
// when the pin cannot be written.
BOOL ShellPinToTaskbar(LPCWSTR file);
// The Windows paths of the current taskbar pins, sorted.
std::vector<std::u16string> ShellTaskbarPins();

// One journal line, taken apart.
struct ShellJournalEntry {
  std::string call;                                         // "ShellExecuteW", "SHChangeNotify"
  std::vector<std::pair<std::string, std::string>> fields;  // in line order, unescaped
  // The value of a field; empty when the line has none.
  std::string Field(const std::string& name) const;
};

// The host path of the prefix's journal.
std::string ShellJournalPath();
// Every journal line of the prefix in use, oldest first (none when there is no journal).
std::vector<ShellJournalEntry> ReadShellJournal();
// Empties the journal; TRUE when it is empty afterwards.
BOOL ClearShellJournal();

}  // namespace win
