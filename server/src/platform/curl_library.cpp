// libcurl, opened on the first call of one of its functions rather than by the
// loader at start, and closed again once the server has no use for it. The
// library and what it links (GnuTLS, Kerberos, LDAP, SSH, RTMP, PSL, ...) cost
// a running server 4-5 MB of resident pages and heap once loaded, and the
// server reaches it for a few requests hours apart (the address lookup, the
// update check, a gateway's answers, a mail). The definitions of the curl
// functions the server calls live here and forward to the library while it is
// open; every caller keeps calling them as libcurl's own.
// When the library cannot be opened, every call fails as libcurl's do when it
// cannot start: `curl_global_init` answers CURLE_FAILED_INIT and
// `curl_easy_init` null. Safe from any thread.

// The definitions below take the variadic form libcurl declares; the type
// checks of its macros would stand in the way of defining them.
#define CURL_DISABLE_TYPECHECK
#include "platform/curl_library.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace brellix::platform {

namespace {

constexpr const char* kLibraryName = "libcurl.so.4";
constexpr const char* kNotLoaded = "the curl library could not be loaded";

// The library's own definitions; all or none.
struct CurlFunctions {
  CURLcode (*global_init)(long) = nullptr;
  void (*global_cleanup)() = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

template <typename Function>
bool resolve(void* handle, const char* name, Function& into) {
  into = reinterpret_cast<Function>(::dlsym(handle, name));
  return into != nullptr;
}

bool resolve_all(void* handle, CurlFunctions& into) {
  return resolve(handle, "curl_global_init", into.global_init) &&
         resolve(handle, "curl_global_cleanup", into.global_cleanup) &&
         resolve(handle, "curl_easy_init", into.easy_init) &&
         resolve(handle, "curl_easy_cleanup", into.easy_cleanup) &&
         resolve(handle, "curl_easy_setopt", into.easy_setopt) &&
         resolve(handle, "curl_easy_perform", into.easy_perform) &&
         resolve(handle, "curl_easy_getinfo", into.easy_getinfo) &&
         resolve(handle, "curl_easy_strerror", into.easy_strerror) &&
         resolve(handle, "curl_slist_append", into.slist_append) &&
         resolve(handle, "curl_slist_free_all", into.slist_free_all);
}

// The open library and what holds it open. It closes only when no easy
// handle lives and no other call is inside it: the functions that take a
// handle read `functions` without the lock, which nothing rewrites while a
// handle lives.
struct CurlLibrary {
  std::mutex mutex;  // guards every member below but `functions` between opening and closing
  void* handle = nullptr;
  CurlFunctions functions;
  bool unavailable = false;  // the library could not be opened; it is not tried again
  bool initialised = false;  // curl_global_init has succeeded since the library was opened
  long init_flags = CURL_GLOBAL_DEFAULT;
  int live_handles = 0;
  int calls_inside = 0;
  std::chrono::steady_clock::time_point last_use{};
  // A transfer that ran out of time may leave libcurl's resolver thread
  // behind, inside the library, until the system's name lookup gives up.
  std::chrono::steady_clock::time_point kept_until{};

  // With the lock held: opens the library when it is closed.
  bool open() {
    if (handle != nullptr) return true;
    if (unavailable) return false;
    void* opened = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    CurlFunctions found;
    if (opened == nullptr || !resolve_all(opened, found)) {
      if (opened != nullptr) ::dlclose(opened);
      unavailable = true;
      return false;
    }
    handle = opened;
    functions = found;
    return true;
  }

