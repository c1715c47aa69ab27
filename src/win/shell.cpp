#include "win/shell.h"

namespace win {

BOOL ShellCreateDefaultFolders() { return TRUE; }

}  // namespace win
