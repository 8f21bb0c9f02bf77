// The terminal the command line talks to: whether a standard stream is a
// terminal, and reading a password from standard input without echo. The
// Linux version lives in terminal_linux.cc.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tovrix {

bool inputIsTerminal();
bool errorIsTerminal();

// Reads one line of standard input, without its line feed. On a terminal
// `prompt` is shown on standard error first and the typed text is not
// echoed. When `ctx` ends before the line is complete, its error is
// returned; the terminal gets its settings back on every way out.
Result<std::string> readSecretLine(const Context& ctx, const std::string& prompt);

}  // namespace tovrix
