// winprefix reg: the machine's registry in the syntax of Windows' reg.exe.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/number.h"
#include "verbs.h"
#include "win/holder.h"
#include "win/registry.h"
#include "win/text.h"

using win::BYTE;
using win::DWORD;
using win::HKEY;
using win::LONG;
using win::REGSAM;

namespace winprefix {

namespace {

const char kHelp[] =
    "usage: winprefix reg query  KEY [/v NAME | /ve] [/s] [/reg:32 | /reg:64]\n"
    "       winprefix reg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]\n"
    "                                [/reg:32 | /reg:64]\n"
    "       winprefix reg delete KEY [/v NAME | /ve | /va] [/f] [/reg:32 | /reg:64]\n\n"
    "Reads and changes the prefix's registry the way Windows' reg.exe does.\n\n"
    "  KEY      ROOT[\\SUBKEY], ROOT one of HKLM, HKCU, HKCR, HKU (or HKEY_LOCAL_MACHINE,\n"
    "           HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS)\n"
    "  /v NAME  a value; /ve the key's default (unnamed) value; /va every value (delete)\n"
    "  /s       query: the key and all its subkeys; add: the separator of REG_MULTI_SZ\n"
    "           strings in DATA (default \\0)\n"
    "  /t TYPE  REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
    "           REG_BINARY (hex digits) or REG_NONE\n"
    "  /d DATA  the value's data; numbers in decimal or 0x hex\n"
    "  /f       no question before overwriting or deleting\n"
    "  /reg:64  the 64-bit view of HKLM\\SOFTWARE (the default, as a 64-bit reg.exe has it)\n"
    "  /reg:32  the 32-bit view (HKLM\\SOFTWARE\\WOW6432Node), the one the library sees\n\n"
    "Exit status: 0 done, 1 a key or value that is not there (or another registry error),\n"
    "2 a usage error.\n";

const char kNotFound[] =
    "ERROR: The system was unable to find the specified registry key or value.";

struct Root {
  const char* shortName;
  const char* longName;
  HKEY key;
};

const Root kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", win::HKEY_LOCAL_MACHINE},
    {"HKCU", "HKEY_CURRENT_USER", win::HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", win::HKEY_CLASSES_ROOT},
    {"HKU", "HKEY_USERS", win::HKEY_USERS},
};

// The lengths are compared first, so a mere prefix does not match: "HKL" is not "HKLM".
bool SameNoCase(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

struct KeyName {
  HKEY root = nullptr;
  std::u16string sub;   // without leading or trailing backslashes
  std::string display;  // long root name + "\" + the path as typed
};

// Splits at the first backslash and looks the first part up under both root names, without regard
// to case. "hklm\Software\" gives the HKLM handle, sub "Software" and display
// "HKEY_LOCAL_MACHINE\Software". On an unknown root it returns false and leaves *key unchanged.
bool ParseKey(const std::string& text, KeyName* key) {
  std::string rootPart = text.substr(0, text.find('\\'));
  // Without a backslash rootPart is the whole text, and the size test keeps substr from being
  // called past the end.
  std::string rest = rootPart.size() < text.size() ? text.substr(rootPart.size() + 1) : "";
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  for (const Root& r : kRoots) {
    if (SameNoCase(rootPart, r.shortName) || SameNoCase(rootPart, r.longName)) {
      key->root = r.key;
      key->sub = win::Utf8ToUtf16(rest);
      key->display = std::string(r.longName) + (rest.empty() ? "" : "\\" + rest);
      return true;
    }
  }
  return false;
}

const char* TypeName(DWORD type) {
  switch (type) {
    case win::REG_NONE:
      return "REG_NONE";
    case win::REG_SZ:
      return "REG_SZ";
    case win::REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case win::REG_BINARY:
      return "REG_BINARY";
    case win::REG_DWORD:
      return "REG_DWORD";
    case win::REG_DWORD_BIG_ENDIAN:
      return "REG_DWORD_BIG_ENDIAN";
    case win::REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case win::REG_QWORD:
      return "REG_QWORD";
    default:
      return nullptr;
  }
}

bool ParseType(const std::string& text, DWORD* type) {
  for (DWORD t : {win::REG_SZ, win::REG_EXPAND_SZ, win::REG_MULTI_SZ, win::REG_DWORD,
                  win::REG_QWORD, win::REG_BINARY, win::REG_NONE}) {
    if (SameNoCase(text, TypeName(t))) {
      *type = t;
      return true;
    }
  }
  return false;
}

// Copies the bytes instead of casting the pointer, because a byte string need not be aligned for
// char16_t. An odd last byte is dropped: 5 bytes give 2 units.
std::u16string Utf16Of(const std::string& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned keeps those from 0x80 up from becoming negative indexes. 0xAF
  // gives digits 10 and 15, "AF".
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Turns stored bytes into the text shown for a value. A number whose size does not match its type
// leaves the switch and is shown as hex, as are binary data and types without a case of their own.
std::string FormatData(DWORD type, const std::string& bytes) {
  char buf[32];
  switch (type) {
    case win::REG_SZ:
    case win::REG_EXPAND_SZ: {
      std::u16string text = Utf16Of(bytes);
      // Text ends at the first NUL. If none was stored, find returns npos and substr keeps the
      // whole string.
      return win::Utf16ToUtf8(text.substr(0, text.find(u'\0')));
    }
    case win::REG_MULTI_SZ: {
      std::u16string text = Utf16Of(bytes);
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      std::string out;
      size_t start = 0;
      // Trailing NULs are gone by now, so the strings are separated by single NULs. The units a,
      // NUL, b give start 0 and end 1, then start 2 and end 3, and the output a\0b with a visible
      // backslash and zero. An empty list takes one pass and yields an empty string.
      while (start <= text.size()) {
        size_t end = text.find(u'\0', start);
        if (end == std::u16string::npos) end = text.size();
        // The separator goes before each string but the first, which is the one that starts at 0.
        if (start) out += "\\0";
        out += win::Utf16ToUtf8(text.substr(start, end - start));
        start = end + 1;
      }
      return out;
    }
    case win::REG_DWORD:
      if (bytes.size() != 4) break;
      uint32_t d;
      // Copied with memcpy because the buffer need not be aligned for an integer. The bytes are
      // taken in the host's order, the same way EncodeData writes them.
      std::memcpy(&d, bytes.data(), 4);
      std::snprintf(buf, sizeof buf, "0x%x", d);
      return buf;
    case win::REG_QWORD:
      if (bytes.size() != 8) break;
      uint64_t q;
      std::memcpy(&q, bytes.data(), 8);
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(q));
      return buf;
    default:
      break;
  }
  return Hex(bytes);
}

std::string ValueLine(const std::u16string& name, DWORD type, const std::string& data) {
  const char* typeName = TypeName(type);
  std::string typeText = typeName ? typeName : "REG_0x" + std::to_string(type);
  return "    " + (name.empty() ? std::string("(Default)") : win::Utf16ToUtf8(name)) + "    " +
         typeText + "    " + FormatData(type, data) + "\n";
}

// Prints "ERROR: ..." for a registry error code, as reg.exe words it, and returns the exit
// status 1.
int Failure(LONG rc) {
  std::string text;
  // Both codes mean that something on the path is missing, and they share one message.
  if (rc == win::ERROR_FILE_NOT_FOUND || rc == win::ERROR_PATH_NOT_FOUND) {
    text = kNotFound;
  } else if (rc == win::ERROR_BAD_PATHNAME) {
    text = "ERROR: Invalid key name.";
  } else {
    text = "ERROR: " + rtool::SystemMessage(static_cast<DWORD>(rc));
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// Asks on the terminal; true for an answer starting with y.
bool Confirm(const std::string& question) {
  std::printf("%s (Yes/No)? ", question.c_str());
  // The question does not end in a newline, so without the flush it could stay in the buffer while
  // the program waits for input.
  std::fflush(stdout);
  std::string answer;
  // End of input counts as an empty answer and so as no. A script that runs without /f and with a
  // closed stdin cancels the change.
  if (!std::getline(std::cin, answer)) answer.clear();
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// A value read whole: name, type, data.
struct Value {
  std::u16string name;
  DWORD type = 0;
  std::string data;
};

LONG ReadValues(HKEY key, std::vector<Value>* values) {
  DWORD count = 0, maxName = 0, maxData = 0;
  LONG rc = win::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                                  &maxName, &maxData, nullptr, nullptr);
  if (rc != win::ERROR_SUCCESS) return rc;
  for (DWORD i = 0; i < count; ++i) {
    std::u16string name(maxName + 1, u'\0');
    std::string data(maxData, '\0');
    DWORD nameLen = maxName + 1, dataLen = maxData, type = 0;
    rc = win::RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type,
                            reinterpret_cast<BYTE*>(data.data()), &dataLen);
    if (rc == win::ERROR_NO_MORE_ITEMS) break;
    if (rc != win::ERROR_SUCCESS) return rc;
    values->push_back({name.substr(0, nameLen), type, data.substr(0, dataLen)});
  }
  return win::ERROR_SUCCESS;
}

// Collects the names before the callers open or print anything below the key. The loop has no
// count and ends when the enumeration reports no more items.
LONG ReadSubkeys(HKEY key, std::vector<std::u16string>* names) {
  for (DWORD i = 0;; ++i) {
    char16_t name[512];
    // Set again on each pass because the call overwrites it with the length of the name. The
    // registry limits a key name to 255 characters, so 512 units leave room for the terminator.
    DWORD len = 512;
    LONG rc = win::RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == win::ERROR_NO_MORE_ITEMS) return win::ERROR_SUCCESS;
    if (rc != win::ERROR_SUCCESS) return rc;
    names->emplace_back(name, len);
  }
}

// The parsed command line shared by the three operations. With neither hasValue nor allValues set,
// the operation concerns the key itself. hasValue with an empty value means the key's default
// value.
struct Options {
  KeyName key;
  bool hasValue = false;  // /v or /ve
  std::u16string value;
  bool allValues = false;  // /va
  bool recurse = false;    // query /s
  bool force = false;
  bool typeGiven = false;
  DWORD type = win::REG_SZ;
  bool dataGiven = false;
  std::string data;
  // Two characters, a backslash and a zero as typed on the command line, not a NUL.
  std::string separator = "\\0";
  // Combined with the access rights when Query, Add and Delete open the key under its root.
  REGSAM view = win::KEY_WOW64_64KEY;
};

// Accepts both / and - before the name, without regard to case, so "-V" is the same as "/v". The
// check of the first character also keeps substr(1) away from an empty string.
bool IsSwitch(const std::string& a, const char* name) {
  return (a[0] == '/' || a[0] == '-') && SameNoCase(a.substr(1), name);
}

// Parses the arguments after the operation; "" on success, else the usage message.
std::string ParseOptions(const std::string& op, const Args& args, Options* o) {
  if (args.empty()) return "a key is needed";
  if (!ParseKey(args[0], &o->key)) return "invalid key name '" + args[0] + "'";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following argument and advances i, so the loop does not see it again. It is taken
    // as it stands even when it looks like a switch: "/d /f" stores the text "/f" and does not set
    // force.
    auto next = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string text;
    if (a.empty()) return "empty argument";
    if (IsSwitch(a, "v")) {
      // One command names at most one value, so a second /v fails here just like a missing name.
      if (o->hasValue || o->allValues || !next(&text)) return "/v needs one value name";
      o->hasValue = true;
      o->value = win::Utf8ToUtf16(text);
    } else if (IsSwitch(a, "ve")) {
      if (o->hasValue || o->allValues) return "/v, /ve and /va exclude each other";
      o->hasValue = true;
      o->value.clear();
    } else if (IsSwitch(a, "va") && op == "delete") {
      if (o->hasValue) return "/v, /ve and /va exclude each other";
      o->allValues = true;
    } else if (IsSwitch(a, "s") && op == "query") {
      // /s depends on the operation: recursion for query, a separator for add. For delete it
      // matches neither branch and ends as an unknown option.
      o->recurse = true;
    } else if (IsSwitch(a, "s") && op == "add") {
      // An empty separator must be refused. EncodeData would find it at the current position each
      // time and its splitting loop would not advance.
      if (!next(&o->separator) || o->separator.empty()) return "/s needs a separator";
    } else if (IsSwitch(a, "t") && op == "add") {
      if (!next(&text) || !ParseType(text, &o->type)) return "/t needs a type (see --help)";
      o->typeGiven = true;
    } else if (IsSwitch(a, "d") && op == "add") {
      if (!next(&o->data)) return "/d needs data";
      o->dataGiven = true;
    } else if (IsSwitch(a, "f") && op != "query") {
      o->force = true;
    } else if (IsSwitch(a, "reg:64")) {
      // The views do not exclude each other; the last one given counts.
      o->view = win::KEY_WOW64_64KEY;
    } else if (IsSwitch(a, "reg:32")) {
      o->view = win::KEY_WOW64_32KEY;
    } else {
      return a + ": unknown option";
    }
  }
  // Without a value name, add just creates the key, so a type or data would have nowhere to go.
  if ((o->typeGiven || o->dataGiven) && !o->hasValue) return "/t and /d need /v or /ve";
  return "";
}

// The stored bytes of DATA for a type; false when DATA does not fit the type.
bool EncodeData(const Options& o, std::string* bytes) {
  auto wide = [&](const std::u16string& text) {
    bytes->append(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
  };
  switch (o.type) {
    case win::REG_SZ:
    case win::REG_EXPAND_SZ:
      wide(win::Utf8ToUtf16(o.data));
      return true;
    case win::REG_MULTI_SZ: {
      // Empty strings cannot be held (an empty string ends the list), so they are dropped.
      size_t start = 0;
      while (start < o.data.size()) {
        size_t end = o.data.find(o.separator, start);
        if (end == std::string::npos) end = o.data.size();
        if (end > start) wide(win::Utf8ToUtf16(o.data.substr(start, end - start)));
        start = end + o.separator.size();
      }
      wide(u"");
      return true;
    }
    case win::REG_DWORD:
    case win::REG_QWORD: {
      uint64_t v = 0;
      bool dword = o.type == win::REG_DWORD;
      if (!rtool::ParseUnsigned(o.dataGiven ? o.data : "0", dword ? 0xFFFFFFFFull : ~0ull, &v))
        return false;
      if (dword) {
        auto d = static_cast<uint32_t>(v);
        bytes->append(reinterpret_cast<const char*>(&d), 4);
      } else {
        bytes->append(reinterpret_cast<const char*>(&v), 8);
      }
      return true;
    }
    default: {  // REG_BINARY, REG_NONE: hex digits
      if (o.data.size() % 2) return false;
      for (size_t i = 0; i < o.data.size(); i += 2) {
        uint64_t b = 0;
        if (!std::isxdigit(static_cast<unsigned char>(o.data[i])) ||
            !std::isxdigit(static_cast<unsigned char>(o.data[i + 1])) ||
            !rtool::ParseUnsigned("0x" + o.data.substr(i, 2), 0xFF, &b))
          return false;
        bytes->push_back(static_cast<char>(b));
      }
      return true;
    }
  }
}

// Prints a key and its values, then its subkeys: their paths, or (recurse) each one the same way.
LONG PrintTree(HKEY key, const std::string& display, bool recurse) {
  std::vector<Value> values;
  if (LONG rc = ReadValues(key, &values)) return rc;
  std::printf("\n%s\n", display.c_str());
  for (const Value& v : values) std::fputs(ValueLine(v.name, v.type, v.data).c_str(), stdout);
  std::vector<std::u16string> subkeys;
  if (LONG rc = ReadSubkeys(key, &subkeys)) return rc;
  if (!recurse) {
    if (!subkeys.empty()) std::printf("\n");
    for (const auto& name : subkeys)
      std::printf("%s\\%s\n", display.c_str(), win::Utf16ToUtf8(name).c_str());
    return win::ERROR_SUCCESS;
  }
  for (const auto& name : subkeys) {
    win::ScopedKey sub;
    if (LONG rc = win::RegOpenKeyExW(key, name.c_str(), 0, win::KEY_READ, sub.Receive())) return rc;
    if (LONG rc = PrintTree(sub.Get(), display + "\\" + win::Utf16ToUtf8(name), true)) return rc;
  }
  return win::ERROR_SUCCESS;
}

// Prints every key at or below key that holds the value; counts them in *matches.
LONG SearchValue(HKEY key, const std::string& display, const std::u16string& name, int* matches) {
  DWORD type = 0, size = 0;
  LONG rc = win::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  if (rc == win::ERROR_SUCCESS) {
    std::string data(size, '\0');
    rc = win::RegQueryValueExW(key, name.c_str(), nullptr, &type,
                               reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc != win::ERROR_SUCCESS) return rc;
    std::printf("\n%s\n%s", display.c_str(), ValueLine(name, type, data.substr(0, size)).c_str());
    ++*matches;
  } else if (rc != win::ERROR_FILE_NOT_FOUND) {
    return rc;
  }
  std::vector<std::u16string> subkeys;
  if (LONG rc2 = ReadSubkeys(key, &subkeys)) return rc2;
  for (const auto& sub : subkeys) {
    win::ScopedKey child;
    if (LONG rc2 = win::RegOpenKeyExW(key, sub.c_str(), 0, win::KEY_READ, child.Receive()))
      return rc2;
    if (LONG rc2 = SearchValue(child.Get(), display + "\\" + win::Utf16ToUtf8(sub), name, matches))
      return rc2;
  }
  return win::ERROR_SUCCESS;
}

int Query(const Options& o) {
  win::ScopedKey key;
  if (LONG rc = win::RegOpenKeyExW(o.key.root, o.key.sub.c_str(), 0, win::KEY_READ | o.view,
                                   key.Receive()))
    return Failure(rc);
  if (!o.hasValue) {
    if (LONG rc = PrintTree(key.Get(), o.key.display, o.recurse)) return Failure(rc);
    return 0;
  }
  if (o.recurse) {
    int matches = 0;
    if (LONG rc = SearchValue(key.Get(), o.key.display, o.value, &matches)) return Failure(rc);
    std::printf("End of search: %d match(es) found.\n", matches);
    return matches ? 0 : 1;
  }
  // The value as stored, its name in its own case.
  std::vector<Value> values;
  if (LONG rc = ReadValues(key.Get(), &values)) return Failure(rc);
  for (const Value& v : values) {
    if (win::EqualsNoCase(v.name, o.value)) {
      std::printf("\n%s\n%s\n", o.key.display.c_str(), ValueLine(v.name, v.type, v.data).c_str());
      return 0;
    }
  }
  if (!o.value.empty()) return Failure(win::ERROR_FILE_NOT_FOUND);
  std::printf("\n%s\n    (Default)    REG_SZ    (value not set)\n\n", o.key.display.c_str());
  return 0;
}

// These two strings are passed to printf as the format itself, so they must not contain a percent
// sign.
const char kDone[] = "The operation completed successfully.\n";
const char kCanceled[] = "The operation was canceled by the user.\n";

int Add(const Options& o) {
  std::string bytes;
  if (o.hasValue && !EncodeData(o, &bytes))
    return UsageError(o.data, "the data does not fit the type");
  win::ScopedKey key;
  if (LONG rc = win::RegCreateKeyExW(
          o.key.root, o.key.sub.c_str(), 0, nullptr, win::REG_OPTION_NON_VOLATILE,
          win::KEY_READ | win::KEY_WRITE | o.view, nullptr, key.Receive(), nullptr))
    return Failure(rc);
  if (o.hasValue) {
    LONG rc = win::RegQueryValueExW(key.Get(), o.value.c_str(), nullptr, nullptr, nullptr, nullptr);
    std::string shown = o.value.empty() ? "(Default)" : win::Utf16ToUtf8(o.value);
    if (rc == win::ERROR_SUCCESS && !o.force && !Confirm("Value " + shown + " exists, overwrite")) {
      std::printf(kCanceled);
      return 1;
    }
    rc = win::RegSetValueExW(key.Get(), o.value.c_str(), 0, o.type,
                             reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size()));
    if (rc != win::ERROR_SUCCESS) return Failure(rc);
  }
  std::printf(kDone);
  return 0;
}

int Delete(const Options& o) {
  if (!o.hasValue && !o.allValues) {
    if (o.key.sub.empty()) return UsageError(o.key.display, "a root key cannot be deleted");
    size_t cut = o.key.sub.rfind(u'\\');
    std::u16string parentPath = cut == std::u16string::npos ? u"" : o.key.sub.substr(0, cut);
    std::u16string leaf = cut == std::u16string::npos ? o.key.sub : o.key.sub.substr(cut + 1);
    win::ScopedKey parent;
    if (LONG rc = win::RegOpenKeyExW(o.key.root, parentPath.c_str(), 0, win::KEY_READ | o.view,
                                     parent.Receive()))
      return Failure(rc);
    {
      win::ScopedKey probe;
      if (LONG rc =
              win::RegOpenKeyExW(parent.Get(), leaf.c_str(), 0, win::KEY_READ, probe.Receive()))
        return Failure(rc);
    }
    if (!o.force && !Confirm("Permanently delete the registry key " + o.key.display)) {
      std::printf(kCanceled);
      return 1;
    }
    if (LONG rc = win::SHDeleteKeyW(parent.Get(), leaf.c_str())) return Failure(rc);
    std::printf(kDone);
    return 0;
  }
  win::ScopedKey key;
  if (LONG rc =
          win::RegOpenKeyExW(o.key.root, o.key.sub.c_str(), 0,
                             win::KEY_QUERY_VALUE | win::KEY_SET_VALUE | o.view, key.Receive()))
    return Failure(rc);
  std::vector<std::u16string> names;
  if (o.allValues) {
    std::vector<Value> values;
    if (LONG rc = ReadValues(key.Get(), &values)) return Failure(rc);
    for (const Value& v : values) names.push_back(v.name);
    if (!o.force && !Confirm("Delete all values under the registry key " + o.key.display)) {
      std::printf(kCanceled);
      return 1;
    }
  } else {
    LONG rc = win::RegQueryValueExW(key.Get(), o.value.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != win::ERROR_SUCCESS) return Failure(rc);
    std::string shown = o.value.empty() ? "(Default)" : win::Utf16ToUtf8(o.value);
    if (!o.force && !Confirm("Delete the registry value " + shown)) {
      std::printf(kCanceled);
      return 1;
    }
    names.push_back(o.value);
  }
  for (const auto& name : names)
    if (LONG rc = win::RegDeleteValueW(key.Get(), name.c_str())) return Failure(rc);
  std::printf(kDone);
  return 0;
}

}  // namespace

int CmdReg(const Args& args) {
  // Both cases print the help, but a call without arguments is a usage error and returns 2, while
  // an explicit request returns 0.
  if (WantsHelp(args) || args.empty()) {
    std::printf("%s", kHelp);
    return args.empty() ? 2 : 0;
  }
  std::string op = args[0];
  // ParseOptions and the tests below compare with lower-case names, so "QUERY" works too. The cast
  // is needed because tolower is undefined for negative char values.
  for (auto& c : op) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (op != "query" && op != "add" && op != "delete")
    return UsageError(args[0], "unknown operation (query, add or delete)");
  Options o;
  std::string error = ParseOptions(op, Args(args.begin() + 1, args.end()), &o);
  if (!error.empty()) return UsageError("", error);
  if (op == "query") return Query(o);
  if (op == "add") return Add(o);
  // The check above let three operations through, so delete is the one left.
  return Delete(o);
}

}  // namespace winprefix
