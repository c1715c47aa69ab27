// The layering of the sources, checked: every #include "..." of src/ and tools/ names a file of
// its own subsystem or of one the matrix below lets that subsystem use. The matrix is the one
// place the arrows are written down; a new subsystem or a new arrow is a line here.
//
// A subsystem is a folder: src/<name> is "<name>", tools/<name> is "tools/<name>", and the
// public header folder include/ is "include". The platform layer is four rooms: its contract
// headers (src/win/*.h, "win"), the emulated machine ("win/emu"), the forwarders to the real API
// ("win/native") and what both backends compile ("win/shared"). An include is looked up as the
// compiler looks it up: beside the including file, then under src/ and include/, then (for tools
// only) under tools/. Same-subsystem includes are always allowed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Rule {
  const char* subsystem;
  std::vector<std::string> mayInclude;
};

// What each subsystem may include, lowest first: the closure of what its library links with.
// The arrows run entry -> update/setup -> engine -> net -> formats/log/usage/component -> util
// -> win.
const Rule kMatrix[] = {
    // The contract headers stand alone; the backends implement them. Nothing of the library
    // includes a backend: the emulation's own calls (win/emu) are for tests and the Linux tools.
    {"win", {}},
    {"win/shared", {"win"}},
    {"win/emu", {"win"}},
    {"win/native", {"win"}},
    // The public header is below every subsystem: util's COM base implements its IUnknown.
    {"util", {"win", "include"}},
    {"log", {"util", "win"}},
    {"formats", {"util", "win"}},
    {"usage", {"util", "win"}},
    {"component", {"util", "win", "include"}},
    {"net", {"formats", "log", "util", "win", "include"}},
    {"engine", {"net", "formats", "log", "util", "win"}},
    {"update", {"engine", "net", "formats", "log", "util", "win", "include"}},
    {"setup", {"component", "usage", "util", "win", "include"}},
    {"entry",
     {"update", "setup", "engine", "component", "net", "formats", "log", "usage", "util", "win",
      "include"}},
    {"include", {}},
    // The tools: each a program (or, rtally, a library) over the layers it drives.
    {"tools/common", {"usage", "util", "win"}},
    // rhost's Linux target reads the prefix it runs in.
    {"tools/rhost", {"tools/common", "win", "win/emu", "include"}},
    {"tools/winprefix", {"tools/common", "win", "win/emu"}},
    {"tools/rtally", {"usage", "win"}},
    {"tools/rpublish", {"tools/common", "formats", "util", "win", "win/emu"}},
    // rserver answers the version check with the answer rpublish builds.
    {"tools/rserver", {"tools/common", "tools/rpublish", "formats", "util", "win", "win/emu"}},
};

const Rule* FindRule(const std::string& subsystem) {
  for (const Rule& rule : kMatrix)
    if (subsystem == rule.subsystem) return &rule;
  return nullptr;
}

// One include the matrix does not allow (or that names no file of the tree).
struct Violation {
  std::string file;  // relative to the tree's root
  int line;
  std::string text;  // what was wrong, with the edge
};

struct CheckResult {
  std::vector<Violation> violations;
  int includes = 0;  // quoted includes read
};

// The subsystem of a file given relative to the root: "engine", "win/emu", "tools/rhost",
// "include"; empty for a file outside src/, tools/ and include/.
std::string SubsystemOf(const fs::path& relative) {
  auto part = relative.begin();
  if (part == relative.end()) return {};
  const std::string top = part->string();
  if (top == "include") return "include";
  if (top != "src" && top != "tools") return {};
  if (++part == relative.end()) return {};
  fs::path next = *part;
  if (++part == relative.end()) return {};  // a file directly in src/ or tools/
  if (top == "tools") return "tools/" + next.string();
  // src/win/<room>/...: a backend's room; src/win/<file>: the contract.
  if (next == "win" && std::next(part) != relative.end()) return "win/" + part->string();
  return next.string();
}

// Files the build generates (src/win/native/gen-sdk-names writes them into the build folder);
// an include of one stays inside its own subsystem.
const std::set<std::string> kGenerated = {"win/native/sdk_undef.inc", "win/native/sdk_values.inc"};

