// The legacy ZIP names: choosing one code page for a set of raw names,
// strict decoding and scoring in every candidate, and the user's code page
// names.
//
// Input: names separated by NUL bytes (at most 64 of them).
#include "archive/names.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace {

using tovrix::fuzz::expect;

constexpr size_t kMostNames = 64;

bool ascii(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<std::string> splitNames(std::string_view input) {
  std::vector<std::string> names;
  while (!input.empty() && names.size() < kMostNames) {
    size_t end = std::min(input.find('\0'), input.size());
    names.emplace_back(input.substr(0, end));
    input.remove_prefix(std::min(end + 1, input.size()));
  }
  return names;
}

bool decodesAll(const std::vector<std::string>& names, std::string_view code_page) {
  std::string decoded;
  for (const std::string& name : names) {
    if (!ascii(name) && !tovrix::decodeName(name, code_page, &decoded)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> names = splitNames(tovrix::fuzz::text(data, size));

  std::string decoded;
  for (const std::string& name : names) {
    for (std::string_view code_page : tovrix::kCodePages) {
      if (tovrix::decodeName(name, code_page, &decoded)) {
        expect(std::none_of(decoded.begin(), decoded.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
               "a decoded name holds no control character");
        (void)tovrix::nameScore(decoded, code_page);
      }
    }
    (void)tovrix::nameScore(name, "UTF-8");
  }

  const std::string chosen = tovrix::chooseCodePage(names);
  const bool all_ascii = std::all_of(names.begin(), names.end(), ascii);
  expect(chosen.empty() == all_ascii, "no code page exactly when every name is ASCII");
  if (!chosen.empty() && !decodesAll(names, chosen)) {
    // The last resort: then no candidate decodes them all.
    for (std::string_view code_page : tovrix::kCodePages) {
      expect(!decodesAll(names, code_page), "the chosen code page decodes every name when one does");
    }
  }

  if (!names.empty()) {
    auto named = tovrix::codePageNamed(names.front());
    if (named.ok()) (void)tovrix::codePageLabel(*named);
  }
  return 0;
}
