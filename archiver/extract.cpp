// Extract and print: one member of the archive out to a file of its own or
// to standard output.
//
// The member's name decides where it goes.  Without options only its base
// name and extension are used, so it lands in the current directory.  With
// "s" (and "r", which implies "s") the directory part is kept, and since
// member names come from strangers' archives, that part is cleaned first:
// the drive and a leading separator go, "." and empty components go, and a
// ".." component refuses the member outright, and so does a directory on
// the way that is a symbolic link, which could lead anywhere (the current
// directory itself may be reached through links).  Nothing can then be
// written outside the current directory.  An existing file that may be
// overwritten is replaced by the new one once it is complete, never
// written into, so a link under the member's name is replaced and its
// target is left alone.  A name the user types at the
// "New filename: " prompt is the user's own choice and is used as typed.
//
// The method is checked before any file is opened, so a member we cannot
// expand never truncates a file the user agreed to overwrite.  Print mode
// keeps the old order (heading, then the verdict on the method), because
// there is no file to lose.
//
// A compressed member whose data runs out before its expanded size is
// reached is damaged: its expansion stops there, with what came out so far
// written, and it gets the verdict of a CRC mismatch.
//
// After the data, arcfile is put where the header says the member ends
// (data start + compressed size), not where the bit reader stopped: the
// decoder is free to read ahead, and a stream that ends early (another
// writer's padding) does not hide the next header.
//
// Extended headers are passed over one by one; each names the size of the
// next.  A size of 1 cannot hold that field and would walk backwards, and a
// chain that runs into the end of the file never ends by itself: both are
// fatal "Can't read".
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "archiver/archive.h"
#include "archiver/commands.h"
#include "archiver/display.h"
#include "archiver/driver.h"
#include "codec/decode.h"
#include "codec/io.h"
#include "files/names.h"
#include "files/paths.h"
#include "host/host.h"

int fexist(const char* fname);
int ok_to_overwrite(const char* fname);
int get_line(char* s, int n);
bool take_method(int* method);
void pass_extended_headers();
bool transfer_data(int method, FILE* out, bool dots);

namespace {

constexpr int NEW_NAME_MAX = NAME_MAX_IN_HEADER;  // characters kept from a typed name
constexpr int ANSWER_MAX = 1;                     // characters kept from a yes/no answer

// Puts a composed path into one of the 255-byte name buffers.  The pieces
// come from a member name of at most 230 bytes, so nothing is cut.
void set_name(char* dst, const std::string& text) {
  size_t n = std::min<size_t>(text.size(), NAME_BUFFER_SIZE - 1);
  std::memcpy(dst, text.data(), n);
  dst[n] = 0;
}

void not_extracted() { std::printf("%s, Not extracted\n", printable(file_path).c_str()); }

// Splits the member name into the shared pieces and composes file_path.
// Returns false when the directory part, which is only used under "s",
// climbs out of the current directory, or passes through a symbolic link
// that could lead anywhere; file_path then holds the name as it would have
// been written, for the message.
bool compose_output_name() {
  const char* name = member_name();
  host::fnsplit(name, dev_name, dir_name, file_name, ext_name);
  if (!option_include_subdir) {
    set_name(file_path, std::string(file_name) + ext_name);
    return true;
  }

  // Rebuild the directory from its clean components, "/" between them.
  std::string clean;
  bool unsafe = false;
  const char* p = dir_name;
  while (*p) {
    size_t len = std::strcspn(p, "/\\");
    std::string part(p, len);
    p += len;
    if (*p) p++;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      unsafe = true;
      break;
    }
    clean += part;
    clean += '/';
  }
  if (!unsafe) {
    set_name(dir_name, clean);
    unsafe = host::has_linked_component(dir_name) != 0;
  }
  set_name(file_path, std::string(dir_name) + file_name + ext_name);
  return !unsafe;
}

}  // namespace

// Shared with the test command (verify.cpp), which expands members the
// same way.

// Takes the method digit into `method`; true when the id as a whole is one
// we expand.  header[3] becomes a blank, as the id is compared with "-lh -".
bool take_method(int* method) {
  *method = header[HDR_METHOD + 3];
  header[HDR_METHOD + 3] = ' ';
  return (*method == '0' || *method == '4' || *method == '5') && std::memcmp(header + HDR_METHOD, "-lh -", 5) == 0;
}

// Passes over the extended headers in front of the member's data, taking
// their sizes off compsize, and leaves arcfile at the data proper.
void pass_extended_headers() {
  unsigned ext = static_cast<unsigned>(get_from_a_header(header, headersize - HDR_EXTSIZE_FROM_END, 2));
  while (ext != 0) {
    std::printf("There's an extended header of size %u.\n", ext);
    if (ext < 2) error("Can't read: %s", archive_name);
    compsize = compsize > ext ? compsize - ext : 0;
    if (std::fseek(arcfile, static_cast<long>(ext) - 2, SEEK_CUR) != 0) error("Can't read: %s", archive_name);
    int lo = std::getc(arcfile);
    int hi = std::getc(arcfile);
    if (lo == EOF || hi == EOF) error("Can't read: %s", archive_name);
    ext = static_cast<unsigned>(lo) | static_cast<unsigned>(hi) << 8;
  }
}