// Where the compiler finds the include, relative to root; nullopt when nowhere.
std::optional<fs::path> Resolve(const fs::path& root, const fs::path& includer,
                                const std::string& name) {
  std::vector<fs::path> bases = {includer.parent_path(), "src", "include"};
  if (*includer.begin() == "tools") bases.push_back("tools");
  for (const fs::path& base : bases) {
    fs::path candidate = (base / name).lexically_normal();
    if (fs::is_regular_file(root / candidate)) return candidate;
  }
  return std::nullopt;
}

// Reads every quoted include of the C++ files under root/src and root/tools.
CheckResult CheckTree(const fs::path& root) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  static const std::set<std::string> kSources = {".h", ".hpp", ".cpp", ".cc", ".c"};
  CheckResult result;
  std::vector<fs::path> files;
  for (const char* top : {"src", "tools"}) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (entry.is_regular_file() && kSources.count(entry.path().extension().string()))
        files.push_back(fs::relative(entry.path(), root));
    }
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string from = SubsystemOf(file);
    const Rule* rule = FindRule(from);
    std::ifstream in(root / file);
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
      std::smatch match;
      if (!std::regex_search(text, match, kInclude)) continue;
      ++result.includes;
      const std::string name = match[1];
      auto fail = [&](const std::string& why) {
        result.violations.push_back({file.string(), line, why});
      };
      if (!rule) {
        fail("subsystem '" + from + "' is not in the matrix");
        continue;
      }
      if (kGenerated.count(name) && from == "win/native") continue;
      std::optional<fs::path> target = Resolve(root, file, name);
      if (!target) {
        fail("\"" + name + "\" names no file of the tree");
        continue;
      }
      const std::string to = SubsystemOf(*target);
      if (to == from) continue;
      if (std::find(rule->mayInclude.begin(), rule->mayInclude.end(), to) == rule->mayInclude.end())
        fail(from + " -> " + to + " (\"" + name + "\") is not in the matrix");
    }
  }
  return result;
}

std::string Describe(const std::vector<Violation>& violations) {
  std::string out;
  for (const Violation& v : violations)
    out += v.file + ":" + std::to_string(v.line) + ": " + v.text + "\n";
  return out;
}

TEST(IncludeCheckTest, EveryIncludeOfTheSourcesFollowsTheMatrix) {
  CheckResult result = CheckTree(RC_SOURCE_DIR);
  // The tree was really read: the sources hold hundreds of quoted includes.
  EXPECT_GT(result.includes, 300);
  EXPECT_TRUE(result.violations.empty()) << Describe(result.violations);
}

// The matrix is a layering: no subsystem reaches itself through its arrows, and every arrow
// points at a subsystem the matrix knows.
TEST(IncludeCheckTest, MatrixHasNoCycle) {
  std::map<std::string, int> state;  // 1 on the current path, 2 done
  std::function<bool(const std::string&)> acyclic = [&](const std::string& name) {
    if (state[name] == 1) return false;
    if (state[name] == 2) return true;
    state[name] = 1;
    const Rule* rule = FindRule(name);
    EXPECT_NE(rule, nullptr) << "arrow to '" << name << "', which the matrix does not list";
    if (rule) {
      for (const std::string& next : rule->mayInclude)
        if (!acyclic(next)) {
          ADD_FAILURE() << "cycle through " << name << " -> " << next;
          return false;
        }
    }
    state[name] = 2;
    return true;
  };
  for (const Rule& rule : kMatrix) EXPECT_TRUE(acyclic(rule.subsystem)) << rule.subsystem;
}

// A small source tree in a temporary folder of its own, for the check to read.
class FixtureTree {
 public:
  explicit FixtureTree(const std::string& name)
      : m_root(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(m_root);
  }
  ~FixtureTree() { fs::remove_all(m_root); }
  void Write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((m_root / relative).parent_path());
    std::ofstream(m_root / relative) << text;
  }
  const fs::path& Root() const { return m_root; }

 private:
  fs::path m_root;
};

