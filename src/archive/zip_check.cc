/*
 * Tests an archive by reading its regular files and links to the end through libzip and discarding
 * the data. The first failure ends the run and becomes a user message that tells password trouble,
 * unsupported methods and damage apart.
 */
#include "archive/zip_check.h"

#include "archive/zip_library.h"
#include "base/messages.h"

namespace tovrix {

namespace {

// With encryption, a wrong password can look just like broken data, so the message points to the
// password and leaves out the entry's name.
Error damaged(const ZipEntry& entry) {
  if (entry.encrypted) return Error::user(msg::kCheckPassword);
  return Error::user(std::string(msg::kDamagedArchive) + "：" + entry.name);
}

}  // namespace

Status checkZipEntries(const Context& ctx, const std::string& archive, const std::vector<ZipEntry>& entries,
                       const std::string& password, const PercentFn& progress) {
  TRY_ASSIGN(const ZipApi* libzip, zipApi());
  int code = 0;
  ZipArchive zip(libzip->open(archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) return Error::user(msg::kDamagedArchive);
  uint64_t total = 0;
  // Links are read below but left out of both `total` and `done`, so the share stays consistent.
  for (const ZipEntry& entry : entries) total += entry.kind == ZipKind::kRegular ? entry.size : 0;
  uint64_t done = 0;
  int last = -1;
  std::vector<char> buffer(size_t(1) << 20);
  for (const ZipEntry& entry : entries) {
    TRY(ctx.check());
    if (entry.kind != ZipKind::kRegular && entry.kind != ZipKind::kLink) continue;
    const char* secret = entry.encrypted ? password.c_str() : nullptr;
    if (entry.encrypted && password.empty()) return Error::user(msg::kPasswordNeeded);
    ZipFile file(libzip->fopen_index_encrypted(zip.get(), entry.index, 0, secret));
    if (!file) {
      int error = libzip->error_code_zip(libzip->get_error(zip.get()));
      if (error == ZIP_ER_WRONGPASSWD) return Error::user(msg::kCheckPassword);
      if (error == ZIP_ER_COMPNOTSUPP || error == ZIP_ER_ENCRNOTSUPP) return Error::user(msg::kUnsupportedMethod);
      return damaged(entry);
    }
    uint64_t read = 0;
    for (;;) {
      // Checked for each buffer of at most 1 MiB, so cancelling also stops inside a large entry.
      TRY(ctx.check());
      zip_int64_t n = libzip->fread(file.get(), buffer.data(), buffer.size());
      if (n < 0) return damaged(entry);
      if (n == 0) break;
      read += uint64_t(n);
      if (entry.kind == ZipKind::kRegular) done += uint64_t(n);
      if (progress && total > 0) {
        // Held at 99 while reading: the last bytes give 99, not 100.
        int p = int(std::min<uint64_t>(99, done * 100 / total));
        if (p > last) progress(last = p);
      }
    }
    // Data that ends without a read error must still match the listed size.
    if (read != entry.size) return damaged(entry);
  }
  return Status();
}

}  // namespace tovrix
