// The add command's list of files: file arguments and "@" list files
// expanded into paths.
#pragma once

inline constexpr int FILE_LIST_MAX = 2000;

// Told of each path as it is listed, in list order, while the scan goes
// on: `grown` gets the list (the very array get_file_list returns, its
// paths final) and the number of paths in it so far.
struct ListWatch {
  void (*grown)(void* user, char* const* list, int count) = nullptr;
  void* user = nullptr;
};

// Builds the list of files named by argv[3] .. argv[argc - 1] into a
// null-terminated array stored through `file_list_ptr`; returns the number
// of paths.  With `echo`, writes one "." for every tenth file.  The
// archive and the temporary archive (`archive_name`, `temp_name`) are left
// out, whether a path spells them exactly or reaches them otherwise.
// `watch`, when set, is told of the list as it grows (see ListWatch).
int get_file_list(char*** file_list_ptr, int argc, char** argv, bool echo, const char* archive_name,
                  const char* temp_name, const ListWatch* watch = nullptr);
void free_file_list(char** file_list);
// A listed path (upper case, as it is shown and stored) as it is on disk:
// the same directory part, and the entry's name spelled as the scan found
// it.  Opening it opens exactly the file that was listed.
const char* listed_on_disk(const char* listed);
