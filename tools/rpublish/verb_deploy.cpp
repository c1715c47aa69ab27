// rpublish answer and rpublish nginx: what a static HTTP server needs to serve a published tree
// alone, the version check included. Also the tree's version facts ("vrsinfo.ini") and answer
// file, which rpublish release rewrites after every channel it publishes.
#include <cstdio>
#include <string>
#include <vector>

#include "util/fs_util.h"
#include "verbs.h"
#include "version_answer.h"
#include "win/codepage.h"
#include "win/emu/prefix.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/text.h"

namespace rpublish {

bool WriteWholeFile(const std::u16string& path, const std::string& bytes) {
  const size_t slash = path.find_last_of(u'\\');
  if (slash != std::u16string::npos && !CreateDirectoryRecursive(path.substr(0, slash).c_str()))
    return false;
  win::ScopedHandle handle(win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr,
                                            win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL,
                                            nullptr));
  win::DWORD written = 0;
  return handle.Valid() &&
         win::WriteFile(handle.Get(), bytes.data(), static_cast<win::DWORD>(bytes.size()), &written,
                        nullptr) &&
         written == bytes.size();
}

namespace {

// Writes a file that a running server may be handing out: a sibling first, then moved over
// the old file in one step, so that no reader ever sees half of it.
bool ReplaceWholeFile(const std::u16string& path, const std::string& bytes) {
  const std::u16string next = path + u".new";
  if (!WriteWholeFile(next, bytes)) return false;
  if (win::MoveFileExW(next.c_str(), path.c_str(), win::MOVEFILE_REPLACE_EXISTING)) return true;
  win::DeleteFileW(next.c_str());
  return false;
}

std::string Utf8(const std::u16string& text) { return win::Utf16ToUtf8(text); }

}  // namespace

bool LoadVrsInfo(const std::u16string& out, IniFile* info, std::string* error) {
  const std::u16string path = out + u"\\" + kVrsInfoName;
  if (win::GetFileAttributesW(path.c_str()) == win::INVALID_FILE_ATTRIBUTES) return true;
  if (info->Load(path.c_str(), IniFile::kAnsi)) return true;
  *error = HostPathOf(path) + ": is there but does not read as an index file";
  return false;
}

bool SaveVrsInfoAndAnswer(const std::u16string& out, const IniFile& info, std::string* error) {
  std::u16string text;
  for (const auto& [section, keys] : info.Sections()) {
    text += u"[" + section + u"]\r\n";
    for (const auto& [key, value] : keys) text += key + u"=" + value + u"\r\n";
  }
  std::string bytes;
  win::BOOL usedDefault = win::FALSE;
  if (!text.empty()) {
    const int n =
        win::WideCharToMultiByte(win::CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                 nullptr, 0, nullptr, &usedDefault);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n <= 0 || usedDefault ||
        win::WideCharToMultiByte(win::CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                 bytes.data(), n, nullptr, &usedDefault) != n) {
      *error = Utf8(kVrsInfoName) + ": cannot be written in the ANSI code page";
      return false;
    }
  }
  const std::u16string infoPath = out + u"\\" + kVrsInfoName;
  const std::u16string answerPath = out + u"\\" + kAnswerName;
  if (!ReplaceWholeFile(infoPath, bytes)) {
    *error = HostPathOf(infoPath) + ": cannot be written";
    return false;
  }
  if (!ReplaceWholeFile(answerPath, FrameAnswer(AnswerText(StoredRollout(info), &info)))) {
    *error = HostPathOf(answerPath) + ": cannot be written";
    return false;
  }
  return true;
}

namespace {

void PrintAnswerHelp() {
  std::printf(
      "usage: rpublish answer OUT [--rollout-program F] [--rollout-package F]\n"
      "                           [--switch-program 0|1] [--switch-package 0|1]\n\n"
      "Writes the version-check answer of the tree OUT as the file OUT/vrsanswer.dat, which a\n"
      "static server hands out for the version check (POST /v/, see 'rpublish nginx'): the\n"
      "roll-out below and, per channel published under OUT, the index name and container CRC\n"
      "of OUT/vrsinfo.ini. The roll-out is kept in vrsinfo.ini: options not given keep their\n"
      "last value (a fraction given alone sets its switch to the default again), and\n"
      "'rpublish release' writes the answer anew with it. Widen a roll-out by\n"
      "running this again with a larger fraction; the file is replaced in one step.\n"
      "%s",
      RolloutHelp());
}

void PrintNginxHelp() {
  std::printf(
      "usage: rpublish nginx OUT [--listen ADDR]... [--server-name NAME] [--answer-only]\n\n"
      "Prints an nginx server block (for the http context, e.g. a file of sites-enabled/) that\n"
      "serves the tree OUT as it is: every file under OUT by GET and HEAD, as\n"
      "application/octet-stream, nothing outside OUT (no symbolic links out of it, no folder\n"
      "listings), and the version check's POST /v/ answered with OUT/vrsanswer.dat.\n"
      "  --listen ADDR       an nginx listen address such as 8080 or 127.0.0.1:8080, repeatable\n"
      "                      (default: 80 and 8080; the clients ask for the version on 8080)\n"
      "  --server-name NAME  the server_name of the block (default: none; the block then\n"
      "                      takes the requests of a port where it is the first server)\n"
      "  --answer-only       serve the version check alone, the files being on another server\n"
      "                      (default listen: 8080)\n");
}

// A value nginx reads as one literal word inside double quotes.
bool IsPlainWord(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '$' || c == ';' || c == '{' ||
        c == '}' || c == '\'')
      return false;
  return true;
}

}  // namespace

