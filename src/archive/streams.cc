// Single compressed streams. Brotli, LZ4, LZIP and XZ are decoded
// in-process (decodeStream, through the readers of decoders.h); any other single-stream kind is decoded by the engine
// program, whose standard output is copied into the file (Engine::stream7z).
// Each writes one new file and stops one chunk after a byte limit, so a
// stream that expands past the free space or the budget is caught early.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "archive/records.h"
#include "archive/streams.h"
#include "sys/file.h"
#include "archive/formats.h"
#include "archive/decoders.h"
#include "base/paths.h"
#include "sys/reader.h"
#include "sys/subprocess.h"

namespace tovrix {

namespace {

// Chunks small enough to be still in the cache when the writer copies them:
// with 1 MiB chunks that copy, from another core, cost the writes twice the
// system time.
constexpr size_t kChunk = size_t(128) << 10;

// Copies `in` into `out` in kChunk pieces through `limit` until the stream
// or the limit ends or a read or write fails; returns that failure. The
// decoder runs on this thread and the writes on another, so decoding never
// waits for the disk; 8 MiB in flight keep memory bounded. That many: on a
// busy machine the writer may wait milliseconds to be scheduled, and the
// decoder should not wait with it each time.
Status copyThroughLimit(Reader& in, File& out, ByteLimit& limit) {
  constexpr int kSlots = 64;
  std::vector<PageBuffer> slots;
  for (int i = 0; i < kSlots; ++i) slots.emplace_back(kChunk);
  std::vector<size_t> lengths(kSlots, 0);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> free_slots;
  for (int i = 0; i < kSlots; ++i) free_slots.push_back(i);
  std::deque<int> full_slots;
  bool reading_done = false;
  std::optional<Error> write_error;

  std::thread writer([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !full_slots.empty() || reading_done; });
      if (full_slots.empty()) return;
      int slot = full_slots.front();
      full_slots.pop_front();
      if (!write_error) {
        lock.unlock();
        Status s = out.writeAll(slots[size_t(slot)].data(), lengths[size_t(slot)]);
        lock.lock();
        if (!s.ok()) write_error = s.error();
      }
      free_slots.push_back(slot);
      cv.notify_all();
    }
  });

  Status read_status;
  for (;;) {
    int slot;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !free_slots.empty() || write_error; });
      if (write_error) break;
      slot = free_slots.front();
      free_slots.pop_front();
    }
    size_t want = limit.admit(kChunk);
    auto n = want == 0 ? Result<size_t>(size_t(0)) : in.read(slots[size_t(slot)].data(), want);
    std::lock_guard lock(mu);
    if (!n.ok() || *n == 0) {
      free_slots.push_back(slot);
      if (!n.ok()) read_status = n.error();
      break;
    }
    limit.count(*n);
    lengths[size_t(slot)] = *n;
    full_slots.push_back(slot);
    cv.notify_all();
  }
  {
    std::lock_guard lock(mu);
    reading_done = true;
  }
  cv.notify_all();
  writer.join();
  // A write failed for a chunk read before any later read error.
  if (write_error) return *write_error;
  return read_status;
}

}  // namespace

Status decodeStream(const Context& ctx, const std::string& source, StreamKind kind,
                    const std::string& folder, uint64_t limit) {
  TRY_ASSIGN(File file, File::openRead(source));
  return decodeStream(ctx, file, source, kind, folder, limit);
}

Status decodeStream(const Context& ctx, File& file, const std::string& source, StreamKind kind,
                    const std::string& folder, uint64_t limit) {
  if (kind == StreamKind::kNone) return Error::user(msg::kUnknownKind);
  std::optional<Result<DecodedStream>> opened = openDecoder(streamKindName(kind), file);
  if (!opened) return Error::user(msg::kUnknownKind);
  TRY_ASSIGN(DecodedStream stream, std::move(*opened));
  std::unique_ptr<Reader> decoder = std::move(stream.reader);
  std::function<bool(uint64_t)> verify = std::move(stream.verify);
  // Named by its own name alone, so that a failed write never shows the
  // random name of the work folder the file is made in.
  const std::string name = streamName(source);
  TRY_ASSIGN(File created, File::createNew(joinPath(folder, name)));
  File out(created.release(), name);

  CancellableReader cancellable(ctx, *decoder);
  ByteLimit bytes(limit);
  Status copied = copyThroughLimit(cancellable, out, bytes);
  Status closed = out.close();

  if (ctx.done()) return ctx.error();
  if (bytes.over()) return Error::user(msg::kOverLimit);
  // A read or write error of the files themselves keeps the system's text;
  // only a broken stream is the decoder's own (user) error.
  if (!copied.ok() && !copied.error().is(ErrorKind::kUser)) return copied;
  // The LZIP reader's own sentence (a member cut short, a damaged header)
  // says more than the failed check.
  if (verify && !verify(bytes.passed())) return copied.ok() ? Error::user(msg::kLzipCorrupt) : copied;
  if (!copied.ok()) return Error::user(msg::undecodable(streamKindName(kind)));
  return closed;
}

}  // namespace tovrix
