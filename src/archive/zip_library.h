// libzip, opened the first time a ZIP entry is read through it (encrypted
// entries, methods the direct reader leaves to it, link checks), so that a
// window or a command that never reads a ZIP that way never loads it, nor
// libcrypto, which it brings along.
//
// Opened once per process, on whichever thread asks first, and kept loaded
// until the process ends (sys/module.h, loadLibraryTable). Its functions are
// reached through a table of typed pointers declared from zip.h.
#pragma once

#include <zip.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "sys/module.h"

namespace tovrix {

// Every libzip function the extractor and the checker call: the name in the
// table, then libzip's own name.
#define TOVRIX_ZIP_FUNCTIONS(X)                                    \
  X(open, zip_open)                                                \
  X(discard, zip_discard)                                          \
  X(get_num_entries, zip_get_num_entries)                          \
  X(stat_init, zip_stat_init)                                      \
  X(stat_index, zip_stat_index)                                    \
  X(fopen_index, zip_fopen_index)                                  \
  X(fopen_index_encrypted, zip_fopen_index_encrypted)              \
  X(fread, zip_fread)                                              \
  X(fclose, zip_fclose)                                            \
  X(get_error, zip_get_error)                                      \
  X(error_code_zip, zip_error_code_zip)                            \
  X(strerror, zip_strerror)                                        \
  X(compression_method_supported, zip_compression_method_supported) \
  X(encryption_method_supported, zip_encryption_method_supported)

// libzip's functions: zip.open() calls zip_open(). Every pointer is set.
struct ZipApi {
  TOVRIX_ZIP_FUNCTIONS(TOVRIX_LIBRARY_FIELD)
};

// The soname asked for: the ABI zip.h describes.
inline constexpr const char* kZipLibrary = "libzip.so.4";

// The process's libzip, loaded on the first call. When the library or one
// of its functions is missing, every call returns the same user message,
// which names what is missing.
Result<const ZipApi*> zipApi();

// libzip's table where something is already open through it, so that it
// has loaded.
const ZipApi& loadedZip();

// What libzip opened, closed through the library that opened it.
struct ZipArchiveCloser {
  void operator()(zip_t* archive) const { loadedZip().discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { loadedZip().fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Loads libzip under `soname` into a fresh table; what zipApi() runs once,
// for the test of a missing library or function.
Result<const ZipApi*> loadZip(const std::string& soname);

}  // namespace tovrix
