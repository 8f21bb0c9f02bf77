// The network and crypto libraries the update checker uses, opened only when
// an address is read, a request made or a digest taken for the first time,
// so that a window that never checks for updates never loads them (libcurl
// alone brings a TLS stack, LDAP, SSH and more with it).
//
// Each library is opened once per process, on whichever thread asks first,
// and stays loaded until the process ends. Its functions are reached through
// a table of typed pointers, declared from the library's own header so that
// a type cannot drift from it. The variadic ones (easy_setopt, easy_getinfo,
// share_setopt) take their arguments exactly as the functions themselves do.
#pragma once

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include "base/error.h"
#include "sys/module.h"

namespace tovrix::updates {

// Every libcurl function the checker calls: the name in the table, then the
// library's own name.
#define TOVRIX_CURL_FUNCTIONS(X)                     \
  X(global_init, curl_global_init)                   \
  X(free, curl_free)                                 \
  X(slist_append, curl_slist_append)                 \
  X(slist_free_all, curl_slist_free_all)             \
  X(url, curl_url)                                   \
  X(url_set, curl_url_set)                           \
  X(url_get, curl_url_get)                           \
  X(url_cleanup, curl_url_cleanup)                   \
  X(share_init, curl_share_init)                     \
  X(share_setopt, curl_share_setopt)                 \
  X(easy_init, curl_easy_init)                       \
  X(easy_setopt, curl_easy_setopt)                   \
  X(easy_getinfo, curl_easy_getinfo)                 \
  X(easy_pause, curl_easy_pause)                     \
  X(easy_strerror, curl_easy_strerror)               \
  X(easy_cleanup, curl_easy_cleanup)                 \
  X(multi_init, curl_multi_init)                     \
  X(multi_add_handle, curl_multi_add_handle)         \
  X(multi_remove_handle, curl_multi_remove_handle)   \
  X(multi_perform, curl_multi_perform)               \
  X(multi_poll, curl_multi_poll)                     \
  X(multi_wakeup, curl_multi_wakeup)                 \
  X(multi_info_read, curl_multi_info_read)           \
  X(multi_strerror, curl_multi_strerror)             \
  X(multi_cleanup, curl_multi_cleanup)

// Every libcrypto function the digests call, in the same form.
#define TOVRIX_CRYPTO_FUNCTIONS(X)         \
  X(md_ctx_new, EVP_MD_CTX_new)            \
  X(md_ctx_free, EVP_MD_CTX_free)          \
  X(sha256, EVP_sha256)                    \
  X(digest_init_ex, EVP_DigestInit_ex)     \
  X(digest_update, EVP_DigestUpdate)       \
  X(digest_final_ex, EVP_DigestFinal_ex)   \
  X(err_get_error, ERR_get_error)          \
  X(err_error_string_n, ERR_error_string_n)

// libcurl's functions: curl.easy_init() calls curl_easy_init(). Every
// pointer is set.
struct CurlApi {
  TOVRIX_CURL_FUNCTIONS(TOVRIX_LIBRARY_FIELD)
};

// libcrypto's functions: crypto.sha256() calls EVP_sha256(). Every pointer
// is set.
struct CryptoApi {
  TOVRIX_CRYPTO_FUNCTIONS(TOVRIX_LIBRARY_FIELD)
};

// The sonames asked for: the ABI the headers describe.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";
inline constexpr const char* kCryptoLibrary = "libcrypto.so.3";

// The process's libcurl and libcrypto, loaded on the first call. When a
// library or one of its functions is missing, every call returns the same
// user message, which names what is missing.
tovrix::Result<const CurlApi*> curlApi();
tovrix::Result<const CryptoApi*> cryptoApi();

// Loads a library under `soname` into a fresh table, kept for the process's
// life when it loads. What curlApi() and cryptoApi() run once; for the tests of a
// missing library or function.
tovrix::Result<const CurlApi*> loadCurl(const std::string& soname);
tovrix::Result<const CryptoApi*> loadCrypto(const std::string& soname);

}  // namespace tovrix::updates
