// The public header alone, nothing of the SDK included before it.
#include "rcomponent.h"

const GUID* SetupIdentifierAlone() { return &IID_ISetup; }
