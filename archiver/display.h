// Member names come from strangers' archives and may carry terminal
// escape sequences: wherever one is printed, each byte below 0x20 and the
// byte 0x7F shows as "?".
#pragma once

#include <string>

std::string printable(const char* name);
std::string printable(const char* name, int length);
