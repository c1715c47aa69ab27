// rcomponent.dll: the interfaces a host program uses.
//
// A host loads the library by path, looks up its one export, DllQueryInterface, and asks it for
// an object by interface identifier. The object comes back with one reference, which the host
// owns and gives back with Release; an object deletes itself when its count reaches 0. Every
// interface that derives from IUnknown begins with QueryInterface, AddRef and Release, followed
// by its own operations in the order declared here: the order is the binary contract, so
// nothing may be inserted, removed or reordered.
//
// No exception leaves any operation or DllQueryInterface. Memory that runs out inside an
// operation ends it with the failure result named "out of memory" at the operation below; an
// operation that names none cannot fail that way. The object stays usable and releasable.
//
// Reference counts are plain integers: an object is used by one thread at a time, except that
// Cancel of the update and channel-file objects may be called from another thread while a long
// operation runs.
//
// On Linux this header is self-contained: it needs only the C++ standard library. On Windows
// it builds on the SDK's GUID, IID_IUnknown and IUnknown (<unknwn.h>, which brings
// <windows.h>; link uuid), so a host may include <windows.h> before it, after it or not at all,
// and may pass the objects wherever the SDK's IUnknown* is expected.
//
// Calling conventions (32-bit Windows): every interface operation and the progress callback use
// the standard COM convention, __stdcall (the callee removes the arguments), spelled RC_CALL
// here and empty on Linux. DllQueryInterface is the exception: it keeps the plain C convention
// (__cdecl), the one a host gets when it declares the function pointer without a convention.
#ifndef RCOMPONENT_H_
#define RCOMPONENT_H_

#include <cstdint>

#ifdef _WIN32
#include <unknwn.h>

#define RC_CALL __stdcall
// The results of QueryInterface and of the reference counting, as the SDK's IUnknown declares
// them (32-bit on both targets).
using RcResult = HRESULT;
using RcCount = ULONG;
#else
#define RC_CALL
using RcResult = int32_t;
using RcCount = uint32_t;

// A 16-byte interface identifier in the binary GUID layout. The library compares identifiers
// as 16 raw bytes.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
#endif
static_assert(sizeof(GUID) == 16, "GUID must be 16 bytes");
static_assert(sizeof(RcResult) == 4 && sizeof(RcCount) == 4, "results are 32-bit");
// {201C1D86-E512-4F3C-8807-01CD1BF20459}: the component registry.
inline constexpr GUID IID_IComponent = {
    0x201C1D86, 0xE512, 0x4F3C, {0x88, 0x07, 0x01, 0xCD, 0x1B, 0xF2, 0x04, 0x59}};
// {7AF899EE-2BE9-4AE0-8B54-0B846A1BB41E}: install and uninstall.
inline constexpr GUID IID_ISetup = {
    0x7AF899EE, 0x2BE9, 0x4AE0, {0x8B, 0x54, 0x0B, 0x84, 0x6A, 0x1B, 0xB4, 0x1E}};
// {7D24B4D9-3C4B-4C6F-AEC2-D2AEF9AF7E33}: the full update of both channels.
inline constexpr GUID IID_IMobileUpdate = {
    0x7D24B4D9, 0x3C4B, 0x4C6F, {0xAE, 0xC2, 0xD2, 0xAE, 0xF9, 0xAF, 0x7E, 0x33}};
// {79349683-6EB4-4260-9E41-C72EB7E3BE11}: single HTTP transfers.
inline constexpr GUID IID_ICurlWrap = {
    0x79349683, 0x6EB4, 0x4260, {0x9E, 0x41, 0xC7, 0x2E, 0xB7, 0xE3, 0xBE, 0x11}};
// {D701401F-49E7-46F9-A715-7CB76BB74568}: the update of one named channel.
inline constexpr GUID IID_IRChannelFile = {
    0xD701401F, 0x49E7, 0x46F9, {0xA7, 0x15, 0x7C, 0xB7, 0x6B, 0xB7, 0x45, 0x68}};

// Results of QueryInterface.
inline constexpr int32_t RC_S_OK = 0;
inline constexpr int32_t RC_E_NOINTERFACE = static_cast<int32_t>(0x80004002u);
inline constexpr int32_t RC_E_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t RC_E_INVALIDARG = static_cast<int32_t>(0x80070057u);

