#include "win/holder.h"

#include <gtest/gtest.h>

#include <utility>

#include "support/temp_prefix.h"

using namespace win;

namespace {

class Holders : public rctest::PrefixTest {
 protected:
  HANDLE NewFile(const char16_t* name = u"C:\\held.txt") {
    HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    return file;
  }
  // True while handle is open: a second handle with its access is then refused (no sharing).
  static bool Open(const char16_t* name = u"C:\\held.txt") {
    HANDLE again = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (again == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(again);
    return false;
  }
};

// Each kind gives back what it holds with its own call: afterwards that call refuses the value
// as no longer open, so a holder that closed it with the wrong call (or not at all) fails here.
TEST_F(Holders, EachKindClosesWithItsOwnCall) {
  HANDLE raw = nullptr;
  {
    ScopedHandle file(NewFile());
    raw = file.Get();
    EXPECT_TRUE(file.Valid());
    EXPECT_TRUE(Open());
  }
  EXPECT_FALSE(Open());
  EXPECT_FALSE(CloseHandle(raw));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  HKEY key = nullptr;
  {
    ScopedKey held;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Held", 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, held.Receive(), nullptr),
        ERROR_SUCCESS);
    key = held.Get();
    EXPECT_TRUE(held.Valid());
  }
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE) << "the key was left open";

  NewFile(u"C:\\found.txt");
  WIN32_FIND_DATAW data{};
  HANDLE search = nullptr;
  {
    ScopedFind find(FindFirstFileW(u"C:\\found*", &data));
    ASSERT_TRUE(find.Valid());
    search = find.Get();
  }
  EXPECT_FALSE(FindClose(search)) << "the search was left open";
}

// What the opening calls return on failure is no value: never closed, and Valid() is false.
TEST_F(Holders, FailureValuesAreEmpty) {
  EXPECT_FALSE(ScopedHandle().Valid());
  EXPECT_FALSE(ScopedHandle(INVALID_HANDLE_VALUE).Valid());
  EXPECT_EQ(ScopedFind().Get(), INVALID_HANDLE_VALUE);
  WIN32_FIND_DATAW data{};
  ScopedFind none(FindFirstFileW(u"C:\\absent*", &data));
  EXPECT_FALSE(none.Valid());
  EXPECT_FALSE(ScopedKey().Valid());
}

// Moves hand the value over once; Reset gives back the old value and keeps the new; Release
// hands the value to the caller, who closes it (the holder does not close it again); Receive
// gives back what was held before the call writes the new value.
TEST_F(Holders, MovesResetReleaseAndReceiveCloseEachValueOnce) {
  ScopedHandle first(NewFile());
  HANDLE raw = first.Get();
  ScopedHandle second(std::move(first));
  EXPECT_FALSE(first.Valid());  // NOLINT(bugprone-use-after-move): a moved holder is empty
  EXPECT_EQ(second.Get(), raw);
  ScopedHandle third;
  third = std::move(second);
  EXPECT_EQ(third.Get(), raw);
  EXPECT_TRUE(Open());

  // Move assignment over a held value closes that value.
  ScopedHandle other(NewFile(u"C:\\other.txt"));
  HANDLE otherRaw = other.Get();
  other = std::move(third);
  EXPECT_FALSE(Open(u"C:\\other.txt"));
  EXPECT_FALSE(CloseHandle(otherRaw));
  EXPECT_TRUE(Open());

  ScopedHandle next(NewFile(u"C:\\next.txt"));
  other.Reset(next.Release());
  EXPECT_FALSE(next.Valid());
  EXPECT_FALSE(Open()) << "Reset gave back the old handle";
  EXPECT_TRUE(Open(u"C:\\next.txt"));

  HANDLE handedOut = other.Release();
  EXPECT_FALSE(other.Valid());
  EXPECT_TRUE(Open(u"C:\\next.txt"));
  EXPECT_TRUE(CloseHandle(handedOut)) << "Release must leave the handle open for the caller";

  ScopedKey key;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\One", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, key.Receive(), nullptr),
      ERROR_SUCCESS);
  HKEY firstKey = key.Get();
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, key.Receive()),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(firstKey), ERROR_INVALID_HANDLE) << "Receive gave back the key it held";
  EXPECT_NE(key.Get(), firstKey);
}

// An object that counts its references and Release calls.
class Counted {
 public:
  unsigned long AddRef() { return ++count; }
  unsigned long Release() {
    ++releases;
    return --count;
  }
  int Touch() { return ++touched; }

  long count = 0;
  int releases = 0;
  int touched = 0;
};

TEST(ObjectHolder, TakesOverOrSharesAReferenceAndReleasesItOnce) {
  Counted object;
  object.count = 1;  // the reference the creator handed over
  {
    ObjectHolder<Counted> held(&object);
    EXPECT_TRUE(held);
    EXPECT_EQ(held->Touch(), 1);
    ObjectHolder<Counted> moved(std::move(held));
    EXPECT_FALSE(held);  // NOLINT(bugprone-use-after-move): a moved holder is empty
    {
      auto shared = ObjectHolder<Counted>::Share(moved.Get());
      EXPECT_EQ(object.count, 2);
    }
    EXPECT_EQ(object.count, 1);
    EXPECT_EQ(object.releases, 1);
  }
  EXPECT_EQ(object.count, 0);
  EXPECT_EQ(object.releases, 2) << "one Release for each reference, none for a moved holder";

  object.count = 1;
  ObjectHolder<Counted> kept(&object);
  Counted* handedOut = kept.Release();
  kept.Reset();
  EXPECT_EQ(handedOut, &object);
  EXPECT_EQ(object.releases, 2) << "Release hands the reference over without releasing it";
  EXPECT_FALSE(ObjectHolder<Counted>::Share(nullptr));
}

}  // namespace
