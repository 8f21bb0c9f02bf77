// Name and path helpers shared by the units: the local-path test, the
// extension rule and plain joins. Paths are UTF-8 text with "/" separators.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrix {

// Windows gives ":" (drives, alternate streams) and the device stems CON,
// PRN, AUX, NUL, COM1-9 and LPT1-9 meanings of their own; other systems take
// such names ("Re: meeting.eml", "src/aux.c") as ordinary. This is the one
// switch between the two rules.
#ifdef _WIN32
inline constexpr bool kWindowsNameRules = true;
#else
inline constexpr bool kWindowsNameRules = false;
#endif

// Whether two names that differ only in letter case name the same file.
inline constexpr bool kCaseBlindNames = kWindowsNameRules;

// A relative path that is not empty, holds no component this platform
// reserves (isReservedName) and does not climb above its starting point.
bool isLocalPath(std::string_view path);

// True when one component cannot be an ordinary name on this platform: with
// the Windows rules, one holding ":" or naming a device (also with an
// extension, trailing spaces ignored); elsewhere never.
bool isReservedName(std::string_view component);

// The Windows device test alone, on every platform: "nul", "Con.txt", "LPT3".
bool isWindowsDeviceName(std::string_view component);

// The text from the last "." to the end, unless a "/" or "\" follows that
// "."; then there is no extension (empty).
std::string_view extensionOf(std::string_view name);

std::string_view baseName(std::string_view path);  // last component
std::string_view dirName(std::string_view path);   // "." when there is none
std::string joinPath(std::string_view dir, std::string_view name);
bool isAbsolutePath(std::string_view path);

// A path an in-process extractor writes as it is stored: valid UTF-8, a
// local path (isLocalPath) already in its cleaned form (cleanPath: no ".",
// empty or ".." components left to fold), holding no "\" or NUL.
bool isCleanLocalPath(std::string_view path);

// The gate on every path an archive listing shows: true when the path is
// empty, starts with "/" or "\", or has a ".." component (even one that
// would stay inside) or one the platform reserves (isReservedName), its
// components split at any of `separators`. A legacy name's bytes are split
// at "/" alone, for a trail byte may be 0x5C. One pass without copying:
// listings can hold millions of paths.
bool unsafeEntryPath(std::string_view path, std::string_view separators = "/\\");

// The components of a "/"-separated path, with empty and "." ones left out
// ("a//./b" gives "a", "b"; ".." is kept).
std::vector<std::string> pathComponents(std::string_view path);

// Lexical clean-up: removes "." components and duplicate separators and
// resolves ".." against earlier components, as far as that goes.
std::string cleanPath(std::string_view path);

std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool endsWithIgnoreCase(std::string_view text, std::string_view suffix);
// Removes leading and trailing characters that are in `chars`.
std::string_view trim(std::string_view text, std::string_view chars = " \t\r\n\f\v");
bool validUtf8(std::string_view text);
bool isAscii(std::string_view text);

}  // namespace tovrix
