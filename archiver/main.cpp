/*
 * Hands the command line to bruzo_main and returns its result.
 */
#include "archiver/driver.h"

int main(int argc, char** argv) { return bruzo_main(argc, argv); }
