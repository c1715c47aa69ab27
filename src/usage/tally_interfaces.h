// The two interfaces of the usage-statistics library "rtally.dll", as the usage client calls
// them, and the library's export.
//
// The library is a separate module that may be absent. GetExportInterface takes one of the two
// identifier texts below and returns that interface, or null for any other text. Names (of
// records and fields) are narrow ASCII; text values and data-file paths are UTF-16. Neither
// interface derives from IUnknown: Release (slot 2) gives the interface back and nothing else
// may be called on it afterwards. Slots the client does not call are declared so that the slot
// numbers stay fixed.
#pragma once

#include <cstdint>

// Record submission. A record is named with SetRecordName and filled with AddInt/AddString in
// any order; Submit hands it over and starts an empty one.
struct ITallyRecord {
  virtual int32_t GetVersion() = 0;  // slot 0
  // Slot 1: non-zero when the library accepts the three data files (all required).
  virtual int32_t Init(const char16_t* fmtPath, const char16_t* ctrlPath,
                       const char16_t* commPath) = 0;
  virtual int32_t Release() = 0;                                           // slot 2
  virtual int32_t SetRecordName(const char* name) = 0;                     // slot 3
  virtual int32_t Reserved4(const char* name, int64_t value) = 0;          // slot 4, unused
  virtual int32_t AddInt(const char* name, int32_t value) = 0;             // slot 5
  virtual int32_t AddString(const char* name, const char16_t* value) = 0;  // slot 6
  virtual int32_t Reserved7() = 0;                                         // slot 7, unused
  virtual int32_t Submit(int32_t flags) = 0;                               // slot 8; flags is 0

 protected:
  ~ITallyRecord() = default;
};

// Named notifications: Report passes one event name on its own.
struct ITallyNotify {
  virtual int32_t GetVersion() = 0;  // slot 0
  // Slot 1: as ITallyRecord::Init.
  virtual int32_t Init(const char16_t* fmtPath, const char16_t* ctrlPath,
                       const char16_t* commPath) = 0;
  virtual int32_t Release() = 0;    // slot 2
  virtual int32_t Reserved3() = 0;  // slots 3 to 5, unused
  virtual int32_t Reserved4() = 0;
  virtual int32_t Reserved5() = 0;
  virtual int32_t Report(const char* name) = 0;  // slot 6

 protected:
  ~ITallyNotify() = default;
};

// The library's file name and its export.
inline constexpr char16_t kTallyLibraryName[] = u"rtally.dll";
inline constexpr char kTallyExportName[] = "GetExportInterface";
using GetExportInterfaceFn = void* (*)(const char16_t* iid);

// Identifier texts of the two interfaces, as GetExportInterface takes them.
inline constexpr char16_t kTallyRecordIid[] = u"77BAE568-3797-420f-BC48-E9549ACCD89C";
inline constexpr char16_t kTallyNotifyIid[] = u"27F79FFD-6DB5-44c3-92D2-B164E60B5BFA";

// The data files handed to Init, in that order, from the folder of the calling module.
inline constexpr char16_t kTallyFmtFile[] = u"rfmt.dat";
inline constexpr char16_t kTallyCtrlFile[] = u"rctrl.dat";
inline constexpr char16_t kTallyCommFile[] = u"rcomm.dat";
