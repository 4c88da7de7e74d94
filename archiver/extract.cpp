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
// directory itself may be reached through links).  A name that leaves no
// file name ("", ".", "D/") is refused the same way: there is nothing to
// write.  The directory is walked once and held open (see
// host::hold_output_dir): the file is looked at, made and put in place in
// that very directory, so whoever swaps a directory of the path for a link
// meanwhile cannot send it elsewhere.  Nothing can then be written outside
// the current directory.  An existing file that may be overwritten is
// replaced by the new one once it is complete, never written into, so a
// link under the member's name is replaced and its target is left alone.
// A name the user types at the "New filename: " prompt is the user's own
// choice and is used as typed.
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
#include "archiver/expand.h"
#include "archiver/expand_ahead.h"
#include "host/host.h"

bool fexist(const char* fname);
bool ok_to_overwrite(const char* fname);
int get_line(char* s, int n, bool* ended = nullptr);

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

// Where a member goes: its name split into pieces, and the path composed
// from them.
struct OutputName {
  char dev_name[NAME_BUFFER_SIZE];
  char dir_name[NAME_BUFFER_SIZE];
  char file_name[NAME_BUFFER_SIZE];
  char ext_name[NAME_BUFFER_SIZE];
  char file_path[NAME_BUFFER_SIZE];
};

void not_extracted(const OutputName& o) { std::printf("%s, Not extracted\n", printable(o.file_path).c_str()); }

// Splits the member name into the pieces of `o` and composes its file_path;
// for a file, the directory it goes to is walked (without making anything)
// and held.  Returns false when the directory part, which is only used
// under "s", climbs out of the current directory, or passes through a
// symbolic link that could lead anywhere; file_path then holds the name as
// it would have been written, for the message.
bool compose_output_name(const Run& run, Member& m, OutputName& o, bool to_file) {
  const char* name = member_name(m);
  host::fnsplit(name, o.dev_name, o.dir_name, o.file_name, o.ext_name);
  if (!run.option_include_subdir) {
    set_name(o.file_path, std::string(o.file_name) + o.ext_name);
    return !to_file || host::hold_output_dir("", false) != host::Walk::linked;
  }

  // Rebuild the directory from its clean components, "/" between them.
  std::string clean;
  bool unsafe = false;
  const char* p = o.dir_name;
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
  if (!unsafe) set_name(o.dir_name, clean);
  set_name(o.file_path, std::string(o.dir_name) + o.file_name + o.ext_name);
  if (unsafe || !to_file) return !unsafe;
  return host::hold_output_dir(o.dir_name, false) != host::Walk::linked;
}

}  // namespace

// The archive being read never takes a member's data: the archive would
// be lost with the members still to come.
static FILE* open_output(const Run& run, const char* fname) { return host::open_write(fname, run.arcfile); }

bool fexist(const char* fname) {
  FILE* f = host::open_read(fname);
  if (!f) return false;
  std::fclose(f);
  return true;
}

// With `ended`, tells whether the line met the end of input (rather than
// a newline).
int get_line(char* s, int n, bool* ended) {
  int kept = 0;
  int c;
  for (;;) {
    c = host::read_console_char();
    if (c == EOF || c == '\n') break;
    if (kept < n) s[kept++] = static_cast<char>(c);
  }
  s[kept] = 0;
  if (ended) *ended = c == EOF;
  return kept;
}

bool ok_to_overwrite(const char* fname) {
  char answer[ANSWER_MAX + 1];
  std::printf("%s, Already Exists!  Overwrite (y/[n])? ", printable(fname).c_str());
  int kept = get_line(answer, ANSWER_MAX);
  return kept > 0 && std::toupper(static_cast<unsigned char>(answer[0])) == 'Y';
}

bool extract(Run& run, Member& m, bool to_file) {
  m.member_failed = false;
  const long data_start = std::ftell(run.arcfile);
  const uint32_t member_size = m.compsize;
  auto leave_member = [&] { leave_member_data(run, data_start + static_cast<long>(member_size)); };

  OutputName o;
  auto refuse_unsafe = [&] {
    std::printf("Unsafe path: %s\n", printable(member_name(m)).c_str());
    not_extracted(o);
    skip(run, m);
    m.member_failed = true;
    return false;
  };
  if (!compose_output_name(run, m, o, to_file)) return refuse_unsafe();
  const std::string leaf = std::string(o.file_name) + o.ext_name;

  FILE* out = stdout;
  int method = 0;
  if (to_file) {
    if (!take_method(m, &method)) {
      std::printf("Unknown method: %u\n", static_cast<unsigned>(method));
      m.member_failed = member_size > 0;  // data nobody could check
      skip(run, m);
      return false;
    }
    // A name that leaves no file name ("", ".", "D/") has nothing to write.
    if (leaf.empty()) return refuse_unsafe();
    if (run.option_restore_subdir) {
      const host::Walk made = host::hold_output_dir(o.dir_name, true);
      if (made == host::Walk::linked) return refuse_unsafe();
      if (made != host::Walk::held) {
        not_extracted(o);
        skip(run, m);
        return false;
      }
    }
    // A directory not held (missing without "r") has no file to ask about,
    // and none can be opened there: "Can't open" follows.
    if (host::held_exists(leaf.c_str()) && !run.option_overwrite) {
      if (!ok_to_overwrite(o.file_path)) {
        not_extracted(o);
        skip(run, m);
        return false;
      }
      // The answer may have taken a while, and a directory on the way may
      // have been swapped for a link meanwhile.  The file would still go to
      // the directory held, but it is no longer where the user was asked
      // about: refuse.
      if (!host::held_dir_still_there()) return refuse_unsafe();
    }
    // A file its worker wrote ahead is taken like a new one (see
    // expand_ahead.h); otherwise the file is made here.
    out = open_written_ahead(run, m, method, leaf.c_str());
    if (!out) out = host::open_write_held(leaf.c_str(), run.arcfile);
    while (!out) {
      std::printf("Can't open %s\n", printable(o.file_path).c_str());
      char newname[NAME_BUFFER_SIZE];
      for (;;) {
        std::printf("New filename: ");
        bool ended = false;
        if (get_line(newname, NEW_NAME_MAX, &ended) == 0) {
          not_extracted(o);
          skip(run, m);
          // An empty line gives the member up; no answer at all leaves a
          // member that could not be created.
          m.member_failed = ended;
          return false;
        }
        if (!fexist(newname) || ok_to_overwrite(newname)) break;
      }
      set_name(o.file_path, newname);
      out = open_output(run, o.file_path);
    }
    // Every block goes to the file in one write of its own; a stream buffer
    // would only add a copy and split each block in two.
    std::setvbuf(out, nullptr, _IONBF, 0);
    std::printf("Extracting %s ", printable(o.file_path).c_str());
  } else {
    std::printf("===== %s =====\n", printable(o.file_path).c_str());
    if (!take_method(m, &method)) {
      std::printf("Unknown method: %u\n", static_cast<unsigned>(method));
      skip(run, m);
      m.crc = 0;
      std::printf("\n");
      if (m.crc != m.file_crc) std::printf("CRC error\n");
      m.member_failed = member_size > 0 || m.crc != m.file_crc;
      return false;
    }
  }

  pass_extended_headers(run, m);
  const bool sound = transfer_data(run, m, method, out, to_file);
  leave_member();

  if (to_file && host::close_write(out) != 0) error("Unable to write");
  std::printf("\n");
  if (!sound) std::printf("CRC error\n");
  m.member_failed = !sound;
  return true;
}