#ifndef _WIN32
struct IUnknown {
  // S_OK with *out set to the object's primary interface and one reference added;
  // E_NOINTERFACE with *out set to null for an identifier the object does not answer;
  // E_INVALIDARG when out is null. The setup and component objects answer E_FAIL to every
  // identifier and leave *out untouched. Allocates nothing.
  virtual RcResult QueryInterface(const GUID& iid, void** out) = 0;
  // The count after the change. Allocates nothing.
  virtual RcCount AddRef() = 0;
  // The count after the change; at 0 the object is gone. Allocates nothing.
  virtual RcCount Release() = 0;

 protected:
  ~IUnknown() = default;
};
#endif

// Results of the update operations. Every operation returns a signed 32-bit value; the named
// values below are the ones the library gives, and a host compares against these names.
//
// A channel's own results, as IRChannelFile passes them on unchanged (and IMobileUpdate's
// DownloadFiles maps three of them, below). The download codes are those of the first item
// that failed, after every server was tried.
inline constexpr int32_t RC_CHANNEL_OK = 0;
inline constexpr int32_t RC_CHANNEL_FAILED = -1;           // also: cancelled
inline constexpr int32_t RC_CHANNEL_CRC_MISMATCH = -2;     // an item's CRC-32 did not match
inline constexpr int32_t RC_CHANNEL_CRC_FAILED = -3;       // an item's CRC-32 was not computed
inline constexpr int32_t RC_CHANNEL_DOWNLOAD_FAILED = -4;  // an item's transfer failed
inline constexpr int32_t RC_CHANNEL_UNPACK_FAILED = -5;    // an item's container did not unpack
inline constexpr int32_t RC_CHANNEL_MD5_MISMATCH = -6;     // an item's MD5 did not match
inline constexpr int32_t RC_CHANNEL_MD5_FAILED = -7;       // an item's MD5 was not computed

// IMobileUpdate: Init, CheckUpdate, DownloadFiles and UpdateFiles give RC_UPDATE_BUSY, without
// touching the channels, while another update object holds the machine-wide guard.
inline constexpr int32_t RC_UPDATE_BUSY = 1;

// IMobileUpdate::CheckUpdate.
inline constexpr int32_t RC_CHECK_OK = 0;                     // fetched and parsed, or nothing to
                                                              // fetch: the totals tell the work
inline constexpr int32_t RC_CHECK_BUSY = RC_UPDATE_BUSY;      // another update is running
inline constexpr int32_t RC_CHECK_INDEX_DOWNLOAD_FAILED = 2;  // an index download failed
inline constexpr int32_t RC_CHECK_INDEX_PARSE_FAILED = 3;     // an index failed to parse
inline constexpr int32_t RC_CHECK_VERSION_FAILED = 4;         // the version request failed and
                                                              // "SkipVrs" is not set

// IMobileUpdate::DownloadFiles: the last channel's download result (the package channel's when
// it had items), with three channel codes mapped to positive values; RC_CHANNEL_OK,
// RC_CHANNEL_FAILED (cancelled), RC_CHANNEL_CRC_MISMATCH, RC_CHANNEL_MD5_MISMATCH and
// RC_CHANNEL_MD5_FAILED come back unchanged.
inline constexpr int32_t RC_DOWNLOAD_OK = 0;
inline constexpr int32_t RC_DOWNLOAD_BUSY = RC_UPDATE_BUSY;  // another update is running
inline constexpr int32_t RC_DOWNLOAD_ITEM_FAILED = 5;        // from RC_CHANNEL_DOWNLOAD_FAILED
inline constexpr int32_t RC_DOWNLOAD_UNPACK_FAILED = 6;      // from RC_CHANNEL_UNPACK_FAILED
inline constexpr int32_t RC_DOWNLOAD_CRC_FAILED = 7;         // from RC_CHANNEL_CRC_FAILED

// IMobileUpdate::UpdateFiles: RC_UPDATE_FILES_NONE when no channel had items (also when only
// the package channel had items and its update failed); else 0 or the bits of the channels
// that failed. A program-files index that failed in the last CheckUpdate while the package
// set went on counts as a failed program-files update. RC_UPDATE_BUSY has the value of
// RC_UPDATE_FILES_PROGRAM_FAILED: a host that may race another update calls CheckUpdate first.
inline constexpr int32_t RC_UPDATE_FILES_NONE = -1;
inline constexpr int32_t RC_UPDATE_FILES_OK = 0;
inline constexpr int32_t RC_UPDATE_FILES_PROGRAM_FAILED = 1;  // bit: the program files
inline constexpr int32_t RC_UPDATE_FILES_PACKAGE_FAILED = 2;  // bit: the package set

