#include "engine/update_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/proxy_registry.h"
#include "support/release_keys.h"
#include "support/temp_prefix.h"
#include "support/text.h"
#include "support/update_dev.h"
#include "update/update.h"
#include "util/reg_key.h"

namespace {

bool StartsWith(const std::u16string& text, std::u16string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}
bool EndsWith(const std::u16string& text, std::u16string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(UpdateSettingsTest, BuiltInValuesHaveTheServiceShape) {
  RUpdateSettings builtIn;
  for (const std::u16string* url : {&builtIn.VersionUrl0(), &builtIn.VersionUrl1()}) {
    EXPECT_TRUE(StartsWith(*url, u"http://"));
    EXPECT_TRUE(EndsWith(*url, u":8080/v/"));
  }
  EXPECT_NE(builtIn.VersionUrl0(), builtIn.VersionUrl1());
  EXPECT_TRUE(StartsWith(builtIn.UpdateHost(), u"http://"));
  EXPECT_FALSE(EndsWith(builtIn.UpdateHost(), u"/"));
}

class UpdateSettingsOverrideTest : public rctest::PrefixTest {};

TEST_F(UpdateSettingsOverrideTest, RegistryValuesReplaceTheBuiltInOnes) {
  const RUpdateSettings builtIn;
  struct Case {
    const char* name;
    std::optional<std::u16string> url0, url1, host;  // nullopt: value not written
    std::u16string wantUrl0, wantUrl1, wantHost;
  };
  const Case cases[] = {
      {"all three", u"http://127.0.0.1:40123/v/", u"http://127.0.0.2:40123/v/",
       u"http://127.0.0.1:40124", u"http://127.0.0.1:40123/v/", u"http://127.0.0.2:40123/v/",
       u"http://127.0.0.1:40124"},
      {"only the second URL", std::nullopt, u"http://10.0.0.9/v/", std::nullopt,
       builtIn.VersionUrl0(), u"http://10.0.0.9/v/", builtIn.UpdateHost()},
      {"empty values", u"", u"", u"", builtIn.VersionUrl0(), builtIn.VersionUrl1(),
       builtIn.UpdateHost()},
      {"host with a trailing slash", std::nullopt, std::nullopt, u"http://stage.lan:81/",
       builtIn.VersionUrl0(), builtIn.VersionUrl1(), u"http://stage.lan:81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteKeyTree(win::HKEY_LOCAL_MACHINE, kUpdateDevKey);
    RRegKey key;
    ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kUpdateDevKey), 1);
    if (c.url0) {
      ASSERT_EQ(key.WriteString(kVersionUrl0Value, c.url0->c_str()), 1);
    }
    if (c.url1) {
      ASSERT_EQ(key.WriteString(kVersionUrl1Value, c.url1->c_str()), 1);
    }
    if (c.host) {
      ASSERT_EQ(key.WriteString(kUpdateHostValue, c.host->c_str()), 1);
    }
    key.Close();

    RUpdateSettings settings = RUpdateSettings::Load();
    EXPECT_EQ(settings.VersionUrl0(), c.wantUrl0);
    EXPECT_EQ(settings.VersionUrl1(), c.wantUrl1);
    EXPECT_EQ(settings.UpdateHost(), c.wantHost);
  }
}

TEST_F(UpdateSettingsOverrideTest, OnlyStringValuesOfTheDefaultViewCount) {
  const RUpdateSettings builtIn;
  // A DWORD value of the right name, and a string in the other (64-bit) view of the machine.
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, kUpdateDevKey, 0, nullptr, 0,
                                 win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            win::ERROR_SUCCESS);
  win::DWORD number = 7;
  ASSERT_EQ(win::RegSetValueExW(key, kUpdateHostValue, 0, win::REG_DWORD,
                                reinterpret_cast<const win::BYTE*>(&number), sizeof number),
            win::ERROR_SUCCESS);
  win::RegCloseKey(key);
  ASSERT_EQ(
      win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, kUpdateDevKey, 0, nullptr, 0,
                           win::KEY_ALL_ACCESS | win::KEY_WOW64_64KEY, nullptr, &key, nullptr),
      win::ERROR_SUCCESS);
  const std::u16string other = u"http://other-view/v/";
  ASSERT_EQ(win::RegSetValueExW(key, kVersionUrl0Value, 0, win::REG_SZ,
                                reinterpret_cast<const win::BYTE*>(other.c_str()),
                                static_cast<win::DWORD>((other.size() + 1) * 2)),
            win::ERROR_SUCCESS);
  win::RegCloseKey(key);

  RUpdateSettings settings = RUpdateSettings::Load();
  EXPECT_EQ(settings.UpdateHost(), builtIn.UpdateHost());
  EXPECT_EQ(settings.VersionUrl0(), builtIn.VersionUrl0());
}

