/*
 * Loads libzip's function table once per process and turns a failed load into a user message.
 */
#include "archive/zip_library.h"

#include <cstdio>

#include "base/messages.h"

namespace tovrix {

Result<const ZipApi*> loadZip(const std::string& soname) {
  auto loaded = loadLibraryTable<ZipApi>(soname, TOVRIX_LIBRARY_BINDINGS(TOVRIX_ZIP_FUNCTIONS));
  if (loaded.ok()) return loaded;
  char text[512];
  std::snprintf(text, sizeof text, msg::kArchiveLibraryMissing, msg::quoted(loaded.error().text(), 200).c_str());
  return Error::user(text);
}

Result<const ZipApi*> zipApi() {
  // C++ runs this initializer once even when threads race here; a failure is kept too, without a
  // retry.
  static const Result<const ZipApi*> loaded = loadZip(kZipLibrary);
  return loaded;
}

const ZipApi& loadedZip() { return *zipApi().value(); }

}  // namespace tovrix
