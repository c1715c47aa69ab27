#include "win/registry.h"

namespace win {

BOOL RegInitStore() { return TRUE; }

}  // namespace win
