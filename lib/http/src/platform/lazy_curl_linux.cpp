// libcurl, loaded when the first HTTP client is made rather than when the program starts.
//
// libcurl drags in some thirty shared libraries (TLS, Kerberos, LDAP, IDN, ...) whose loading
// and constructors cost about 15 ms at every start, while most sessions only list tools or ask
// later. These definitions stand in for the libcurl functions we call: the first call opens
// libcurl.so.4 and each one forwards to the real function. If libcurl cannot be opened, the
// calls fail the way libcurl reports failures (NULL handles, error codes), so creating an HTTP
// client ends in "builder error" rather than in a crash.

#include <curl/curl.h>

#include <cstdarg>
#include <dlfcn.h>
#include <mutex>

namespace {

// One pointer per forwarded libcurl function, each typed by decltype of the declaration in
// curl/curl.h, so a forwarder and the function it calls share one signature.
struct CurlFunctions {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_dup) url_dup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  // True only when dlopen succeeded and every pointer above resolved; curl() exposes the table
  // only then, so no forwarder calls through a null pointer.
  bool loaded = false;
};

template <class Function>
bool bind(void* library, const char* name, Function& target) {
  // dlsym with this handle searches libcurl and its dependencies, so it finds libcurl's function
  // rather than the same-named definition in this file.
  target = reinterpret_cast<Function>(::dlsym(library, name));
  return target != nullptr;
}

// The && chain in the assignment below stops at the first missing symbol, leaving that pointer and
// all later ones null and loaded false.
CurlFunctions load() {
  CurlFunctions f;
  // RTLD_NOW resolves libcurl's own undefined symbols during dlopen, so broken dependencies fail
  // here rather than at a later call; RTLD_LOCAL keeps its symbols from resolving references in
  // objects loaded afterwards.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return f;
  // Never closed: transfers may run until the process exits.
  f.loaded = bind(library, "curl_global_init", f.global_init) &&
             bind(library, "curl_free", f.free) && bind(library, "curl_easy_init", f.easy_init) &&
             bind(library, "curl_easy_cleanup", f.easy_cleanup) &&
             bind(library, "curl_easy_setopt", f.easy_setopt) &&
             bind(library, "curl_easy_getinfo", f.easy_getinfo) &&
             bind(library, "curl_multi_init", f.multi_init) &&
             bind(library, "curl_multi_cleanup", f.multi_cleanup) &&
             bind(library, "curl_multi_add_handle", f.multi_add_handle) &&
             bind(library, "curl_multi_remove_handle", f.multi_remove_handle) &&
             bind(library, "curl_multi_info_read", f.multi_info_read) &&
             bind(library, "curl_multi_perform", f.multi_perform) &&
             bind(library, "curl_multi_poll", f.multi_poll) &&
             bind(library, "curl_multi_wakeup", f.multi_wakeup) &&
             bind(library, "curl_share_init", f.share_init) &&
             bind(library, "curl_share_cleanup", f.share_cleanup) &&
             bind(library, "curl_share_setopt", f.share_setopt) &&
             bind(library, "curl_slist_append", f.slist_append) &&
             bind(library, "curl_slist_free_all", f.slist_free_all) &&
             bind(library, "curl_url", f.url) && bind(library, "curl_url_cleanup", f.url_cleanup) &&
             bind(library, "curl_url_dup", f.url_dup) && bind(library, "curl_url_get", f.url_get) &&
             bind(library, "curl_url_set", f.url_set);
  return f;
}

// Loaded once, by whichever thread needs libcurl first; read-only afterwards.
const CurlFunctions* curl() {
  // A function-local static is initialised once even when several threads arrive together; a
  // failed load is not retried, so every later call also gets nullptr.
  static const CurlFunctions functions = load();
  return functions.loaded ? &functions : nullptr;
}

// The handle parameter of curl_url_dup and curl_url_get became const in later libcurl versions;
// the definitions below take whatever the installed headers declare.
template <class Function>
struct FirstParameter;
// Matches only plain function pointer types; the primary template has no definition, so any other
// type fails to compile.
template <class Result, class First, class... Rest>
struct FirstParameter<Result (*)(First, Rest...)> {
  using type = First;
};
using UrlDupHandle = FirstParameter<decltype(&::curl_url_dup)>::type;
using UrlGetHandle = FirstParameter<decltype(&::curl_url_get)>::type;

