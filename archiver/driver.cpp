// PROVISIONAL stub, replaced by the command driver.
#include "archiver/driver.h"
#include <cstdio>
uint16_t option_include_subdir, option_restore_subdir, option_overwrite;
int bruzo_main(int, char**) { std::puts("not yet"); return 1; }