// The check itself, on a small tree: an upward include is reported with its file, line and
// edge; includes beside the file, of the public header and of an allowed subsystem pass; a
// folder the matrix does not know and a name that resolves nowhere are reported too.
TEST(IncludeCheckTest, ReportsFileLineAndEdgeOfAWrongInclude) {
  FixtureTree tree("include_check");
  auto write = [&](const fs::path& relative, const std::string& text) {
    tree.Write(relative, text);
  };
  write("include/rcomponent.h", "");
  write("src/update/update_process.h", "");
  write("src/util/ascii_case.h", "");
  write("src/engine/local.h", "");
  write("src/engine/sink.cpp",
        "#include \"local.h\"\n"
        "#include \"util/ascii_case.h\"\n"
        "  #  include \"update/update_process.h\"\n"
        "#include <string>\n");
  write("src/update/update.cpp", "#include \"rcomponent.h\"\n#include \"engine/local.h\"\n");
  write("src/extra/thing.cpp", "#include \"util/ascii_case.h\"\n");
  write("tools/rhost/main.cpp", "#include \"rcomponent.h\"\n#include \"missing.h\"\n");
  CheckResult result = CheckTree(tree.Root());

  EXPECT_EQ(result.includes, 8);
  ASSERT_EQ(result.violations.size(), 3u) << Describe(result.violations);
  EXPECT_EQ(
      Describe(result.violations),
      "src/engine/sink.cpp:3: engine -> update (\"update/update_process.h\") is not in the matrix\n"
      "src/extra/thing.cpp:1: subsystem 'extra' is not in the matrix\n"
      "tools/rhost/main.cpp:2: \"missing.h\" names no file of the tree\n");
}

// The rooms of the platform layer, on a small tree: the library and the contract headers reach
// neither backend; a backend reaches the contract but not the other backend; the Linux tools may
// drive the emulated machine, the Windows-built statistics stand-in may not.
TEST(IncludeCheckTest, OnlyTestsAndTheLinuxToolsReachTheEmulation) {
  FixtureTree tree("include_check_rooms");
  auto write = [&](const fs::path& relative, const std::string& text) {
    tree.Write(relative, text);
  };
  write("src/win/file.h", "");
  write("src/win/emu/prefix.h", "#include \"win/file.h\"\n");
  write("src/win/emu/file.cpp", "#include \"win/emu/prefix.h\"\n#include \"win/native/sdk.h\"\n");
  write("src/win/native/sdk.h", "#include \"win/file.h\"\n#include \"win/native/sdk_undef.inc\"\n");
  write("src/win/native/file.cpp", "#include \"win/native/sdk.h\"\n");
  write("src/win/shared/names.cpp", "#include \"win/file.h\"\n");
  write("src/win/sync.h", "#include \"win/emu/prefix.h\"\n");
  write("src/engine/replace.cpp",
        "#include \"win/file.h\"\n#include \"win/emu/prefix.h\"\n#include \"win/native/sdk.h\"\n");
  write("tools/winprefix/main.cpp", "#include \"win/emu/prefix.h\"\n");
  write("tools/rtally/rtally.cpp", "#include \"win/file.h\"\n#include \"win/emu/prefix.h\"\n");
  CheckResult result = CheckTree(tree.Root());

  EXPECT_EQ(result.includes, 14);
  EXPECT_EQ(
      Describe(result.violations),
      "src/engine/replace.cpp:2: engine -> win/emu (\"win/emu/prefix.h\") is not in the matrix\n"
      "src/engine/replace.cpp:3: engine -> win/native (\"win/native/sdk.h\") is not in the matrix\n"
      "src/win/emu/file.cpp:2: win/emu -> win/native (\"win/native/sdk.h\") is not in the matrix\n"
      "src/win/sync.h:1: win -> win/emu (\"win/emu/prefix.h\") is not in the matrix\n"
      "tools/rtally/rtally.cpp:2: tools/rtally -> win/emu (\"win/emu/prefix.h\") is not in the "
      "matrix\n");
}

}  // namespace
