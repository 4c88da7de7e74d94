// PROVISIONAL stub, replaced by the file list builder.
#include "files/filelist.h"
#include <cstdlib>
int get_file_list(char*** file_list_ptr, int, char**, int) {
  *file_list_ptr = static_cast<char**>(std::calloc(FILE_LIST_MAX + 1, sizeof(char*)));
  return 0;
}
void free_file_list(char** file_list) { std::free(file_list); }
