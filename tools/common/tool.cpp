#include "common/tool.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>

#include "usage/version_info.h"
#include "util/path_util.h"
#include "win/message.h"
#include "win/text.h"

namespace rtool {

namespace {

// The tool and verb running, for the messages.
const Tool* g_tool = nullptr;
const Verb* g_verb = nullptr;

std::string Prefix() {
  std::string prefix = g_tool ? g_tool->name : "tool";
  if (g_verb) prefix += std::string(" ") + g_verb->name;
  return prefix;
}

std::string Synopsis(const Tool& tool) {
  std::string line = std::string("usage: ") + tool.name;
  for (const GlobalOption& o : tool.options)
    line += std::string(" [") + o.name + " " + o.valueName + "]";
  return line;
}

void PrintVerbUsage(std::FILE* to, const Tool& tool, const Verb& verb) {
  std::fprintf(to, "%s %s%s%s\n", Synopsis(tool).c_str(), verb.name, *verb.arguments ? " " : "",
               verb.arguments);
}

void PrintHelp(std::FILE* to, const Tool& tool) {
  std::fprintf(to, "%s%s\n", Synopsis(tool).c_str(),
               tool.verbs.empty() ? " [OPTIONS...]" : " VERB [ARGS...]");
  if (*tool.description) std::fprintf(to, "\n%s\n", tool.description);
  std::fprintf(to, "\noptions:\n");
  for (const GlobalOption& o : tool.options) {
    const std::string option = std::string(o.name) + " " + o.valueName;
    std::fprintf(to, "  %-20s %s\n", option.c_str(), o.summary);
  }
  std::fprintf(to, "  %-20s %s\n  %-20s %s\n", "--help",
               tool.verbs.empty() ? "this help" : "this help ('VERB --help' tells more)",
               "--version", "the tool's name and version");
  if (!tool.verbs.empty()) std::fprintf(to, "\nverbs:\n");
  // One column for the verbs' usage, as wide as the widest up to kColumn; a wider one gets a
  // line of its own.
  constexpr size_t kColumn = 36;
  auto usageOf = [](const Verb& v) {
    return std::string(v.name) + (*v.arguments ? " " : "") + v.arguments;
  };
  size_t width = 0;
  for (const Verb& v : tool.verbs) width = std::max(width, std::min(usageOf(v).size(), kColumn));
  for (const Verb& v : tool.verbs) {
    const std::string usage = usageOf(v);
    const int column = static_cast<int>(width);
    if (usage.size() <= width) {
      std::fprintf(to, "  %-*s %s\n", column, usage.c_str(), v.summary);
    } else {
      std::fprintf(to, "  %s\n  %-*s %s\n", usage.c_str(), column, "", v.summary);
    }
  }
  if (*tool.exitStatus) std::fprintf(to, "\n%s\n", tool.exitStatus);
}

// The option named by arg ("--prefix" or "--prefix=DIR"), or null.
const GlobalOption* FindOption(const Tool& tool, const std::string& arg, bool* inlineValue) {
  for (const GlobalOption& o : tool.options) {
    const std::string name = o.name;
    if (arg == name) {
      *inlineValue = false;
      return &o;
    }
    if (arg.rfind(name + "=", 0) == 0) {
      *inlineValue = true;
      return &o;
    }
  }
  return nullptr;
}

bool IsNegativeNumber(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

// Runs body, turning an exception that leaves it into a failure.
template <class Body>
int Guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Fail("", "out of memory");
  } catch (const std::exception& e) {
    return Fail("", e.what());
  }
}

int RunWithoutVerb(const Tool& tool, const Args& args) {
  if (WantsHelp(args)) {
    PrintHelp(stdout, tool);
    return kExitOk;
  }
  for (const std::string& arg : args) {
    if (arg == "--version") {
      std::printf("%s\n", VersionLine(tool.name).c_str());
      return kExitOk;
    }
  }
  return Guarded([&] { return tool.run(args); });
}

int RunVerb(const Tool& tool, const Verb& verb, const Args& args) {
  if (!verb.ownHelp && WantsHelp(args)) {
    PrintVerbUsage(stdout, tool, verb);
    std::printf("\n%s\n", verb.summary);
    return kExitOk;
  }
  if (tool.beforeVerb && !WantsHelp(args)) {
    if (int rc = tool.beforeVerb(verb, args)) return rc;
  }
  return Guarded([&] { return verb.run(args); });
}

}  // namespace

