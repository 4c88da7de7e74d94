/*
 * Provides storage for the shared name buffers, empty strings until first written, and upper-cases
 * text in place.
 */
#include "files/names.h"

char archive_name[NAME_BUFFER_SIZE];
char temp_name[NAME_BUFFER_SIZE];
char dev_name[NAME_BUFFER_SIZE];
char dir_name[NAME_BUFFER_SIZE];
char file_name[NAME_BUFFER_SIZE];
char ext_name[NAME_BUFFER_SIZE];
char dir_path[NAME_BUFFER_SIZE];
char file_path[NAME_BUFFER_SIZE];

char* strupr(char* s) {
  // Only bytes a to z change, so the length and any non-ASCII bytes stay the same.
  for (char* p = s; *p; p++)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return s;
}
