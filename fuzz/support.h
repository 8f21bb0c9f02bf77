// What the harnesses share: a scratch folder of their own for units that
// read paths, and a way to stop on a broken promise that the sanitizers
// cannot see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrix::fuzz {

// A folder under the temporary folder, made on first use and removed when
// the process ends normally; one per process, so that parallel fuzzers never
// share files.
const std::string& scratch();

// Writes `bytes` to scratch()/name, replacing what was there.
std::string writeScratch(const std::string& name, std::string_view bytes);

// Removes everything inside scratch().
void clearScratch();

// The input as text.
inline std::string_view text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Aborts with `what` when `holds` is false: a finding of its own.
void expect(bool holds, const char* what);

}  // namespace tovrix::fuzz