int RunTool(const Tool& tool, int argc, char** argv) {
  g_tool = &tool;
  g_verb = nullptr;
  if (tool.verbs.empty() && tool.run) return RunWithoutVerb(tool, Args(argv + 1, argv + argc));
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    bool inlineValue = false;
    if (arg == "-h" || arg == "--help") {
      PrintHelp(stdout, tool);
      return kExitOk;
    }
    if (arg == "--version") {
      std::printf("%s\n", VersionLine(tool.name).c_str());
      return kExitOk;
    }
    if (const GlobalOption* option = FindOption(tool, arg, &inlineValue)) {
      if (!inlineValue && i + 1 >= argc)
        return UsageError(option->name, std::string("needs a value (") + option->valueName + ")");
      option->apply(inlineValue ? arg.substr(std::string(option->name).size() + 1) : argv[++i]);
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') return UsageError(arg, "unknown option");
    break;
  }
  if (i >= argc) {
    PrintHelp(stderr, tool);
    return kExitUsage;
  }
  const std::string name = argv[i];
  for (const Verb& verb : tool.verbs) {
    if (name != verb.name) continue;
    g_verb = &verb;
    return RunVerb(tool, verb, Args(argv + i + 1, argv + argc));
  }
  return UsageError(name, "unknown verb");
}

std::string VersionLine(const char* name) {
  const std::u16string version = GetFileVersionText(GetModulePath(nullptr));
  return std::string(name) + " " +
         (version.empty() ? "(version unknown)" : win::Utf16ToUtf8(version));
}

std::string SystemMessage(win::DWORD code, std::string_view insert) {
  char16_t text[512];
  const win::DWORD length =
      win::FormatMessageW(win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS,
                          nullptr, code, 0, text, 512, nullptr);
  if (length == 0) return "error " + std::to_string(code);
  std::string message = win::Utf16ToUtf8(std::u16string_view(text, length));
  // System texts end in a line break.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  const size_t at = message.find("%1");
  if (!insert.empty() && at != std::string::npos) message.replace(at, 2, insert);
  return message;
}

int Fail(std::string_view what, std::string_view why) {
  std::string line = Prefix() + ": ";
  if (!what.empty()) line.append(what).append(": ");
  line.append(why);
  std::fprintf(stderr, "%s\n", line.c_str());
  return kExitFailed;
}

int FailWithCode(std::string_view what, win::DWORD code) {
  return Fail(what, SystemMessage(code, what));
}

int UsageError(std::string_view what, std::string_view why) {
  Fail(what, why);
  if (g_tool && g_verb) {
    PrintVerbUsage(stderr, *g_tool, *g_verb);
  } else if (g_tool) {
    std::fprintf(stderr, "see '%s --help'\n", g_tool->name);
  }
  return kExitUsage;
}

bool WantsHelp(const Args& args) {
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return true;
  return false;
}

bool VerbArgs::Parse(const Args& args, std::initializer_list<VerbOption> options) {
  m_words.clear();
  m_options.clear();
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || IsNegativeNumber(arg)) {
      m_words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const VerbOption* known = nullptr;
    for (const VerbOption& o : options)
      if (arg == o.name) known = &o;
    if (!known) {
      UsageError(arg, "unknown option");
      return false;
    }
    if (args.size() - i - 1 < static_cast<size_t>(known->values)) {
      UsageError(arg, known->values == 1 ? "needs a value"
                                         : "needs " + std::to_string(known->values) + " values");
      return false;
    }
    std::vector<std::string> values(args.begin() + static_cast<long>(i) + 1,
                                    args.begin() + static_cast<long>(i) + 1 + known->values);
    i += static_cast<size_t>(known->values);
    m_options.emplace_back(arg, std::move(values));
  }
  return true;
}

bool TakesNoArguments(const Args& args) {
  VerbArgs parsed;
  if (!parsed.Parse(args, {})) return false;
  if (parsed.Words().empty()) return true;
  UsageError(parsed.Words()[0], "takes no arguments");
  return false;
}

std::vector<std::vector<std::string>> VerbArgs::All(std::string_view name) const {
  std::vector<std::vector<std::string>> found;
  for (const auto& [option, values] : m_options)
    if (option == name) found.push_back(values);
  return found;
}

}  // namespace rtool
