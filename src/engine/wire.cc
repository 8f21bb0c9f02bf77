/*
 * Carries the engine's types to and from JSON. On the way out, the toJson overloads build ordered
 * objects whose text passes through mendUtf8, and dump turns a value into a string. On the way in,
 * the argument readers pick an element of the argument array by position, and jobArg hands its
 * element to jobFromJson, which reads it field by field. Bad input comes back as a user error, and
 * no state is kept between calls.
 */
#include "engine/wire.h"

#include "base/messages.h"

#include <limits>
#include <string_view>

namespace tovrix::wire {

namespace {


using json = nlohmann::json;

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t sequenceLength(std::string_view s) {
  // Reads s[0] unchecked, so `s` must not be empty; the loop in validUtf8 sees to that.
  unsigned char lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF only continue a sequence, so
  // all of them fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Only the second byte has the narrowed range. E4 BD A0 gives 3, while E0 80 80 gives 0
    // because 0x80 is below 0xA0.
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    size_t n = sequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// The pointer leads into `args` and lives no longer than it. Null means no such element; a JSON
// null in that place still gives a pointer, so callers check the type as well.
const json* argAt(const json& args, size_t index) {
  if (!args.is_array() || index >= args.size()) return nullptr;
  return &args[index];
}

// A missing field and one of another type fail alike; nothing is converted, so 1 or "true" is
// refused.
Result<bool> boolField(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return Error::user(msg::kBadJob);
  return it->get<bool>();
}

Result<std::string> textField(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return Error::user(msg::kBadJob);
  return it->get<std::string>();
}

Result<int> intField(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return Error::user(msg::kBadJob);
  // Must come before the signed branch, since is_number_integer() holds for unsigned values too.
  // Read as int64_t, 18446744073709551615 would become -1 and pass the range check there.
  if (it->is_number_unsigned()) {
    auto value = it->get<uint64_t>();
    if (value > uint64_t(std::numeric_limits<int>::max())) return Error::user(msg::kBadJob);
    return int(value);
  }
  if (it->is_number_integer()) {
    auto value = it->get<int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      return Error::user(msg::kBadJob);
    }
    return int(value);
  }
  // Fractional types end here, even 5.0.
  return Error::user(msg::kBadJob);
}

}  // namespace

std::string mendUtf8(const std::string& text) {
  if (validUtf8(text)) return text;
  // The serializer's own replacement, so that the page and the command line
  // show the same mended text.
  std::string quoted = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  // Parsing without exceptions gives a discarded value on failure, which is not a string and so
  // yields empty text.
  json parsed = json::parse(quoted, nullptr, false);
  return parsed.is_string() ? parsed.get<std::string>() : std::string();
}

// Invalid UTF-8 is replaced, where the library's default handler would throw. The indent of -1
// keeps the output on one line.
std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

ordered_json toJson(const std::string& text) { return mendUtf8(text); }

ordered_json toJson(const std::vector<std::string>& texts) {
  ordered_json out = ordered_json::array();
  for (const auto& text : texts) out.push_back(toJson(text));
  return out;
}

// Keeps the fields already in `read` and sets "error" beside them. Anything but an object is
// dropped first, because indexing an array or a string by key would throw.
ordered_json failureJson(ordered_json read, const std::string& sentence) {
  if (!read.is_object()) read = ordered_json::object();
  read["error"] = mendUtf8(sentence);
  return read;
}

ordered_json toJson(const Listing& listing) {
  ordered_json rows = ordered_json::array();
  for (const auto& row : listing.rows) {
    rows.push_back(ordered_json{{"name", mendUtf8(row.name)}, {"size", row.size}, {"locked", row.locked}});
  }
  return ordered_json{
      {"format", mendUtf8(listing.format)}, {"count", listing.count}, {"rows", std::move(rows)}};
}

ordered_json toJson(const Progress& progress) {
  return ordered_json{{"p", progress.p}, {"speed", progress.speed}};
}

ordered_json toJson(const SourceInfo& info) {
  return ordered_json{{"bytes", info.bytes}, {"directory", info.directory}};
}

ordered_json toJson(const ArchiveInfo& info) {
  return ordered_json{
      {"format", mendUtf8(info.format)}, {"volumes", info.volumes}, {"volumeBytes", info.volumeBytes},
      {"unknown", info.unknown},         {"count", info.count},     {"expanded", info.expanded},
      {"encrypted", info.encrypted}};
}

// A bare JSON string, unlike the object failureJson makes.
ordered_json errorJson(const Error& error) { return mendUtf8(error.text()); }

Result<Job> jobFromJson(const json& value) {
  if (!value.is_object()) return Error::user(msg::kBadJob);
  Job job;
  TRY_ASSIGN(job.deep, boolField(value, "deep"));
  TRY_ASSIGN(job.media, boolField(value, "media"));
  TRY_ASSIGN(job.file, textField(value, "file"));
  TRY_ASSIGN(job.folder, textField(value, "folder"));
  TRY_ASSIGN(std::string mode, textField(value, "mode"));
  TRY_ASSIGN(std::string format, textField(value, "format"));
  auto parsedMode = parseJobMode(mode);
  if (!parsedMode) return Error::user(msg::kBadJob);
  job.mode = *parsedMode;
  // Only a pack job reads its format; an extraction takes whatever the
  // page's format choice happens to hold.
  auto parsedFormat = parsePackFormat(format);
  // An extraction with an unknown format keeps the job's default, but "format" must still be there
  // as text.
  if (job.mode == JobMode::kPack && !parsedFormat) return Error::user(msg::kBadPackOptions);
  if (parsedFormat) job.format = *parsedFormat;
  TRY_ASSIGN(job.password, textField(value, "password"));
  TRY_ASSIGN(job.level, intField(value, "level"));
  // The code page of legacy ZIP names is optional: without it one is chosen.
  if (value.contains("encoding")) {
    // Optional means absent: a null or a number under this key is an error.
    TRY_ASSIGN(job.encoding, textField(value, "encoding"));
  }
  // Optional too: without it a lone entry is published by itself.
  if (value.contains("keepFolder")) {
    TRY_ASSIGN(job.keepFolder, boolField(value, "keepFolder"));
  }
  // Optional: the entries chosen in the contents view, all when absent.
  if (value.contains("only")) {
    // An empty array adds nothing, so the job is the same as without the key.
    const json& only = value["only"];
    if (!only.is_array()) return Error::user(msg::kBadJob);
    for (const json& path : only) {
      if (!path.is_string()) return Error::user(msg::kBadJob);
      job.only.push_back(path.get<std::string>());
    }
  }
  return job;
}

Result<std::string> textArg(const json& args, size_t index) {
  const json* arg = argAt(args, index);
  if (!arg || !arg->is_string()) return Error::user(msg::kBadArguments);
  return arg->get<std::string>();
}

// One item that is not text fails the whole list; an empty array is a valid empty list.
Result<std::vector<std::string>> textListArg(const json& args, size_t index) {
  const json* arg = argAt(args, index);
  if (!arg || !arg->is_array()) return Error::user(msg::kBadArguments);
  std::vector<std::string> out;
  out.reserve(arg->size());
  for (const auto& item : *arg) {
    if (!item.is_string()) return Error::user(msg::kBadArguments);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A missing argument gives kBadArguments, while an argument that is not an object gives kBadJob
// from jobFromJson.
Result<Job> jobArg(const json& args, size_t index) {
  const json* arg = argAt(args, index);
  if (!arg) return Error::user(msg::kBadArguments);
  return jobFromJson(*arg);
}

}  // namespace tovrix::wire
