// The temporary archive of the changing commands, and how it takes the old
// archive's place.
//
// Add, replace, freshen and delete never write into the archive itself.
// They build a whole new archive in a file created exclusively under a
// fresh name in the archive's own directory (so that it lies on the
// archive's file system, a USB stick or a network mount alike), and only
// when that file is ended, flushed to the disk and closed does it replace
// the old one.  The old archive was opened locked, so a second changing
// command waits for this one and then works on its result; an archive that
// does not exist yet has its name held the same way, so that of several
// commands creating it one does and the others add to what it made.  The
// replacement is one rename over the old archive's own name, so there is
// never a moment without an archive.  Until then any failure leaves the
// old archive as it was, and the end of the run (a signal included) throws
// the unfinished temporary archive away: the host removes it as a file
// recorded from its creation.
//
// When that rename itself fails, the old archive stays where it is, and
// the new archive, the only copy of the changes, is moved to the recovery
// name in the current directory; if even that fails it stays under its
// temporary name, and the message says so.  From the moment the new
// archive may be the only copy of something it is no longer recorded for
// removal.
//
// An add onto an existing archive writes its new members first; merge then
// copies behind them every old member that has no new namesake.  The new
// members' headers are read back once, from the start of the temporary
// archive, into an index of their upper-cased names (with the position of
// each header), and every old member is looked up in it: the work grows
// with the number of members, not with its square.  The stream switches
// between writing and reading only through the seeks around that one pass.
#include "archiver/rewrite.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "archiver/archive.h"
#include "files/paths.h"
#include "host/host.h"
#include "host/printable.h"

namespace {

// A new archive gets 0666 less the umask; one that replaces an archive is
// private while it is written and takes the old one's bits at the end.
constexpr unsigned NEW_ARCHIVE_PERMISSIONS = 0666;
constexpr unsigned REPLACEMENT_PERMISSIONS = 0600;
constexpr const char* RECOVER_FILE = "___BRUZO.___";
constexpr size_t TEMP_ARCHIVE_BUFFER = 64 * 1024;
constexpr size_t ONE_PROCESSOR_BUFFER = 16 * 1024;

// The DOS services report every failure as -1; the message shows it as the
// 16-bit value it was, ffff.
unsigned status_word(int status) { return static_cast<uint16_t>(status); }

// The new archive could not take the archive's name.  Its contents exist
// nowhere else, so it goes to the recovery name, or stays where it is.
[[noreturn]] void recover(const char* new_archive_name, const char* existing_archive_name, int status) {
  host::keep_at_end(new_archive_name);
  host::remove(RECOVER_FILE);
  const char* kept_in = new_archive_name;
  if (host::rename(new_archive_name, RECOVER_FILE) == 0) kept_in = RECOVER_FILE;
  error("Can't rename %s to %s. Error = %04xh\nAttempted to recover archive file in %s.",
        printable(new_archive_name).c_str(), printable(existing_archive_name).c_str(), status_word(status),
        printable(kept_in).c_str());
}

}  // namespace

void open_temp_archive(Run& run) {
  run.outfile = host::create_temp(run.temp_name, run.arcfile ? REPLACEMENT_PERMISSIONS : NEW_ARCHIVE_PERMISSIONS,
                                  run.archive_name);
  if (!run.outfile) error("Can't open temporary file: %s", printable(run.temp_name).c_str());
  // Members' data comes in pieces of a few KiB: they go on in larger
  // writes.  One temporary archive is open at a time, and the buffer
  // outlives it.  One processor, short of memory, uses less of it, and
  // the rest is never touched.
  static char buffer[TEMP_ARCHIVE_BUFFER];
  std::setvbuf(run.outfile, buffer, _IOFBF, host::processors() > 1 ? sizeof buffer : ONE_PROCESSOR_BUFFER);
  // The name itself is upper case; its directory keeps the spelling it has
  // on disk, which names that directory and no namesake of it.  The file
  // list leaves the file out by its identity.
}

void discard_temp_archive(Run& run) {
  if (!run.outfile) return;
  FILE* f = run.outfile;
  run.outfile = nullptr;
  host::end_write_behind(run.write_through);
  std::fclose(f);
}

void finish_temp_archive(Run& run) {
  std::putc(0, run.outfile);
  if (std::fflush(run.outfile) != 0 || std::ferror(run.outfile))
    error("Can't write: %s", printable(run.temp_name).c_str());
  host::end_write_behind(run.write_through);  // the sync in hand ends first
  if (host::settle_new_archive(run.outfile) != 0) error("Can't write: %s", printable(run.temp_name).c_str());
  FILE* f = run.outfile;
  run.outfile = nullptr;
  if (std::fclose(f) != 0) error("Can't close: %s", printable(run.temp_name).c_str());
}

int replace_archive(const char* new_archive_name, const char* existing_archive_name) {
  int status = host::may_replace(existing_archive_name);
  if (status != 0) error("Can't remove %s. Error = %04xh", printable(existing_archive_name).c_str(), status_word(status));
  // The old archive goes only by being replaced: when the rename fails it
  // stays, and the new one is recovered beside it.
  status = host::replace(new_archive_name, existing_archive_name);
  if (status != 0) recover(new_archive_name, existing_archive_name, status);
  return 0;
}

void install_new_archive(const char* new_archive_name, const char* archive) {
  // The run holds the archive's name, so no other changing command made an
  // archive under it meanwhile; the rename never replaces a file, so what
  // another program put there is left alone and the new one is recovered.
  int status = host::rename(new_archive_name, archive);
  if (status != 0) recover(new_archive_name, archive, status);
}

namespace {

// The first `count` members of the temporary archive: each upper-cased
// name with the position of its (first) header.
using NewMembers = std::unordered_map<std::string, long>;

NewMembers index_temp_archive(FILE* fp, int count) {
  NewMembers index;
  long offset = std::ftell(fp);
  std::fseek(fp, 0, SEEK_SET);
  Member m;
  for (long at = 0; count > 0; count--) {
    if (!read_a_header(fp, m)) break;
    index.emplace(strupr(member_name(m)), at);
    std::fseek(fp, static_cast<long>(m.compsize), SEEK_CUR);
    at = std::ftell(fp);
  }
  std::fseek(fp, offset, SEEK_SET);
  return index;
}

}  // namespace

void merge(Run& run, Member& m, int count) {
  const NewMembers added = index_temp_archive(run.outfile, count);
  while (read_header(run, m)) {
    // The old member is copied under the upper-cased name if it survives.
    if (added.count(strupr(member_name(m))))
      skip(run, m);
    else
      copy(run, m);
  }
}
