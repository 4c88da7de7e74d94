// PROVISIONAL stub, replaced by the scanner.
#include "files/dirent.h"
namespace dos {
DIR* opendir(const char*) { return nullptr; }
dirent* readdir(DIR*) { return nullptr; }
void closedir(DIR*) {}
}  // namespace dos