  // With the lock held: the library open and initialised, as libcurl's own
  // curl_easy_init initialises itself when nobody did.
  bool ready() {
    if (!open()) return false;
    if (!initialised) initialised = functions.global_init(init_flags) == CURLE_OK;
    return initialised;
  }
};

CurlLibrary& library() {
  static CurlLibrary loaded;
  return loaded;
}

// One call into the open library by a caller that holds no easy handle.
class CallInside {
 public:
  CallInside() {
    auto& curl = library();
    std::lock_guard lock(curl.mutex);
    if (!curl.open()) return;
    ++curl.calls_inside;
    functions_ = &curl.functions;
  }
  ~CallInside() {
    if (functions_ == nullptr) return;
    auto& curl = library();
    std::lock_guard lock(curl.mutex);
    --curl.calls_inside;
    curl.last_use = std::chrono::steady_clock::now();
  }
  CallInside(const CallInside&) = delete;
  CallInside& operator=(const CallInside&) = delete;

  // Null when the library cannot be opened.
  const CurlFunctions* functions() const { return functions_; }

 private:
  const CurlFunctions* functions_ = nullptr;
};

}  // namespace

bool close_idle_curl_library(std::chrono::steady_clock::time_point now) {
  auto& curl = library();
  std::lock_guard lock(curl.mutex);
  if (curl.handle == nullptr || curl.live_handles > 0 || curl.calls_inside > 0) return false;
  if (now < curl.last_use + kCurlIdleBeforeClose || now < curl.kept_until) return false;
  if (curl.initialised) curl.functions.global_cleanup();
  ::dlclose(curl.handle);
  curl.handle = nullptr;
  curl.functions = {};
  curl.initialised = false;
  return true;
}

}  // namespace brellix::platform

using brellix::platform::CallInside;
using brellix::platform::library;

extern "C" {

CURLcode curl_global_init(long flags) {
  auto& curl = library();
  std::lock_guard lock(curl.mutex);
  curl.last_use = std::chrono::steady_clock::now();
  // The flags of the first call that initialises; a later call changes nothing.
  if (!curl.initialised) curl.init_flags = flags;
  return curl.ready() ? CURLE_OK : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  auto& curl = library();
  std::lock_guard lock(curl.mutex);
  if (!curl.ready()) return nullptr;
  CURL* handle = curl.functions.easy_init();
  if (handle != nullptr) ++curl.live_handles;
  curl.last_use = std::chrono::steady_clock::now();
  return handle;
}

void curl_easy_cleanup(CURL* handle) {
  if (handle == nullptr) return;
  auto& curl = library();
  curl.functions.easy_cleanup(handle);
  std::lock_guard lock(curl.mutex);
  --curl.live_handles;
  curl.last_use = std::chrono::steady_clock::now();
}

// One value follows the option; its type is the one the option's number
// range names, as libcurl itself reads it. A handle holds the library open.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  const auto& curl = library().functions;
  va_list values;
  va_start(values, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = curl.easy_setopt(handle, option, va_arg(values, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = curl.easy_setopt(handle, option, va_arg(values, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = curl.easy_setopt(handle, option, va_arg(values, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = curl.easy_setopt(handle, option, va_arg(values, curl_off_t));
  } else {
    code = curl.easy_setopt(handle, option, va_arg(values, void*));
  }
  va_end(values);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  auto& curl = library();
  const CURLcode code = curl.functions.easy_perform(handle);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    std::lock_guard lock(curl.mutex);
    curl.kept_until = std::chrono::steady_clock::now() + brellix::platform::kCurlKeptAfterTimeout;
  }
  return code;
}

// Every information item is read through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  const auto& curl = library().functions;
  va_list values;
  va_start(values, info);
  const CURLcode code = curl.easy_getinfo(handle, info, va_arg(values, void*));
  va_end(values);
  return code;
}

// The text is copied out of the library, which may close after the call.
const char* curl_easy_strerror(CURLcode code) {
  thread_local std::string text;
  CallInside call;
  text = call.functions() != nullptr ? call.functions()->easy_strerror(code) : brellix::platform::kNotLoaded;
  return text.c_str();
}

// A list's blocks come from the C library's heap (libcurl's default
// allocator), so a list made before the library closed is freed by the
// library opened after.
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  CallInside call;
  return call.functions() != nullptr ? call.functions()->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  CallInside call;
  if (call.functions() != nullptr) call.functions()->slist_free_all(list);
}

}  // extern "C"