int CmdAnswer(const Args& args) {
  if (rtool::WantsHelp(args)) {
    PrintAnswerHelp();
    return rtool::kExitOk;
  }
  rtool::VerbArgs a;
  if (!a.Parse(args, {RPUBLISH_ROLLOUT_OPTIONS})) return rtool::kExitUsage;
  if (a.Words().size() != 1) return rtool::UsageError("", "takes one tree OUT");
  const std::string& outArg = a.Words()[0];
  // Every value is checked before the tree is looked at.
  Rollout checked;
  if (!ApplyRolloutOptions(a, &checked)) return rtool::kExitUsage;
  std::string error;
  const std::u16string out = WindowsPathOf(outArg);
  const win::DWORD attributes = win::GetFileAttributesW(out.c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES || !(attributes & win::FILE_ATTRIBUTE_DIRECTORY))
    return rtool::Fail(outArg, "is not a folder");
  IniFile info;
  if (!LoadVrsInfo(out, &info, &error)) return rtool::Fail("", error);
  Rollout rollout = StoredRollout(info);
  // A fraction given without its switch takes the switch's default again.
  if (a.Has("--rollout-program") && !a.Has("--switch-program")) rollout.switchProgram = -1;
  if (a.Has("--rollout-package") && !a.Has("--switch-package")) rollout.switchPackage = -1;
  ApplyRolloutOptions(a, &rollout);
  StoreRollout(rollout, &info);
  if (!SaveVrsInfoAndAnswer(out, info, &error)) return rtool::Fail("", error);
  std::printf("answer: s=%d r=%s p=%d fr=%s", rollout.ProgramSwitch(), rollout.program.c_str(),
              rollout.PackageSwitch(), rollout.package.c_str());
  for (const char16_t* channel : {u"rmobile", u"index_apk"}) {
    const std::u16string v = info.GetString(channel, u"v", u"");
    if (!v.empty()) std::printf(", %s: %s", Utf8(channel).c_str(), Utf8(v).c_str());
  }
  std::printf("\n");
  return 0;
}

int CmdNginx(const Args& args) {
  if (rtool::WantsHelp(args)) {
    PrintNginxHelp();
    return rtool::kExitOk;
  }
  rtool::VerbArgs a;
  if (!a.Parse(args, {{"--listen", 1}, {"--server-name", 1}, {"--answer-only", 0}}))
    return rtool::kExitUsage;
  std::string serverName;
  std::vector<std::string> listens;
  const bool answerOnly = a.Has("--answer-only");
  for (const char* name : {"--listen", "--server-name"}) {
    for (const auto& values : a.All(name)) {
      const std::string& v = values[0];
      if (!IsPlainWord(v) || v.find(' ') != std::string::npos)
        return rtool::UsageError(
            v, std::string(name) + " takes one word without quotes, '$', ';' or braces");
      if (name == std::string_view("--listen"))
        listens.push_back(v);
      else
        serverName = v;
    }
  }
  if (a.Words().size() != 1) return rtool::UsageError("", "takes one tree OUT");
  const std::string& outArg = a.Words()[0];
  const std::u16string out = win::HostToWindowsPath(outArg);
  std::string root;
  win::DWORD pathError = 0;
  if (!win::WindowsToHostPath(out.c_str(), &root, &pathError))
    return rtool::Fail(outArg, "has no host path");
  const win::DWORD attributes = win::GetFileAttributesW(out.c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES || !(attributes & win::FILE_ATTRIBUTE_DIRECTORY))
    return rtool::Fail(outArg, "is not a folder");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!IsPlainWord(root))
    return rtool::Fail(root, "the folder's path holds a character nginx would read as syntax");
  if (listens.empty())
    listens =
        answerOnly ? std::vector<std::string>{"8080"} : std::vector<std::string>{"80", "8080"};
  const std::string answer = "/" + Utf8(kAnswerName);

  std::string block =
      "# The pocketdock update tree " + root + ", as 'rpublish nginx' wrote it: " +
      (answerOnly ? std::string("the version check alone")
                  : std::string("its files by GET and HEAD and the version check")) +
      ".\n"
      "# POST /v/ is answered with the answer file (re-written by 'rpublish answer' and\n"
      "# 'rpublish release'): the static module refuses POST with 405, which error_page turns\n"
      "# into a GET of the file with status 200.\n"
      "server {\n";
  for (const std::string& l : listens) block += "    listen " + l + ";\n";
  if (!serverName.empty()) block += "    server_name " + serverName + ";\n";
  block += "    root \"" + root +
           "\";\n"
           "    disable_symlinks on from=$document_root;\n"
           "    autoindex off;\n"
           "    server_tokens off;\n"
           "    charset off;\n"
           "    types { }\n"
           "    default_type application/octet-stream;\n"
           "    etag on;\n"
           "\n"
           "    location = /v/ {\n"
           "        limit_except POST { deny all; }\n"
           "        client_max_body_size 1k;\n"
           "        try_files " +
           answer +
           " =404;\n"
           "        error_page 405 =200 " +
           answer +
           ";\n"
           "    }\n";
  if (answerOnly) {
    block += "    location = " + answer +
             " {\n"
             "        internal;\n"
             "    }\n"
             "    location / {\n"
             "        return 404;\n"
             "    }\n";
  } else {
    block +=
        "    location / {\n"
        "    }\n";
  }
  block += "}\n";
  std::fwrite(block.data(), 1, block.size(), stdout);
  return 0;
}

}  // namespace rpublish