// Receives the update object's progress events: the event name, its argument text (both valid
// only during the call) and the host's context pointer. A non-zero answer cancels the channel
// that sent the event. Called on the thread that runs DownloadFiles or UpdateFiles.
using RProcessCallback = int32_t(RC_CALL*)(const char16_t* event, const char16_t* args, void* ctx);

// The full update of the program-files channel ("rmobile") and the package channel
// ("index_apk").
struct IMobileUpdate : IUnknown {
  // RC_UPDATE_BUSY; else the program-files channel's Init result when not RC_CHANNEL_OK, else
  // the package channel's (RC_CHANNEL_OK, or RC_CHANNEL_FAILED when no server URL was found).
  // Out of memory: RC_CHANNEL_FAILED.
  virtual int32_t RC_CALL Init() = 0;
  // Sets or clears a flag of the next CheckUpdate ("SkipVrs", "SkipVrsForce",
  // "SkipOtherOnlyApk"; other names are ignored). Always 0 (out of memory too; the flag may
  // then be left as it was).
  virtual int32_t RC_CALL SetOption(const char16_t* name, const char16_t* value) = 0;
  // Always 0.
  virtual int32_t RC_CALL SetProcessCallback(RProcessCallback callback, void* ctx) = 0;
  // RC_CHECK_OK .. RC_CHECK_VERSION_FAILED. A failed program-files index is the result unless
  // the package stage lists work; then the result is RC_CHECK_OK, so that the package update
  // goes on, and UpdateFiles reports the program files as failed. Out of memory:
  // RC_CHECK_INDEX_DOWNLOAD_FAILED (or the failure of the step it stopped, as that step
  // reports it).
  virtual int32_t RC_CALL CheckUpdate() = 0;
  // The totals of both channels; either pointer may be null. Always 0.
  virtual int32_t RC_CALL GetTotalInfo(uint32_t* size, uint32_t* count) = 0;
  // RC_DOWNLOAD_OK, RC_DOWNLOAD_BUSY, RC_DOWNLOAD_ITEM_FAILED, RC_DOWNLOAD_UNPACK_FAILED,
  // RC_DOWNLOAD_CRC_FAILED, or an unmapped channel code (see above). Out of memory:
  // RC_DOWNLOAD_ITEM_FAILED.
  virtual int32_t RC_CALL DownloadFiles() = 0;
  // RC_UPDATE_BUSY, RC_UPDATE_FILES_NONE, or RC_UPDATE_FILES_OK with the failure bits
  // RC_UPDATE_FILES_PROGRAM_FAILED and RC_UPDATE_FILES_PACKAGE_FAILED (3: both). Out of
  // memory: 3.
  virtual int32_t RC_CALL UpdateFiles() = 0;
  // Stops both channels' running and later downloads (they end with RC_CHANNEL_FAILED). 0, or
  // 1 when a channel's cancel failed. Any thread. Allocates nothing.
  virtual int32_t RC_CALL Cancel() = 0;
  // 1 when an UpdateFiles found that the server group changed, else 0. Allocates nothing.
  virtual int32_t RC_CALL IsGroupChanged() = 0;
  // Does nothing; 0.
  virtual int32_t RC_CALL Reserved() = 0;

 protected:
  ~IMobileUpdate() = default;
};

