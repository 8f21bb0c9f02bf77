#include "engine/diagnosis.h"

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/messages.h"
#include "base/paths.h"
#include "sys/platform.h"

namespace tovrix {

namespace {

// The prefixes of the engine's error lines.
constexpr std::string_view kMarkers[] = {
    "System ERROR:", "Open ERROR:", "ERRORS:", "ERROR:", "ERROR =", "Open WARNING:", "WARNINGS:", "WARNING:"};
constexpr std::string_view kErrnoPrefix = "errno=";
constexpr std::string_view kFieldSeparator = " : ";

// The first row whose words or system codes occur in the error text gives
// the message.
struct Diagnosis {
  std::vector<std::string_view> words;
  std::vector<int> codes;
  const char* message;
};
const Diagnosis kDiagnoses[] = {
    {{"unexpected end"}, {}, msg::kIncompleteDownload},
    // Every password failure of the engine says "Wrong password" ("Wrong
    // password", "Cannot open encrypted archive. Wrong password?", "Data
    // Error in encrypted file. Wrong password?"); "encrypted" alone is no
    // sign of one.
    {{"wrong password"}, {}, msg::kCheckPassword},
    // Data that fails its check ("Data Error : name", "CRC Failed : name"),
    // past the password rows, so an encrypted file's is a password's.
    {{"data error", "crc failed"}, {}, msg::kDamaged},
    {{"missing volume"}, {}, msg::kVolumesApart},
    {{"unsupported method"}, {}, msg::kUnsupportedMethod},
    {{"space", "disk full", "quota"}, {ENOSPC, EDQUOT}, msg::kDiskFull},
    {{"file name too long"}, {ENAMETOOLONG}, msg::kNameTooLongFor},
    // A file of the archive where a later entry needs a folder.
    {{"not a directory"}, {ENOTDIR}, msg::kNotAFolderFor},
    {{"denied", "not permitted", "read-only"}, {EACCES, EPERM, EROFS}, msg::kNoPermission},
    // "Can not open the file as archive" (or "as [zip] archive"), with no
    // system error beside it: the file holds no archive the engine knows,
    // whatever its name says.
    {{"can not open the file as", "cannot open the file as"}, {}, msg::kNotAnArchive},
};

// What the error lines say once the names are gone.
struct ErrorText {
  std::string words;  // lower-case fields, one per line
  std::vector<int> codes;
};

std::string_view markerOf(std::string_view line) {
  for (std::string_view marker : kMarkers) {
    if (line.starts_with(marker)) return marker;
  }
  return {};
}

// Progress as the engine draws it: " 42%", "100% - name", "0M Scan folder/".
bool isProgress(std::string_view line) {
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0 || digits == line.size()) return false;
  return line[digits] == '%' || line.substr(digits).starts_with("M ");
}

// A line of the technical listing ("Physical Size = 100000") ends a block.
bool isListingLine(std::string_view line) { return line.find(" = ") != std::string_view::npos; }

std::vector<std::string_view> fieldsOf(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find(kFieldSeparator, pos);
    std::string_view field = trim(text.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (!field.empty()) fields.push_back(field);
    if (end == std::string_view::npos) return fields;
    pos = end + kFieldSeparator.size();
  }
}

bool isErrnoField(std::string_view field) { return field.starts_with(kErrnoPrefix); }

// The part of a name before its first dot: "passwords" of "passwords.7z.001".
std::string_view stemOf(std::string_view name) { return name.substr(0, name.find('.')); }

// True when `field` names one of the paths, a file beneath one of them, or
// the archive itself by its base name or the inner name the engine gives a
// volume set or a stream ("passwords.7z" for "passwords.7z.001").
bool namesPath(std::string_view field, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    if (field == path ||
        (field.starts_with(path) && field.size() > path.size() && field[path.size()] == '/')) {
      return true;
    }
    std::string_view base = baseName(path);
    if (base.empty()) continue;
    if (field == base) return true;
    if (field.find('.') != std::string_view::npos &&
        (base.starts_with(field) || stemOf(field) == stemOf(base))) {
      return true;
    }
  }
  return false;
}

