// libcurl, opened on the first call of one of its functions rather than by the
// loader at start. The library and what it links (GnuTLS, Kerberos, LDAP, SSH,
// RTMP, PSL, ...) cost a running server about 3.5 MB of resident pages once
// loaded, and a server that sends no mail, checks no update and reaches no
// gateway or address service never needs it. The definitions of the curl
// functions the server calls live here and forward to the library once it is
// open; every caller keeps calling them as libcurl's own.
// When the library cannot be opened, every call fails as libcurl's do when it
// cannot start: `curl_global_init` answers CURLE_FAILED_INIT and
// `curl_easy_init` null. Safe from any thread: the library is opened once.

// The definitions below take the variadic form libcurl declares; the type
// checks of its macros would stand in the way of defining them.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace brellix::platform {

namespace {

constexpr const char* kLibraryName = "libcurl.so.4";
constexpr const char* kNotLoaded = "the curl library could not be loaded";

// The library's own definitions; all or none.
struct CurlLibrary {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  bool ready = false;
};

template <typename Function>
bool resolve(void* handle, const char* name, Function& into) {
  into = reinterpret_cast<Function>(::dlsym(handle, name));
  return into != nullptr;
}

CurlLibrary open_library() {
  CurlLibrary library;
  // Kept open for the life of the process: its handles and global state
  // outlive any one caller.
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return library;
  library.ready = resolve(handle, "curl_global_init", library.global_init) &&
                  resolve(handle, "curl_easy_init", library.easy_init) &&
                  resolve(handle, "curl_easy_cleanup", library.easy_cleanup) &&
                  resolve(handle, "curl_easy_setopt", library.easy_setopt) &&
                  resolve(handle, "curl_easy_perform", library.easy_perform) &&
                  resolve(handle, "curl_easy_getinfo", library.easy_getinfo) &&
                  resolve(handle, "curl_easy_strerror", library.easy_strerror) &&
                  resolve(handle, "curl_slist_append", library.slist_append) &&
                  resolve(handle, "curl_slist_free_all", library.slist_free_all);
  return library;
}

const CurlLibrary& library() {
  static const CurlLibrary opened = open_library();
  return opened;
}

}  // namespace

}  // namespace brellix::platform

using brellix::platform::library;

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& curl = library();
  return curl.ready ? curl.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto& curl = library();
  return curl.ready ? curl.easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  const auto& curl = library();
  if (curl.ready) curl.easy_cleanup(handle);
}

// One value follows the option; its type is the one the option's number
// range names, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const auto& curl = library();
  if (!curl.ready) return CURLE_FAILED_INIT;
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
  const auto& curl = library();
  return curl.ready ? curl.easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every information item is read through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const auto& curl = library();
  if (!curl.ready) return CURLE_FAILED_INIT;
  va_list values;
  va_start(values, info);
  const CURLcode code = curl.easy_getinfo(handle, info, va_arg(values, void*));
  va_end(values);
  return code;
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& curl = library();
  return curl.ready ? curl.easy_strerror(code) : brellix::platform::kNotLoaded;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto& curl = library();
  return curl.ready ? curl.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const auto& curl = library();
  if (curl.ready) curl.slist_free_all(list);
}

}  // extern "C"