// The update of one named channel. Results are the channel's own (RC_CHANNEL_*), unmapped.
struct IRChannelFile : IUnknown {
  // RC_CHANNEL_OK, or RC_CHANNEL_FAILED when no server URL was found. Out of memory:
  // RC_CHANNEL_FAILED.
  virtual int32_t RC_CALL Init(const char16_t* channel, const char16_t* ignored) = 0;
  // Fetches and parses the channel's index (an unreachable version service is no failure).
  // RC_CHANNEL_OK, or RC_CHANNEL_FAILED when the index could not be fetched or parsed (or the
  // channel was cancelled). Out of memory: RC_CHANNEL_FAILED.
  virtual int32_t RC_CALL CheckUpdate() = 0;
  // RC_CHANNEL_OK when the item was replaced or needs no update; RC_CHANNEL_FAILED when the
  // item is not in the index, the channel is cancelled or the download failed; otherwise the
  // Windows error code of the failed replacement (positive). Out of memory: RC_CHANNEL_FAILED.
  virtual int32_t RC_CALL DownloadAndUpdateFile(const char16_t* item,
                                                const char16_t* destination) = 0;
  // Stops the running and later downloads. Always 0. Any thread. Allocates nothing.
  virtual int32_t RC_CALL Cancel() = 0;
  // RC_CHANNEL_OK; RC_CHANNEL_FAILED when cancelled; else the first failing item's code
  // (RC_CHANNEL_CRC_MISMATCH .. RC_CHANNEL_MD5_FAILED), where the loop stops. Out of memory:
  // RC_CHANNEL_DOWNLOAD_FAILED.
  virtual int32_t RC_CALL DownloadFiles() = 0;
  // RC_CHANNEL_OK; RC_CHANNEL_FAILED when cancelled; else the non-zero code of the first
  // failing step (a Windows error code for a failed replacement). Out of memory:
  // RC_CHANNEL_FAILED.
  virtual int32_t RC_CALL UpdateFiles() = 0;

 protected:
  ~IRChannelFile() = default;
};

// A sink for DownloadToSink; it has no base interface and no reference count. The host's sink
// implements the five operations; the library calls Open, then Seek/Write as data arrives with
// Progress in between, then Close. They must not throw.
struct IRWebFileEx {
  // Called before the transfer runs; the result is not read.
  virtual int32_t RC_CALL Open() = 0;
  virtual int32_t RC_CALL Seek(int64_t position) = 0;
  // Stores one block; a negative answer aborts the transfer (RC_CURL_WRITE_FAILED).
  virtual int32_t RC_CALL Write(const void* data, uint32_t size) = 0;
  // Called in every case, also when no handle could be made; the result is not read.
  virtual int32_t RC_CALL Close() = 0;
  // The fraction done (0 .. 1); a non-zero answer aborts the transfer (RC_CURL_ABORTED).
  virtual int32_t RC_CALL Progress(double fraction) = 0;

 protected:
  ~IRWebFileEx() = default;
};

// Results of the ICurlWrap transfers: RC_CURL_OK; a libcurl error code (a refused option or a
// failed transfer; the codes below are the ones the library itself produces); the HTTP status
// (100 .. 599) when a completed request did not answer 200. RC_CURL_NO_HANDLE has libcurl's
// value for a failed initialisation. Out of memory (the library's or libcurl's), every
// transfer: RC_CURL_OUT_OF_MEMORY, nothing handed out, the sink closed, a file the transfer
// made deleted.
inline constexpr int32_t RC_CURL_OK = 0;
inline constexpr int32_t RC_CURL_NO_HANDLE = 2;       // no transfer handle could be made
inline constexpr int32_t RC_CURL_WRITE_FAILED = 23;   // the body could not be stored, or
                                                      // the sink's Write answered < 0
inline constexpr int32_t RC_CURL_OUT_OF_MEMORY = 27;  // memory ran out
inline constexpr int32_t RC_CURL_TIMED_OUT = 28;      // a time-out, or the transfer stalled
inline constexpr int32_t RC_CURL_ABORTED = 42;        // the sink's Progress answered non-zero
inline constexpr int32_t RC_CURL_BAD_ARGUMENT = 43;   // DownloadToSink without a sink
inline constexpr int32_t RC_CURL_TOO_LARGE = 63;      // a collected text passed its bound

