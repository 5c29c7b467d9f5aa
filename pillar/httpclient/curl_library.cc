/*
 * Opens libcurl at run time and fills a table of function pointers through which the transport
 * makes its libcurl calls. The first request for the table runs the whole load: open the library,
 * look up each entry point by name, then initialise libcurl globally. A library or symbol that is
 * absent becomes an error result, so a table that is handed out has no null entry among those
 * looked up.
 */
#include <dlfcn.h>

#include <string>

#include "pillar/httpclient/curl_library_internal.h"

namespace pillar::httpclient {

namespace {

// The runtime name of libcurl 4 (the development link name may not be installed).
constexpr char kLibraryName[] = "libcurl.so.4";

// `F` is deduced from the table's field, whose type comes from curl's own header. `dlsym` checks
// no types, so the name and the field must be paired correctly by hand.
template <class F>
bool Resolve(void* handle, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (out == nullptr) {
    // With `curl_multi_poll` and `curl_multi_wakeup` both absent, `missing` ends as
    // "curl_multi_poll, curl_multi_wakeup".
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return out != nullptr;
}

base::Result<const CurlLibrary*> Load() {
  // Never closed: transfers, their callbacks and the event thread use it for the life of the process.
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once into a variable: `dlerror` clears its message when called, and a second call would
    // return null.
    const char* why = ::dlerror();
    return base::Fail(std::string("http: load ") + kLibraryName + ": " + (why != nullptr ? why : "unknown error"));
  }
  // The parentheses zero the fields, so a field added without a `Resolve` line below stays null
  // and is not reported.
  auto* lib = new CurlLibrary();
  std::string missing;
  Resolve(handle, "curl_global_init", lib->global_init, missing);
  Resolve(handle, "curl_easy_init", lib->easy_init, missing);
  Resolve(handle, "curl_easy_cleanup", lib->easy_cleanup, missing);
  Resolve(handle, "curl_easy_setopt", lib->easy_setopt, missing);
  Resolve(handle, "curl_easy_pause", lib->easy_pause, missing);
  Resolve(handle, "curl_easy_strerror", lib->easy_strerror, missing);
  Resolve(handle, "curl_multi_init", lib->multi_init, missing);
  Resolve(handle, "curl_multi_cleanup", lib->multi_cleanup, missing);
  Resolve(handle, "curl_multi_add_handle", lib->multi_add_handle, missing);
  Resolve(handle, "curl_multi_remove_handle", lib->multi_remove_handle, missing);
  Resolve(handle, "curl_multi_perform", lib->multi_perform, missing);
  Resolve(handle, "curl_multi_info_read", lib->multi_info_read, missing);
  Resolve(handle, "curl_multi_poll", lib->multi_poll, missing);
  Resolve(handle, "curl_multi_wakeup", lib->multi_wakeup, missing);
  Resolve(handle, "curl_slist_append", lib->slist_append, missing);
  Resolve(handle, "curl_slist_free_all", lib->slist_free_all, missing);
  Resolve(handle, "curl_share_init", lib->share_init, missing);
  Resolve(handle, "curl_share_setopt", lib->share_setopt, missing);
  Resolve(handle, "curl_share_cleanup", lib->share_cleanup, missing);
  // Checked only after all the lookups, so one error names every absent symbol, and before the
  // first call through the table.
  if (!missing.empty()) {
    delete lib;
    return base::Fail(std::string("http: ") + kLibraryName + " lacks " + missing);
  }
  // libcurl 7.88 is built thread-safe, so this may run after other threads have started.
  lib->global_init(CURL_GLOBAL_DEFAULT);
  return lib;
}

}  // namespace

const base::Result<const CurlLibrary*>& LoadCurlLibrary() {
  // The initialiser of a function's static runs once, with concurrent first callers waiting for
  // it, so a failed load is not retried. The result is on the heap and never destroyed, so threads
  // still running at exit can go on using it.
  static const auto& loaded = *new base::Result<const CurlLibrary*>(Load());
  return loaded;
}

}  // namespace pillar::httpclient
