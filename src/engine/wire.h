// The JSON that the page (and the command line's --json) sees.
//
// This is the one unit that knows the JSON keys: records and errors go out
// as JSON values, the page's job object and call arguments come in. Records
// become ordered objects, keys in the order a reader meets them. Every text
// that goes out is valid UTF-8: a name stored in another encoding has each
// bad byte mended to U+FFFD, so dumping a value never fails. Decoding never
// throws: a missing or mistyped field is an error value with a user message.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/records.h"
#include "base/error.h"
#include "engine/engine.h"
#include "engine/metadata.h"

namespace tovrix::wire {

using ordered_json = nlohmann::ordered_json;

// {"format", "count", "rows": [{"name", "size", "locked"}...]}; the fields
// that stay inside the service have no key.
ordered_json toJson(const Listing& listing);
// {"p", "speed"}
ordered_json toJson(const Progress& progress);
// {"bytes", "directory"}
ordered_json toJson(const SourceInfo& info);
// {"format", "volumes", "volumeBytes", "unknown", "count", "expanded", "encrypted"}
ordered_json toJson(const ArchiveInfo& info);
// A text (a path, a name) as a JSON string.
ordered_json toJson(const std::string& text);
// A list of texts (paths) as a JSON array of strings.
ordered_json toJson(const std::vector<std::string>& texts);
// What the page's failed call receives: the error's text as a JSON string.
ordered_json errorJson(const Error& error);
// The one JSON answer of a failed --json command: the fields read before the
// failure (an object, or null for none) and "error", the sentence, last.
ordered_json failureJson(ordered_json read, const std::string& sentence);

// `text` unchanged when it is valid UTF-8, else with each bad byte replaced
// by U+FFFD.
std::string mendUtf8(const std::string& text);
// Compact JSON text of a value; never fails.
std::string dump(const ordered_json& value);
std::string dump(const nlohmann::json& value);

// The page's job object: "deep", "media", "file", "folder", "mode",
// "format", "password" and "level", each present and of its type, and
// optionally "encoding", a text (other keys are ignored). The job starts at depth 0 without a budget; the values
// themselves are checked by execute.
Result<Job> jobFromJson(const nlohmann::json& value);

// The arguments of one page call (a JSON array), item `index` read as a
// text, a list of texts or a job object.
Result<std::string> textArg(const nlohmann::json& args, size_t index);
Result<std::vector<std::string>> textListArg(const nlohmann::json& args, size_t index);
Result<Job> jobArg(const nlohmann::json& args, size_t index);

}  // namespace tovrix::wire
