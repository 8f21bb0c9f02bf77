// Legacy ZIP names: strict decoding with iconv, the character score and the
// renaming of an extracted tree.
#include "archive/names.h"

#include <iconv.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include "base/messages.h"
#include "base/paths.h"
#include "sys/file.h"
#include "sys/rootfs.h"

namespace tovrix {

namespace {

// One iconv conversion descriptor, closed on every way out.
class Converter {
 public:
  Converter(std::string_view to, std::string_view from)
      : cd_(iconv_open(std::string(to).c_str(), std::string(from).c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // The whole of `in` converted; false on any invalid or incomplete input.
  bool convert(std::string_view in, std::string* out) {
    out->clear();
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char buffer[1024];
    while (left > 0) {
      char* dst = buffer;
      size_t room = sizeof buffer;
      size_t done = iconv(cd_, &src, &left, &dst, &room);
      out->append(buffer, size_t(dst - buffer));
      if (done == size_t(-1) && errno != E2BIG) return false;
      if (done != size_t(-1) && done > 0) return false;  // irreversible: a substituted character
    }
    char* dst = buffer;
    size_t room = sizeof buffer;
    if (iconv(cd_, nullptr, nullptr, &dst, &room) == size_t(-1)) return false;
    out->append(buffer, size_t(dst - buffer));
    return true;
  }

 private:
  iconv_t cd_;
};

// The code points of valid UTF-8.
std::u32string codePoints(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) c = (c << 6) | (text[i + k] & 0x3F);
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

// The unified ideographs that everyday names use, for each CJK code page:
// the first level of GB2312, of JIS X 0208 and Big5's frequent characters,
// read back through iconv once.
class CommonIdeographs {
 public:
  enum Set { kSimplified, kJapanese, kTraditional, kSets };

  static const CommonIdeographs& get() {
    static const CommonIdeographs table;
    return table;
  }
  bool has(Set set, char32_t c) const { return c >= kFirst && c <= kLast && bits_[set][c - kFirst]; }
  bool hasAny(char32_t c) const { return has(kSimplified, c) || has(kJapanese, c) || has(kTraditional, c); }

 private:
  static constexpr char32_t kFirst = 0x4E00;
  static constexpr char32_t kLast = 0x9FFF;

  CommonIdeographs() {
    addRange(kSimplified, "GB2312", 0xB0, 0xD7, 0xA1, 0xFE);
    addRange(kJapanese, "EUC-JP", 0xB0, 0xCF, 0xA1, 0xFE);
    addRange(kTraditional, "BIG5", 0xA4, 0xC5, 0x40, 0xFE);
    addRange(kTraditional, "BIG5", 0xC6, 0xC6, 0x40, 0x7E);
  }
  void addRange(Set set, const char* code_page, int lead_first, int lead_last, int trail_first,
                int trail_last) {
    Converter converter("UTF-8", code_page);
    if (!converter.ok()) return;
    std::string out;
    for (int lead = lead_first; lead <= lead_last; ++lead) {
      for (int trail = trail_first; trail <= trail_last; ++trail) {
        const char pair[2] = {char(lead), char(trail)};
        if (!converter.convert(std::string_view(pair, 2), &out)) continue;
        std::u32string points = codePoints(out);
        if (points.size() == 1 && points[0] >= kFirst && points[0] <= kLast)
          bits_[set][points[0] - kFirst] = true;
      }
    }
  }

  std::bitset<kLast - kFirst + 1> bits_[kSets];
};

bool isAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAccentedLatin(char32_t c) { return c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7; }
bool isCyrillicLetter(char32_t c) { return (c >= 0x410 && c <= 0x44F) || c == 0x401 || c == 0x451; }
bool isCyrillicUpper(char32_t c) { return (c >= 0x410 && c <= 0x42F) || c == 0x401; }
bool isLatinLetter(char32_t c) { return isAsciiLetter(c) || isAccentedLatin(c); }

// A letter of a script names are written in, beyond ASCII: Latin with
// its accents, Greek, Cyrillic, Hebrew, Arabic, Thai, Hangul, kana and the
// unified ideographs.
bool isScriptLetter(char32_t c) {
  return isAccentedLatin(c) || (c >= 0x100 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF) ||
         (c >= 0x370 && c <= 0x3FF) || (c >= 0x400 && c <= 0x4FF) || (c >= 0x5D0 && c <= 0x5EA) ||
         (c >= 0x620 && c <= 0x64A) || (c >= 0xE01 && c <= 0xE5B) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF);
}

// True when every character of `text` beyond ASCII is a Latin letter.
bool latinLooking(std::string_view text) {
  std::u32string points = codePoints(text);
  return std::all_of(points.begin(), points.end(), [](char32_t c) {
    return c < 0x80 || isAccentedLatin(c) || (c >= 0x100 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF);
  });
}

bool isAccentedUpper(char32_t c) { return isAccentedLatin(c) && c < 0xDF; }
bool isAsciiUpper(char32_t c) { return c >= 'A' && c <= 'Z'; }

// An accented letter scores inside a word with plain letters in it, as in
// "Niño", "Café" or "Über". A word of more accented than plain letters, or
// a capital right after a small accented letter, is a misreading's mark.
int accentedScore(const std::u32string& s, size_t i) {
  size_t first = i, last = i;
  while (first > 0 && isLatinLetter(s[first - 1])) --first;
  while (last + 1 < s.size() && isLatinLetter(s[last + 1])) ++last;
  size_t accented = 0;
  for (size_t k = first; k <= last; ++k) accented += isAccentedLatin(s[k]) ? 1 : 0;
  if (accented * 2 > last - first + 1) return -1;
  if (!isAccentedUpper(s[i]) && i + 1 < s.size() && isAsciiUpper(s[i + 1])) return -2;
  bool ascii_before = i > 0 && isAsciiLetter(s[i - 1]);
  bool ascii_after = i + 1 < s.size() && isAsciiLetter(s[i + 1]);
  if (ascii_after && (ascii_before || (i == first && isAccentedUpper(s[i])))) return 4;
  if (ascii_before || ascii_after) return 3;
  return 0;
}

// A Cyrillic letter scores in a run of them, as words are written; a
// capital right after a small letter is a misreading's mark.
int cyrillicScore(const std::u32string& s, size_t i) {
  bool before = i > 0 && isCyrillicLetter(s[i - 1]);
  bool after = i + 1 < s.size() && isCyrillicLetter(s[i + 1]);
  if (before && isCyrillicUpper(s[i]) && !isCyrillicUpper(s[i - 1])) return -2;
  return before || after ? 2 : -1;
}

// An ideograph scores fully when it is common in the code page's own script.
int ideographScore(char32_t c, std::string_view code_page) {
  const CommonIdeographs& common = CommonIdeographs::get();
  bool own = code_page == "GB18030" ? common.has(CommonIdeographs::kSimplified, c)
             : code_page == "CP932" ? common.has(CommonIdeographs::kJapanese, c)
             : code_page == "BIG5"  ? common.has(CommonIdeographs::kTraditional, c)
                                    : common.hasAny(c);
  if (own) return 3;
  return common.hasAny(c) ? 1 : -1;
}

int charScore(const std::u32string& s, size_t i, std::string_view code_page) {
  char32_t c = s[i];
  if (c < 0x80) return 0;
  if (c >= 0x4E00 && c <= 0x9FFF) return ideographScore(c, code_page);
  if (c >= 0x3040 && c <= 0x30FF) return 2;   // hiragana and katakana
  if (c >= 0x3000 && c <= 0x303F) return 0;   // CJK punctuation
  if (c >= 0xFF01 && c <= 0xFF5E) return 0;   // full-width forms
  if (c >= 0xFF61 && c <= 0xFF9F) return -3;  // half-width katakana
  if (c >= 0x2500 && c <= 0x25FF) return -3;  // box drawing, blocks, shapes
  if (c >= 0xE000 && c <= 0xF8FF) return -6;  // private use
  if (c >= 0x3400 && c <= 0x4DBF) return -3;  // rare ideographs
  if (c >= 0xF900 && c <= 0xFAFF) return -3;  // compatibility ideographs
  if (c >= 0x20000) return -3;
  if (isAccentedLatin(c)) return accentedScore(s, i);
  if (isCyrillicLetter(c)) return cyrillicScore(s, i);
  return -2;  // symbols, Greek, other scripts: unlikely in a name
}

// A user's spelling of each candidate.
struct Alias {
  std::string_view name;
  std::string_view code_page;
};
constexpr Alias kAliases[] = {
    {"utf-8", "UTF-8"},    {"utf8", "UTF-8"},    {"gbk", "GB18030"},     {"gb18030", "GB18030"},
    {"gb2312", "GB18030"}, {"cp936", "GB18030"}, {"shift-jis", "CP932"}, {"shift_jis", "CP932"},
    {"sjis", "CP932"},     {"cp932", "CP932"},   {"big5", "BIG5"},       {"cp950", "BIG5"},
    {"cp866", "CP866"},    {"cp437", "CP437"},   {"windows-1252", "CP1252"}, {"cp1252", "CP1252"},
    {"latin1", "CP1252"},  {"iso-8859-1", "CP1252"},
    // Chosen by the user only: names in them read as well in the candidates.
    {"koi8-r", "KOI8-R"},  {"euc-kr", "CP949"},   {"cp949", "CP949"},     {"windows-1251", "CP1251"},
    {"cp1251", "CP1251"},
};

// The paths under a name, shortest first: "a/b/c" gives "a", "a/b", "a/b/c".
std::vector<std::string> prefixes(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (size_t pos = path.find('/'); pos != std::string_view::npos; pos = path.find('/', pos + 1)) {
    if (pos > 0 && path[pos - 1] != '/') out.emplace_back(path.substr(0, pos));
  }
  if (!path.empty()) out.emplace_back(path);
  return out;
}

size_t depth(const std::string& path) { return size_t(std::count(path.begin(), path.end(), '/')); }

}  // namespace

Result<std::string> codePageNamed(std::string_view name) {
  if (name.empty() || equalsIgnoreCase(name, "auto")) return std::string();
  for (const Alias& alias : kAliases) {
    if (equalsIgnoreCase(name, alias.name)) return std::string(alias.code_page);
  }
  return Error::user(msg::kUnknownEncoding + std::string(name));
}

std::string_view codePageLabel(std::string_view code_page) {
  if (code_page == "GB18030") return "GBK";
  if (code_page == "CP932") return "Shift-JIS";
  if (code_page == "BIG5") return "Big5";
  if (code_page == "CP1252") return "Windows-1252";
  if (code_page == "CP949") return "EUC-KR";
  if (code_page == "CP1251") return "Windows-1251";
  return code_page;
}

bool decodeName(std::string_view raw, std::string_view code_page, std::string* out) {
  if (code_page == "UTF-8") {
    if (!validUtf8(raw)) return false;
    *out = std::string(raw);
  } else {
    thread_local std::map<std::string, std::unique_ptr<Converter>, std::less<>> converters;
    auto found = converters.find(code_page);
    if (found == converters.end()) {
      found =
          converters.emplace(std::string(code_page), std::make_unique<Converter>("UTF-8", code_page)).first;
    }
    if (!found->second->ok() || !found->second->convert(raw, out)) return false;
  }
  return std::none_of(out->begin(), out->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

int nameScore(std::string_view text, std::string_view code_page) {
  std::u32string points = codePoints(text);
  int score = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    int one = charScore(points, i, code_page);
    // Chance bytes seldom form valid UTF-8 sequences, so a plausible
    // character that does counts for more, and any letter of a real script
    // counts for something.
    if (code_page == "UTF-8") one = one > 0 ? one + 2 : isScriptLetter(points[i]) ? 1 : one;
    score += one;
  }
  return score;
}

std::string chooseCodePage(const std::vector<std::string>& raw_names) {
  if (std::all_of(raw_names.begin(), raw_names.end(), [](const std::string& n) { return isAscii(n); })) {
    return "";
  }
  std::string best;
  long best_score = 0;
  std::optional<long> utf8_score;  // set when every name is valid UTF-8
  std::string decoded;
  for (std::string_view code_page : kCodePages) {
    long score = 0;
    bool all = true, latin = true;
    for (const std::string& raw : raw_names) {
      if (isAscii(raw)) continue;
      if (!decodeName(raw, code_page, &decoded)) {
        all = false;
        break;
      }
      score += nameScore(decoded, code_page);
      latin = latin && latinLooking(decoded);
    }
    if (!all) continue;
    if (code_page == "UTF-8") {
      utf8_score = score;
      continue;
    }
    // Western names read as Cyrillic as often as not; the ZIP default wins.
    bool latin_tie = code_page == "CP437" && best == "CP866" && score == best_score && latin;
    if (best.empty() || score > best_score || latin_tie) {
      best = std::string(code_page);
      best_score = score;
    }
  }
  if (utf8_score) {
    // Valid UTF-8 is rarely an accident: another code page must read
    // clearly better.
    long floor = std::max(*utf8_score, 0L);
    if (best.empty() || best_score <= 2 * floor || best_score < *utf8_score + 3) return "UTF-8";
  }
  return best.empty() ? std::string("CP437") : best;
}

Status renameDecoded(const Context& ctx, const std::string& folder, const std::vector<DecodedName>& names) {
  // Every folder on the way is renamed too; a path shared by several names
  // is renamed once. Deepest first, so each rename still finds its parent
  // under the raw name.
  std::map<std::string, std::string> renames;  // raw path -> decoded last component
  for (const DecodedName& name : names) {
    std::vector<std::string> raw = prefixes(name.raw);
    std::vector<std::string> decoded = prefixes(name.decoded);
    if (raw.size() != decoded.size()) return Error::user(msg::kUndecodableName);
    for (size_t i = 0; i < raw.size(); ++i) {
      std::string_view raw_last = baseName(raw[i]);
      std::string_view decoded_last = baseName(decoded[i]);
      if (raw_last != decoded_last) renames.emplace(raw[i], std::string(decoded_last));
    }
  }
  std::vector<const std::pair<const std::string, std::string>*> order;
  for (const auto& entry : renames) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(),
                   [](auto* a, auto* b) { return depth(a->first) > depth(b->first); });

  TRY_ASSIGN(RootFolder root, RootFolder::open(folder));
  for (const auto* entry : order) {
    TRY(ctx.check());
    if (!root.info(entry->first).ok()) continue;  // nothing was written under this name
    Status moved = root.rename(entry->first, entry->second);
    if (moved.ok()) continue;
    if (moved.error().is(ErrorKind::kAlreadyExists)) return Error::user(msg::kDecodedNameTaken);
    return moved;
  }
  return Status();
}

}  // namespace tovrix
