/*
 * Gives the emulated Windows C runtime its random numbers, its locale state and its test for white
 * space. A locale request is resolved against a fixed table into a canonical text and a code page,
 * stored per category, and answered with a text whose pointer stays valid. The locale state is one
 * process-wide object whose mutex the public functions take before they touch it, while the random
 * state belongs to each thread. The white-space test depends on neither.
 */
#include "win/crt_runtime.h"

#include <array>
#include <cstring>
#include <mutex>
#include <set>

#include "win/codepage.h"
#include "win/emu/prefix.h"

namespace win {

namespace {

// A thread that has not called srand starts as if seeded with 1, and seeding one thread leaves the
// others alone.
thread_local uint32_t t_randState = 1;

// A locale the runtime knows by name.
struct KnownLocale {
  const char* language;
  const char* country;
  const char* countryBefore8;  // the country's name on Windows before 8, when it differed
  UINT codePage;
  const char* aliases;  // lower case, separated by '|'
};

// Order matters: searches take the first match, and DefaultLocale falls back to the entry at index
// 2.
const KnownLocale kLocales[] = {
    {"Chinese (Simplified)", "China", "People's Republic of China", 936,
     "chinese|chinese-simplified|chs|chinese_china|zh-cn|zh_cn|chinese (simplified)"},
    {"Chinese (Traditional)", "Taiwan", nullptr, 950, "chinese-traditional|cht|zh-tw|zh_tw"},
    {"English", "United States", nullptr, 1252,
     "english|american|american english|american-english|english-american|english-us|"
     "english-usa|enu|usa|us|en-us|en_us"},
    {"English", "United Kingdom", nullptr, 1252, "english-uk|eng|uk|gb|en-gb|en_gb"},
    {"Japanese", "Japan", nullptr, 932, "japanese|jpn|ja-jp|ja_jp"},
    {"Korean", "Korea", nullptr, 949, "korean|kor|ko-kr|ko_kr"},
    {"German", "Germany", nullptr, 1252, "german|deu|de-de|de_de"},
    {"French", "France", nullptr, 1252, "french|fra|fr-fr|fr_fr"},
    {"Russian", "Russia", nullptr, 1251, "russian|rus|ru-ru|ru_ru"},
};

// The runtime's categories in the order its composite text lists them.
constexpr int kCategoryCount = 5;
const char* const kCategoryNames[kCategoryCount] = {"LC_COLLATE", "LC_CTYPE", "LC_MONETARY",
                                                    "LC_NUMERIC", "LC_TIME"};
const int kHostCategories[kCategoryCount] = {LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_NUMERIC,
                                             LC_TIME};
// Index of LC_CTYPE in both arrays above and in RuntimeLocale::categories, so it must follow any
// reordering.
constexpr int kCtype = 1;

struct CategoryLocale {
  std::string text = "C";
  UINT codePage = kCLocaleCodePage;
};

struct RuntimeLocale {
  std::mutex lock;
  std::array<CategoryLocale, kCategoryCount> categories;
  std::set<std::string> texts;  // every text handed out, so its pointer stays valid
};

RuntimeLocale& Locale() {
  // Never deleted, so the state and the texts handed out can still be used while static objects
  // are destroyed at exit.
  static auto* locale = new RuntimeLocale;
  return *locale;
}

// Changes ASCII letters only and so does not depend on the locale set here; other bytes pass
// through.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Compares whole entries between bars, so "chinese" does not match "chinese-simplified". The name
// must already be in lower case.
bool HasAlias(const KnownLocale& l, const std::string& name) {
  std::string aliases = l.aliases;
  size_t start = 0;
  while (start <= aliases.size()) {
    size_t bar = aliases.find('|', start);
    if (bar == std::string::npos) bar = aliases.size();
    if (aliases.compare(start, bar - start, name) == 0) return true;
    start = bar + 1;
  }
  return false;
}

bool BeforeWindows8() {
  MachineFacts f = Facts();
  // Windows 8 is version 6.2, so 6.1 gives true and 10.0 gives false.
  return f.majorVersion < 6 || (f.majorVersion == 6 && f.minorVersion < 2);
}

const char* CountryOf(const KnownLocale& l) {
  return l.countryBefore8 && BeforeWindows8() ? l.countryBefore8 : l.country;
}

// The machine's default locale, chosen by its ANSI code page.
const KnownLocale& DefaultLocale() {
  UINT acp = GetACP();
  for (const KnownLocale& l : kLocales) {
    // Several entries share 1252, and the country test settles that code page on the United
    // States.
    if (l.codePage == acp && (acp != 1252 || std::strcmp(l.country, "United States") == 0))
      return l;
  }
  return kLocales[2];  // English_United States
}

// Asks only for the length of one converted letter; a code page that cannot convert it does not
// give 1.
bool CodePageUsable(UINT cp) { return MultiByteToWideChar(cp, 0, "a", 1, nullptr, 0) == 1; }

// Resolves one locale name (not composite). False for a name the runtime does not know.
bool ResolveName(const std::string& name, CategoryLocale* out) {
  // Only the exact upper-case "C" is taken here; a lower-case "c" finds no table entry and fails.
  if (name == "C") {
    *out = CategoryLocale();
    return true;
  }
  std::string language = name, page;
  if (size_t dot = name.rfind('.'); dot != std::string::npos) {
    language = name.substr(0, dot);
    page = name.substr(dot + 1);
  }
  const KnownLocale* found = nullptr;
  // Both "" and ".932" come here: the first keeps the default locale's code page, the second
  // replaces it.
  if (language.empty()) {
    found = &DefaultLocale();
  } else {
    std::string lower = Lower(language);
    for (const KnownLocale& l : kLocales) {
      std::string full = Lower(std::string(l.language) + "_" + l.country);
      // Both country names are accepted on every Windows version; the version decides only which
      // one CountryOf puts in the result.
      std::string before =
          l.countryBefore8 ? Lower(std::string(l.language) + "_" + l.countryBefore8) : "";
      if (HasAlias(l, lower) || lower == full || (!before.empty() && lower == before)) {
        found = &l;
        break;
      }
    }
  }
  if (!found) return false;
  UINT cp = found->codePage;
  if (!page.empty()) {
    std::string upper = Lower(page);
    if (upper == "acp") {
      cp = GetACP();
    } else if (upper == "ocp") {
      // The OEM code page differs from the ANSI one for 1252 and 1251; for the other entries, such
      // as 932, they are the same.
      cp = found->codePage == 1252 ? 437 : found->codePage == 1251 ? 866 : found->codePage;
    } else {
      // At most five digits keeps std::stoul from throwing, as the largest value is 99999.
      if (page.find_first_not_of("0123456789") != std::string::npos || page.size() > 5)
        return false;
      cp = static_cast<UINT>(std::stoul(page));
    }
    if (!CodePageUsable(cp)) return false;
  }
  out->codePage = cp;
  // The text is canonical whatever alias was given: "jpn" becomes "Japanese_Japan.932".
  // ResolveName accepts this form again, so a saved text can be restored.
  out->text = std::string(found->language) + "_" + CountryOf(*found) + "." + std::to_string(cp);
  return true;
}

int CategoryIndex(int category) {
  for (int i = 0; i < kCategoryCount; ++i)
    if (kHostCategories[i] == category) return i;
  return -1;
}

// REQUIRES: the locale lock is held.
char* Hand(RuntimeLocale& rt, const std::string& text) {
  // Set nodes do not move and nothing is erased, so the pointer outlives the lock and later
  // changes. Equal texts share one pointer, so callers must not write through it.
  return const_cast<char*>(rt.texts.insert(text).first->c_str());
}

// REQUIRES: the locale lock is held.
std::string AllText(const RuntimeLocale& rt) {
  bool same = true;
  // One text stands for all categories when they agree. With only LC_CTYPE set to Japanese, the
  // result starts "LC_COLLATE=C;LC_CTYPE=Japanese_Japan.932;", a form ApplyComposite reads back.
  for (const auto& c : rt.categories) same = same && c.text == rt.categories[0].text;
  if (same) return rt.categories[0].text;
  std::string out;
  for (int i = 0; i < kCategoryCount; ++i) {
    if (i) out += ';';
    out += std::string(kCategoryNames[i]) + "=" + rt.categories[i].text;
  }
  return out;
}

// "LC_COLLATE=...;LC_CTYPE=...": sets each category named. False (nothing set) on any error.
bool ApplyComposite(RuntimeLocale& rt, const std::string& text) {
  // Works on a copy, so an error in a later part discards the earlier ones. Categories not named
  // keep their locale, and the last of two parts for one category wins.
  std::array<CategoryLocale, kCategoryCount> next = rt.categories;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    size_t eq = part.find('=');
    if (eq == std::string::npos) return false;
    int index = -1;
    for (int i = 0; i < kCategoryCount; ++i)
      if (part.compare(0, eq, kCategoryNames[i]) == 0) index = i;
    if (index < 0 || !ResolveName(part.substr(eq + 1), &next[index])) return false;
    start = end + 1;
  }
  rt.categories = next;
  return true;
}

}  // namespace

