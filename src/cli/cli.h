// The command line: the headless front end of the same jobs the window runs.
//
//   tovrix extract [-o DIR] [--deep | --media] [-p] FILE...
//   tovrix pack    [-o DIR] [-f zip|7z] [-l 0|1|5|9] [-p] PATH...
//   tovrix list    [-p] [--json] FILE
//   tovrix info    [--json] FILE
//   tovrix group   FILE...
//
// Exit status: 0 when every job succeeded, 1 when any failed, 2 for a usage
// error, 130 when interrupted (SIGINT or SIGTERM cancel the running job).
#pragma once

#include <string>
#include <vector>

namespace tovrix {

// Runs one command line (the arguments after the program name).
int runCommandLine(const std::vector<std::string>& args);

}  // namespace tovrix
