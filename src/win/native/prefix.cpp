// The machine's own facts. On Windows there is no prefix: the machine is the one the process
// runs on.
#include "win/native/sdk.h"

namespace win {

// TLS peers are verified against Windows' own certificate store (Schannel), never a file.
std::string TrustedRootsFile() { return {}; }

}  // namespace win