void addFields(std::vector<std::string_view> fields, bool item_line, const std::vector<std::string>& paths,
               ErrorText* out) {
  // "ERROR: Data Error : name" ends with the item it is about; "ERROR:
  // archive : message" (a listing's open error) begins with it instead, and
  // "errno=N : text" is the system's own text, never a name.
  if (item_line && fields.size() >= 2 && !namesPath(fields.front(), paths) &&
      !isErrnoField(fields[fields.size() - 2])) {
    fields.pop_back();
  }
  for (std::string_view field : fields) {
    if (namesPath(field, paths)) continue;
    if (isErrnoField(field)) {
      int code = 0;
      std::string_view digits = field.substr(kErrnoPrefix.size());
      std::from_chars(digits.data(), digits.data() + digits.size(), code);
      out->codes.push_back(code);
      continue;
    }
    out->words += toLower(field);
    out->words += '\n';
  }
}

// Reads one stream's error lines into `out`. Progress is drawn with
// backspaces and carriage returns, so they break lines as well.
void readErrors(std::string_view text, const std::vector<std::string>& paths, ErrorText* out) {
  bool in_block = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\n\r\b", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    std::string_view marker = markerOf(line);
    if (!marker.empty()) {
      addFields(fieldsOf(line.substr(marker.size())), true, paths, out);
      in_block = true;
    } else if (line.starts_with(kErrnoPrefix)) {
      addFields(fieldsOf(line), false, paths, out);
    } else if (line.empty() || isProgress(line) || isListingLine(line)) {
      in_block = false;
    } else if (in_block) {
      addFields(fieldsOf(line), false, paths, out);
    }
  }
}

bool matches(const Diagnosis& row, const ErrorText& text) {
  for (std::string_view word : row.words) {
    if (text.words.find(word) != std::string::npos) return true;
  }
  for (int code : row.codes) {
    for (int seen : text.codes) {
      if (code == seen) return true;
    }
  }
  return false;
}

}  // namespace

std::string diagnose(std::string_view stderr_text, std::string_view stdout_text,
                     const std::vector<std::string>& paths) {
  ErrorText text;
  readErrors(stderr_text, paths, &text);
  readErrors(stdout_text, paths, &text);
  for (const auto& row : kDiagnoses) {
    if (matches(row, text)) return row.message;
  }
  return msg::kGenericFailure;
}

namespace {

constexpr std::string_view kWorkFolderPrefix = "/.tovrix-";
constexpr std::string_view kInputFolderWord = "input-";
constexpr std::string_view kResultFolder = "/result";

// True when no more of a name follows at `at`.
bool endsAName(std::string_view text, size_t at) {
  if (at == text.size()) return true;
  char c = text[at];
  bool name_char = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                   c == '_' || c == '-';
  return !name_char;
}

// The length of the work or input folder named at `at` (just after the
// destination), or 0 when none is named there.
size_t workFolderAt(std::string_view text, size_t at) {
  if (text.substr(at, kWorkFolderPrefix.size()) != kWorkFolderPrefix) return 0;
  size_t end = at + kWorkFolderPrefix.size();
  bool input = text.substr(end, kInputFolderWord.size()) == kInputFolderWord;
  if (input) end += kInputFolderWord.size();
  size_t digits = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == digits) return 0;
  if (!input && text.substr(end, kResultFolder.size()) == kResultFolder &&
      endsAName(text, end + kResultFolder.size())) {
    end += kResultFolder.size();
  }
  return end - at;
}

}  // namespace

std::string hideWorkFolders(std::string text, const std::string& destination) {
  if (destination.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(destination, pos)) != std::string::npos) {
    size_t after = pos + destination.size();
    size_t length = workFolderAt(text, after);
    text.erase(after, length);
    pos = after;
  }
  return text;
}

Error explainJobFailure(const Error& error, const std::string& destination) {
  if (error.isContextEnd() || error.isLink()) return error;
  if (std::string_view(error.text()).starts_with(msg::kDiskFull)) {
    auto exhausted = inodesExhausted(destination);
    if (exhausted.ok() && *exhausted) return Error::user(msg::kNoInodes);
  }
  std::string text = hideWorkFolders(error.text(), destination);
  if (text == error.text()) return error;
  return Error(error.kind(), std::move(text));
}

}  // namespace tovrix
