// The page's origin and its files: which file a request names and how it is typed.
//
// The page is served from one origin, tovrix://app; a request's path names
// a file of the embedded page folder ("/" names "index.html"). Nothing here
// touches GTK, so the rules are tested on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/embedded.h"

namespace tovrix {

inline constexpr std::string_view kPageScheme = "tovrix";
inline constexpr std::string_view kPageOrigin = "tovrix://app";
inline constexpr std::string_view kPageEntry = "tovrix://app/index.html";
// The path the page POSTs its messages to (page_channel.h); no page file.
inline constexpr std::string_view kPageChannelPath = ".channel";
// Sent with every page file: scripts, images and styles from the page's own
// origin only; inline styles allowed, inline scripts not.
inline constexpr std::string_view kPagePolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

// True for an address on the page's own origin.
bool isPageAddress(std::string_view uri);

// The page file a request names, percent-decoded, without query or fragment:
// "tovrix://app/" gives "index.html", "tovrix://app/css/a%20b.css?x" gives
// "css/a b.css". None for another origin, an empty segment, "." or ".."
// segments and encoded slashes or NUL.
std::optional<std::string> pageFilePath(std::string_view uri);

// The Content-Type for a file, by its extension; "application/octet-stream"
// for anything unknown.
std::string_view mimeTypeOf(std::string_view path);

// The file named `path` in `folder`, or null.
const EmbeddedFile* findPageFile(EmbeddedFolder folder, std::string_view path);

}  // namespace tovrix