void srand(unsigned int seed) { t_randState = seed; }

int rand() {
  t_randState = t_randState * 214013u + 2531011u;
  // Returns bits 16 to 30 of the state, 0 to 32767. From seed 1 the state becomes 2745024, and the
  // first number is 41.
  return static_cast<int>((t_randState >> 16) & 0x7FFF);
}

// A null locale only queries. An unknown category or name returns null and changes nothing.
char* setlocale(int category, const char* locale) {
  RuntimeLocale& rt = Locale();
  std::lock_guard<std::mutex> guard(rt.lock);
  // From here on, -1 stands for all categories, because unknown ones are refused on the next line.
  int index = category == LC_ALL ? -1 : CategoryIndex(category);
  if (category != LC_ALL && index < 0) return nullptr;
  if (locale) {
    std::string name = locale;
    if (category == LC_ALL && name.rfind("LC_", 0) == 0) {
      if (!ApplyComposite(rt, name)) return nullptr;
    } else {
      CategoryLocale resolved;
      if (!ResolveName(name, &resolved)) return nullptr;
      if (index < 0) {
        rt.categories.fill(resolved);
      } else {
        rt.categories[index] = resolved;
      }
    }
  }
  return Hand(rt, index < 0 ? AllText(rt) : rt.categories[index].text);
}

UINT RuntimeCodePage() {
  RuntimeLocale& rt = Locale();
  std::lock_guard<std::mutex> guard(rt.lock);
  return rt.categories[kCtype].codePage;
}

void ResetRuntimeLocale() {
  RuntimeLocale& rt = Locale();
  std::lock_guard<std::mutex> guard(rt.lock);
  // Leaves the set of texts alone, so pointers returned earlier by setlocale stay valid.
  rt.categories.fill(CategoryLocale());
}

int iswspace(char16_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // Settles the remaining characters below 0x85 before the longer list of Unicode spaces is tried.
  if (c < 0x85) return 0;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
                 c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000
             ? 1
             : 0;
}

}  // namespace win
