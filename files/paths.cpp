// PROVISIONAL stub, replaced by the path utilities.
#include "files/paths.h"
#include "host/host.h"
int fsplit(const char* path, char* drive, char* dir, char* name, char* ext) { return host::fnsplit(path, drive, dir, name, ext); }
int isdir(const char* fname) { return host::isdir(fname); }
int mkdirs(const char*) { return 1; }