// Single HTTP transfers. Buffers handed out through char** arguments belong to the host and go
// back through FreeBuffer; they are handed out only on RC_CURL_OK with a non-empty text, and
// the out arguments stay as they were otherwise. A text the task allocator cannot copy is not
// handed out (its out arguments stay as they were); the result stands.
struct ICurlWrap : IUnknown {
  // Post, GetWithHeaders and Get collect the answer in memory (RC_CURL_TOO_LARGE past its
  // bound) and give a transfer result; a status that cannot be read counts as 200.
  virtual int32_t RC_CALL Post(const char* url, const char* body, int32_t size, char** out,
                               int32_t* outLen) = 0;
  virtual int32_t RC_CALL GetWithHeaders(const char* url, const char* query, char** body,
                                         int32_t* bodyLen, char** headers, int32_t* headersLen,
                                         int32_t timeout) = 0;
  virtual int32_t RC_CALL Get(const char* url, const char* query, char** out, int32_t* outLen,
                              int32_t timeout) = 0;
  // A transfer result; RC_CURL_WRITE_FAILED also when the file cannot be made. A file this
  // call made is deleted after a failure.
  virtual int32_t RC_CALL DownloadToFile(const char* url, const char16_t* path) = 0;
  // A transfer result (RC_CURL_BAD_ARGUMENT for a null sink).
  virtual int32_t RC_CALL DownloadToSink(const char* url, IRWebFileEx* sink) = 0;
  // Gives back a buffer handed out by this object. Allocates nothing.
  virtual void RC_CALL FreeBuffer(void* buffer) = 0;

 protected:
  ~ICurlWrap() = default;
};

// Install and uninstall. QueryInterface answers E_FAIL to every identifier. Note that the
// results are true/false values, not 0-for-success.
struct ISetup : IUnknown {
  // 1 when the install folder was recorded; 0 when the host path cannot be read (or has
  // MAX_PATH characters or more), a key cannot be opened or created, or the write failed.
  // Out of memory: 0.
  virtual int32_t RC_CALL Install(int32_t ignored) = 0;
  // Unregisters component id and removes what no longer has a component. Always 1 (out of
  // memory too: the removal then stops at the step it reached).
  virtual int32_t RC_CALL Uninstall(int32_t id) = 0;
  // Does nothing; 0.
  virtual int32_t RC_CALL Reserved(int32_t ignored) = 0;

 protected:
  ~ISetup() = default;
};

inline constexpr int32_t RC_COMPONENT_OK = 0;
inline constexpr int32_t RC_COMPONENT_FAILED = -1;

// The registry of installed components. Strings are terminated and must not be null.
// QueryInterface answers E_FAIL to every identifier.
struct IComponent : IUnknown {
  // RC_COMPONENT_OK when registered; RC_COMPONENT_FAILED for an empty file list, a listed file that
  // is missing under path, or a registry key that cannot be created (nothing is written then). Out
  // of memory: RC_COMPONENT_FAILED.
  virtual int32_t RC_CALL RegisterComponent(int32_t id, const char16_t* name, const char16_t* files,
                                            const char16_t* path) = 0;
  // RC_COMPONENT_OK when the registration was deleted, RC_COMPONENT_FAILED otherwise (also when it
  // never existed). Out of memory: RC_COMPONENT_FAILED.
  virtual int32_t RC_CALL UnregisterComponent(int32_t id) = 0;
  // The number of registered components whose files are all present. Out of memory:
  // RC_COMPONENT_FAILED (never 0, so that nobody takes it for "none left").
  virtual int32_t RC_CALL CountComponents() = 0;

 protected:
  ~IComponent() = default;
};

// The library's one export: a new object for iid with one reference, as its primary interface
// (which is also its IUnknown), or null for an identifier the library does not know. Out of
// memory: null, nothing created. Plain C
// calling convention on every target (exported undecorated as "DllQueryInterface").
extern "C" void* DllQueryInterface(const GUID& iid) noexcept;
using DllQueryInterfaceFn = void* (*)(const GUID& iid);

// The binary contract: the vtable slots, in declaration order, one pointer each. The first
// three slots of every IUnknown-derived interface are QueryInterface, AddRef and Release.
static_assert(sizeof(void*) == sizeof(void (*)()), "a slot holds one code pointer");
static_assert(sizeof(char16_t) == 2, "wide text is UTF-16");
#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t), "the API's wide text is 16-bit");
#endif
static_assert(sizeof(IMobileUpdate) == sizeof(void*) && sizeof(IRChannelFile) == sizeof(void*) &&
                  sizeof(ICurlWrap) == sizeof(void*) && sizeof(IRWebFileEx) == sizeof(void*) &&
                  sizeof(ISetup) == sizeof(void*) && sizeof(IComponent) == sizeof(void*),
              "an interface is one vtable pointer");

#endif  // RCOMPONENT_H_
