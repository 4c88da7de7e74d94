// The command driver: command word, options, archive name, member
// selection and the run of each command.
#pragma once

#include "archiver/archive.h"

// Runs one command; returns the exit status (every other ending goes
// through usage or error).
int bruzo_main(int argc, char** argv);
[[noreturn]] void usage();
void show_version(const char* version);
// Whether the run's patterns select the member (all do without patterns).
bool path_search(const Run& run, Member& m);
