// The names a file or folder may have where the library installs it: one rule for what an index
// may name and what the publisher may put in a release.
//
// Windows opens a device instead of a file for a device name, refuses reserved characters,
// drops a name's trailing dots and spaces (so two names can land on one file) and reads a ':'
// as the start of a stream name. A name that does any of this never reaches the file system.
#pragma once

#include <string_view>

// The rule a file or folder name breaks, in words ("is a device name ..."), or null when the
// name is kept as written. Any character Windows reserves counts, '\' and '/' too.
const char* BrokenNameRule(std::u16string_view name);

// The same for every name of a relative folder path: '\' and '/' separate names, and empty
// names, "." and ".." (the containment check's business) are passed over. Null when every name
// is kept; else the rule, with *name the first name that breaks it.
const char* BrokenPathRule(std::u16string_view path, std::u16string_view* name);
