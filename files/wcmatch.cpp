// PROVISIONAL stub, replaced by the matcher.
#include "files/wcmatch.h"
#include <cstring>
int wcmatch(const char* pattern, const char* string) { return std::strcmp(pattern, string) == 0; }
