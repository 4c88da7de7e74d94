// The command driver: command word, options, archive name, member
// selection and the run of each command.
#pragma once

#include <cstdint>

// Option flags, 0 at start, set to 1 by option letters and never cleared.
extern uint16_t option_include_subdir;
extern uint16_t option_restore_subdir;
extern uint16_t option_overwrite;

// Runs one command; returns the exit status (every other ending goes
// through usage or error).
int bruzo_main(int argc, char** argv);
[[noreturn]] void usage();
void show_version(const char* version);
int path_search(int argc, char** argv);
int a_path_search(int argc, char** argv, char* name);
