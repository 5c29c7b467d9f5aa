#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace pillar::httpclient {

// The libcurl entry points the transport uses.
//
// libcurl and the libraries it needs (TLS, Kerberos, LDAP and more) are loaded when the first transport is
// made, not when the program starts: loading and relocating them cost tens of milliseconds, and programs
// such as the git hook relay start once per git operation and mostly never make an HTTP request.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
};

// The process's libcurl, loaded and globally initialised by the first call; later calls give the same
// outcome. Thread-safe.
const base::Result<const CurlLibrary*>& LoadCurlLibrary();

}  // namespace pillar::httpclient