// Moves the member's data, expanded, to `out`; progress dots when `dots`.
// True when the member came out whole with the CRC its header gives; false
// for a CRC mismatch, and for compressed data that ran out first.
bool transfer_data(int method, FILE* out, bool dots) {
  crc = 0;
  if (method != '0') decode_start();
  while (origsize != 0) {
    unsigned n = std::min<uint32_t>(origsize, TRANSFER_BUFFER_SIZE);
    unsigned got = n;
    if (method == '0') {
      if (std::fread(buffer, 1, n, arcfile) < n) error("Can't read: %s", archive_name);
    } else {
      got = decode(n, buffer);
    }
    fwrite_crc(buffer, static_cast<int>(got), out);
    if (got < n) return false;
    if (dots) host::progress('.');
    origsize -= n;
  }
  return crc == file_crc;
}


// The archive being read never takes a member's data: the archive would
// be lost with the members still to come.
static FILE* open_output(const char* fname) {
  if (host::same_file(fname, arcfile)) return nullptr;
  return host::open_write(fname);
}

int fexist(const char* fname) {
  FILE* f = host::open_read(fname);
  if (!f) return 0;
  std::fclose(f);
  return 1;
}

int get_line(char* s, int n) {
  int kept = 0;
  for (;;) {
    int c = host::read_console_char();
    if (c == EOF || c == '\n') break;
    if (kept < n) s[kept++] = static_cast<char>(c);
  }
  s[kept] = 0;
  return kept;
}

int ok_to_overwrite(const char* fname) {
  char answer[ANSWER_MAX + 1];
  std::printf("%s, Already Exists!  Overwrite (y/[n])? ", printable(fname).c_str());
  int kept = get_line(answer, ANSWER_MAX);
  return kept > 0 && std::toupper(static_cast<unsigned char>(answer[0])) == 'Y';
}

int member_failed = 0;

int extract(int to_file) {
  member_failed = 0;
  const long data_start = std::ftell(arcfile);
  const uint32_t member_size = compsize;
  auto leave_member = [&] { std::fseek(arcfile, data_start + static_cast<long>(member_size), SEEK_SET); };

  auto refuse_unsafe = [&] {
    std::printf("Unsafe path: %s\n", printable(member_name()).c_str());
    not_extracted();
    skip();
    member_failed = 1;
    return 0;
  };
  if (!compose_output_name()) return refuse_unsafe();

  FILE* out = stdout;
  int method = 0;
  if (to_file) {
    if (!take_method(&method)) {
      std::printf("Unknown method: %u\n", static_cast<unsigned>(method));
      member_failed = member_size > 0;  // data nobody could check
      skip();
      return 0;
    }
    if (option_restore_subdir && mkdirs(dir_name) == 0) {
      not_extracted();
      skip();
      return 0;
    }
    if (fexist(file_path) && !option_overwrite && !ok_to_overwrite(file_path)) {
      not_extracted();
      skip();
      return 0;
    }
    // The answer may have taken a while, and a directory on the way may
    // have been swapped for a link meanwhile: look again just before the
    // file is made.
    if (option_include_subdir && host::has_linked_component(dir_name)) return refuse_unsafe();
    out = open_output(file_path);
    while (!out) {
      std::printf("Can't open %s\n", printable(file_path).c_str());
      char newname[NAME_BUFFER_SIZE];
      for (;;) {
        std::printf("New filename: ");
        if (get_line(newname, NEW_NAME_MAX) == 0) {
          not_extracted();
          skip();
          return 0;
        }
        if (!fexist(newname) || ok_to_overwrite(newname)) break;
      }
      set_name(file_path, newname);
      out = open_output(file_path);
    }
    // Every block goes to the file in one write of its own; a stream buffer
    // would only add a copy and split each block in two.
    std::setvbuf(out, nullptr, _IONBF, 0);
    std::printf("Extracting %s ", printable(file_path).c_str());
  } else {
    std::printf("===== %s =====\n", printable(file_path).c_str());
    if (!take_method(&method)) {
      std::printf("Unknown method: %u\n", static_cast<unsigned>(method));
      skip();
      crc = 0;
      std::printf("\n");
      if (crc != file_crc) std::printf("CRC error\n");
      member_failed = member_size > 0 || crc != file_crc;
      return 0;
    }
  }

  pass_extended_headers();
  const bool sound = transfer_data(method, out, to_file != 0);
  leave_member();

  if (to_file && host::close_write(out) != 0) error("Unable to write");
  std::printf("\n");
  if (!sound) std::printf("CRC error\n");
  member_failed = !sound;
  return 1;
}