// The machine's ReleaseKeys add to the build's keys (none in this build); a text that is no key
// is left out, but the client checks releases from then on, trusting none when none was read.
TEST_F(UpdateSettingsOverrideTest, ReleaseKeysAddKeysAndAnyTextMakesReleasesChecked) {
  RReleaseSigner first, second;
  ASSERT_TRUE(first.Generate());
  ASSERT_TRUE(second.Generate());
  const std::string a = rctest::KeyLine(first), b = rctest::KeyLine(second);
  const RUpdateSettings builtIn;
  ASSERT_FALSE(builtIn.ChecksReleases()) << "this test assumes a build without RC_RELEASE_KEYS";
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nullopt: not written
    bool checks;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false, {}},
      {"empty", "", false, {}},
      {"blank", " \t ", false, {}},
      {"one", a, true, {a}},
      {"two, spaced", "  " + a + " \t " + b + " ", true, {a, b}},
      {"one that is no key", a + " not-a-key", true, {a}},
      {"only what is no key", "not-a-key", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteKeyTree(win::HKEY_LOCAL_MACHINE, kUpdateDevKey);
    if (c.value) rctest::TrustKeys(*c.value);
    const RUpdateSettings settings = RUpdateSettings::Load();
    EXPECT_EQ(settings.ChecksReleases(), c.checks);
    std::vector<std::string> keys;
    for (const RReleaseKey& key : settings.ReleaseKeys()) keys.push_back(ReleaseKeyBase64(key));
    EXPECT_EQ(keys, c.keys);
  }
}

}  // namespace

// The transfers at once: the machine's value (clamped, a bad text leaving the default), and
// the host's option over it, reaching both channels of an update object, which reads the
// registry once per run: a value changed after Init counts from the next object's Init on.
TEST_F(UpdateSettingsOverrideTest, ParallelDownloadsComeFromTheMachineOrTheHostsOption) {
  struct Case {
    std::optional<std::u16string> value;
    uint32_t want;
  };
  const Case cases[] = {{std::nullopt, kDefaultParallelTransfers},
                        {u"1", 1},
                        {u"4", 4},
                        {u"99", kMaxParallelTransfers},
                        {u"0", kDefaultParallelTransfers},
                        {u"many", kDefaultParallelTransfers}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? rctest::Narrow(*c.value) : "absent");
    DeleteKeyTree(win::HKEY_LOCAL_MACHINE, kUpdateDevKey);
    RRegKey key;
    ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kUpdateDevKey), 1);
    if (c.value) {
      ASSERT_EQ(key.WriteString(kParallelDownloadsValue, c.value->c_str()), 1);
    }
    key.Close();
    EXPECT_EQ(RUpdateSettings::Load().ParallelTransfers(), c.want);
  }

  rctest::SetParallelDownloads(3);
  RUpdate* object = new RUpdate;
  object->AddRef();
  object->Init();
  EXPECT_EQ(object->ProgramChannel().Settings().ParallelTransfers(), 3u);
  rctest::SetParallelDownloads(5);  // read once per run: not seen by this object
  EXPECT_EQ(object->PackageChannel().Settings().ParallelTransfers(), 3u);
  ASSERT_EQ(object->SetOption(u"parallelDownloads", u"2"), 0);
  EXPECT_EQ(object->ProgramChannel().Settings().ParallelTransfers(), 2u);
  EXPECT_EQ(object->PackageChannel().Settings().ParallelTransfers(), 2u);
  object->Init();  // the option stays over a new reading
  EXPECT_EQ(object->ProgramChannel().Settings().ParallelTransfers(), 2u);
  object->Release();
}

// The update proxy is read with the run's settings: the object in hand keeps that reading while
// the machine's settings change (also a reading that found none), and the next Load, the next
// run's, sees the change.
TEST_F(UpdateSettingsOverrideTest, TheProxyIsTheOneTheSettingsRead) {
  rctest::SetUpdateProxy(1, u"first.lan", 3128);
  const RUpdateSettings first = RUpdateSettings::Load();
  rctest::SetUpdateProxy(5, u"second.lan", 1080);
  EXPECT_EQ(first.Proxy().Kind(), kProxyKindHttp);
  EXPECT_EQ(first.Proxy().Host(), "first.lan");
  RMarloProxy marlo(first.Proxy());
  int32_t mode = -1, port = -1;
  std::u16string host;
  marlo.GetProxy(&mode, &host, &port);
  EXPECT_EQ(mode, kProxyModeHttp);
  EXPECT_EQ(host, u"first.lan");
  EXPECT_EQ(port, 3128);

  const RUpdateSettings second = RUpdateSettings::Load();
  EXPECT_EQ(second.Proxy().Kind(), kProxyKindSocks5);
  EXPECT_EQ(second.Proxy().Host(), "second.lan");

  rctest::SetDword(win::HKEY_LOCAL_MACHINE, rctest::kUpdateProxyKey, u"Update Use Proxy", 0);
  const RUpdateSettings none = RUpdateSettings::Load();
  rctest::SetUpdateProxy(1, u"third.lan", 3128);
  EXPECT_EQ(none.Proxy().Kind(), kProxyKindNone);
  EXPECT_EQ(none.Proxy().Host(), "");
  EXPECT_EQ(RUpdateSettings::Load().Proxy().Host(), "third.lan");
}

// The attempts and time-outs are fixed values: the built-in ones, which Load keeps.
TEST_F(UpdateSettingsOverrideTest, AttemptsAndTimeOutsKeepTheirBuiltInValues) {
  for (const RUpdateSettings& settings : {RUpdateSettings(), RUpdateSettings::Load()}) {
    EXPECT_EQ(settings.DownloadAttempts(), 3);
    EXPECT_EQ(settings.VersionTimeoutSeconds(), 40);
    EXPECT_EQ(settings.SlowTransfers().stallMs, 60000u);
    EXPECT_EQ(settings.SlowTransfers().windowMs, 60000u);
    EXPECT_EQ(settings.SlowTransfers().minBytes, 32768u);
  }
  EXPECT_FALSE(RUpdateSettings().Loaded());
  EXPECT_TRUE(RUpdateSettings::Load().Loaded());
}
