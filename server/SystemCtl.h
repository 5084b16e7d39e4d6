// Runs systemctl (or the program $QUARNET_SYSTEMCTL names) with an argument list, never through
// a shell, and waits for it. Called on the main thread of a short-lived command; not for use
// while other threads run (it forks).
#pragma once

#include <string>
#include <vector>

namespace quarnet {

// The program to run: $QUARNET_SYSTEMCTL when set and not empty, else /usr/bin/systemctl (or
// /bin/systemctl where only that exists).
std::string SystemctlProgram();

// Runs `program` with `args` (argv[1..]) and waits. True when it ran and exited with status 0;
// otherwise *error says what happened ("cannot run ...: No such file or directory",
// "... exited with status 1", "... was killed by signal 9").
bool RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* error);

}  // namespace quarnet
