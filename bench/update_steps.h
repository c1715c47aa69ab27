// The host's part of an update benchmark run, and the libcurl loop of its peers, the same for
// the native programs (update_bench, update_bench --host-run) and the Windows one under Wine
// (update_bench_host.exe).
#pragma once

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "rcomponent.h"

namespace rcbench {

inline int32_t RC_CALL IgnoreUpdateEvents(const char16_t*, const char16_t*, void*) { return 0; }

// The seconds each step of a run took: Init with its options, CheckUpdate, DownloadFiles and
// UpdateFiles (0 for a step not run).
struct StepSeconds {
  double init = 0, check = 0, download = 0, replace = 0;
};

// Asks query for IMobileUpdate and runs Init, SetOption(SkipVrsForce), CheckUpdate and, unless
// checkOnly or nothing is listed, DownloadFiles and UpdateFiles; releases the object. The first
// failing step's result, else 0; the files CheckUpdate listed in *count, the steps' times in
// *steps when given.
inline int32_t RunUpdateSteps(DllQueryInterfaceFn query, bool checkOnly, uint32_t* count,
                              StepSeconds* steps = nullptr) {
  StepSeconds local;
  if (!steps) steps = &local;
  auto mark = std::chrono::steady_clock::now();
  auto lap = [&mark](double* into) {
    auto now = std::chrono::steady_clock::now();
    *into = std::chrono::duration<double>(now - mark).count();
    mark = now;
  };
  auto* update = static_cast<IMobileUpdate*>(query(IID_IMobileUpdate));
  int32_t rc = update ? update->Init() : -101;
  if (rc == 0) rc = update->SetOption(u"SkipVrsForce", u"1");
  if (rc == 0) rc = update->SetProcessCallback(&IgnoreUpdateEvents, nullptr);
  lap(&steps->init);
  if (rc == 0) rc = update->CheckUpdate();
  uint32_t size = 0;
  if (rc == 0) update->GetTotalInfo(&size, count);
  lap(&steps->check);
  if (rc == 0 && !checkOnly && *count > 0) rc = update->DownloadFiles();
  lap(&steps->download);
  if (rc == 0 && !checkOnly && *count > 0) rc = update->UpdateFiles();
  lap(&steps->replace);
  if (update) update->Release();
  return rc;
}

// --- the peers' loop ----------------------------------------------------------------------

// One item as the peers fetch it: read from the published sub-indexes.
struct PeerItem {
  std::string url;                 // below the server root
  std::filesystem::path relative;  // installed path below the installation
  uint32_t crc = 0;
  size_t size = 0;
};

// The files a peer writes through: the platform's own calls, so that each peer pays what a
// program of its platform pays.
struct PeerFiles {
  bool (*write)(const std::filesystem::path& path, const void* data, size_t size);
  bool (*copy)(const std::filesystem::path& from, const std::filesystem::path& to);
};

// Inflates a zlib stream of expected bytes (at most) into *out; its size in *size.
inline bool Inflate(const std::string& packed, size_t expected, std::vector<unsigned char>* out,
                    size_t* size) {
  out->resize(std::max<size_t>(expected, 1));
  uLongf got = static_cast<uLongf>(out->size());
  bool ok = uncompress(out->data(), &got, reinterpret_cast<const Bytef*>(packed.data()),
                       static_cast<uLong>(packed.size())) == Z_OK;
  *size = got;
  return ok;
}

inline size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Fetches the items into out, each taking the next item not taken yet (*next). keepAlive: one
// connection for all, the unpacked file written once. Otherwise a connection per item and the
// update's three writes: the container into the download folder, the unpacked file beside it,
// and a copy of that into place. Returns the number of items that failed.
inline int RunPeerOn(const std::string& base, const std::vector<PeerItem>& items,
                     const std::filesystem::path& out, bool keepAlive, const PeerFiles& files,
                     std::atomic<size_t>* next) {
  namespace fs = std::filesystem;
  CURL* curl = curl_easy_init();
  std::string body;
  std::vector<unsigned char> unpacked;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_slist* headers = keepAlive ? nullptr : curl_slist_append(nullptr, "Connection: close");
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const fs::path download = out / "download", installed = out / "installed";
  int failures = 0;
  for (size_t at = (*next)++; at < items.size(); at = (*next)++) {
    const PeerItem& item = items[at];
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, (base + item.url).c_str());
    if (curl_easy_perform(curl) != CURLE_OK) {
      ++failures;
      continue;
    }
    size_t size = 0;
    fs::path target = installed / item.relative;
    fs::create_directories(target.parent_path());
    if (!keepAlive) {
      fs::path packedPath = download / item.relative;
      packedPath += ".z";
      fs::create_directories(packedPath.parent_path());
      files.write(packedPath, body.data(), body.size());
      if (!Inflate(body, item.size, &unpacked, &size) ||
          static_cast<uint32_t>(crc32(0, unpacked.data(), static_cast<uInt>(size))) != item.crc) {
        ++failures;
        continue;
      }
      fs::path plainPath = download / item.relative;
      files.write(plainPath, unpacked.data(), size);
      files.copy(plainPath, target);
    } else {
      if (!Inflate(body, item.size, &unpacked, &size) ||
          static_cast<uint32_t>(crc32(0, unpacked.data(), static_cast<uInt>(size))) != item.crc) {
        ++failures;
        continue;
      }
      files.write(target, unpacked.data(), size);
    }
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return failures;
}

}  // namespace rcbench