// The type of an option's argument is encoded in its number (CURLOPTTYPE_*).
bool takes_long(int option) { return option < CURLOPTTYPE_OBJECTPOINT; }
// Options from CURLOPTTYPE_OFF_T up to CURLOPTTYPE_BLOB take a curl_off_t; with takes_long this
// leaves object, function and blob options to the pointer branch of curl_easy_setopt.
bool takes_off_t(int option) { return option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB; }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  auto* f = curl();
  // Each forwarder has this shape: call through the table, or without libcurl return the failure
  // code or null value libcurl itself uses, so callers take their ordinary error path.
  return f ? f->global_init(flags) : CURLE_FAILED_INIT;
}

// Without libcurl nothing can have been allocated by it, so this and the other cleanup-style calls
// do nothing.
void curl_free(void* pointer) {
  if (auto* f = curl()) f->free(pointer);
}

CURL* curl_easy_init(void) {
  auto* f = curl();
  return f ? f->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (auto* f = curl()) f->easy_cleanup(handle);
}

// A variadic function cannot pass its own ... on, so the one argument is read with va_arg and
// forwarded; va_arg must name the type the caller passed, which the option number gives.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  auto* f = curl();
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  if (takes_long(option)) {
    result = f->easy_setopt(handle, option, va_arg(arguments, long));
  } else if (takes_off_t(option)) {
    // curl_off_t can be wider than long, so these options need their own read.
    result = f->easy_setopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    result = f->easy_setopt(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  auto* f = curl();
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  // Each CURLINFO takes a pointer to where libcurl writes the result, so one void* read covers all
  // of them.
  CURLcode result = f->easy_getinfo(handle, info, va_arg(arguments, void*));
  va_end(arguments);
  return result;
}

CURLM* curl_multi_init(void) {
  auto* f = curl();
  return f ? f->multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto* f = curl();
  // Without libcurl, curl_multi_init gave null, so no multi handle made by libcurl can reach this
  // call.
  return f ? f->multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  auto* f = curl();
  return f ? f->multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  auto* f = curl();
  return f ? f->multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  auto* f = curl();
  return f ? f->multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto* f = curl();
  return f ? f->multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int extra_count,
                          int timeout_ms, int* ready) {
  auto* f = curl();
  return f ? f->multi_poll(multi, extra, extra_count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  auto* f = curl();
  return f ? f->multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLSH* curl_share_init(void) {
  auto* f = curl();
  return f ? f->share_init() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  auto* f = curl();
  return f ? f->share_cleanup(share) : CURLSHE_INVALID;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  auto* f = curl();
  if (f == nullptr) return CURLSHE_INVALID;
  va_list arguments;
  va_start(arguments, option);
  CURLSHcode result;
  // CURLSHOPT_SHARE and CURLSHOPT_UNSHARE take a curl_lock_data value, which a variadic call
  // promotes to int; the other options are read as pointers.
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    result = f->share_setopt(share, option, va_arg(arguments, int));
  } else {
    result = f->share_setopt(share, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  auto* f = curl();
  return f ? f->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (auto* f = curl()) f->slist_free_all(list);
}

CURLU* curl_url(void) {
  auto* f = curl();
  return f ? f->url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (auto* f = curl()) f->url_cleanup(url);
}

// UrlDupHandle repeats the header's parameter type exactly; an extern "C" definition differing
// from that declaration only by const would conflict with it and not compile.
CURLU* curl_url_dup(UrlDupHandle url) {
  auto* f = curl();
  return f ? f->url_dup(url) : nullptr;
}

CURLUcode curl_url_get(UrlGetHandle url, CURLUPart part, char** text, unsigned int flags) {
  auto* f = curl();
  // Without libcurl no URL part can be read or set, and both calls report CURLUE_OUT_OF_MEMORY.
  return f ? f->url_get(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  auto* f = curl();
  return f ? f->url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
