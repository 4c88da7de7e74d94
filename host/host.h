// The DOS services bruzo expects, on a Linux file system.
//
// Everything above this layer calls these services and never a POSIX path
// function itself.  Inside the layer:
//  - "\" and "/" are both separators: every "\" is read as "/" before a
//    path reaches the system;
//  - a path is resolved component by component ignoring ASCII case: a
//    component that exists under its exact spelling is used as is, otherwise
//    the first entry (in byte order) that equals it ignoring case is used,
//    and when none does the component stays as spelled;
//  - a leading drive such as "C:" has no meaning and is passed on unchanged;
//  - nothing is cut to DOS lengths; names are carried whole (up to 255 bytes).
// The DOS-style services return 0 on success and -1 on every failure.
// They are kept one job a file; host_internal.h names the files.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

// Every name buffer of the program holds this many bytes, terminator included.
inline constexpr int NAME_BUFFER_SIZE = 255;

// Fatal error: writes a line break, the printf-style message and a line
// break to standard output and ends the run with status 1 (the exit handler
// runs).  Every layer of the program reports its fatal conditions here.
[[noreturn]] void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

namespace host {

// ---- Paths ---------------------------------------------------------------

// The platform's path splitter, which splits a path as it is (fsplit of
// files/paths.h builds on it to set apart what must not be stored): splits
// `path` into drive ("X:"), directory (with its final separator), base
// name and extension (from the last dot on, dot included).  Leading
// blanks are skipped; a final component "." or ".." belongs to the
// directory.  Each output buffer holds NAME_BUFFER_SIZE bytes; a part that
// would not fit is cut at NAME_BUFFER_SIZE - 1 bytes (callers refuse longer
// arguments before they get here).  Returns the DOS flags: 1 wildcard in
// name or extension, 2 extension, 4 base name, 8 directory, 16 drive.
enum : int { FNS_WILDCARDS = 1, FNS_EXTENSION = 2, FNS_FILENAME = 4, FNS_DIRECTORY = 8, FNS_DRIVE = 16 };
int fnsplit(const char* path, char* drive, char* dir, char* name, char* ext);

// ---- Streams -------------------------------------------------------------

struct FileInfo;
// Opens an existing regular file for binary reading ("rb"); a directory or
// anything that is not a regular file cannot be opened.  Null on failure.
// With `info`, the status of the file opened goes there (as stat() gives
// it, but of the very file open, whatever happens to its name later).
FILE* open_read(const char* path, FileInfo* info = nullptr);
// The same in text mode ("r"), for list files.
FILE* open_read_text(const char* path);
// Reserves disk space for bytes [offset, offset + length) of the file open
// on `stream` (its size grows to cover them), without writing them; 0, or
// -1 when the space is not there or cannot be reserved on that file
// system.  Anything reserved by a failed call is the caller's to cut off.
int reserve(FILE* stream, uint64_t offset, uint64_t length);
// Cuts the file open on `stream` to `size` bytes and puts the stream
// there; 0 or -1.
int cut_stream(FILE* stream, uint64_t size);
// Writes `n` bytes at `offset` of the file open on `stream` (a regular
// file written through it), which keeps its position: what the stream
// holds is handed to the system first.  0 or -1.
int write_at(FILE* stream, uint64_t offset, const void* bytes, size_t n);
// A second binary stream reading the very file open on `stream` (a regular
// file), with a position of its own.  Null when there is none.
FILE* reopen_read(FILE* stream);
// Up to `n` bytes of the file open on `stream`, from `offset` on, into
// `bytes`, without moving the stream or touching its buffer: fewer only at
// the end of the file or at a failed read.  Several threads may read one
// stream so at once.
size_t read_at(FILE* stream, uint64_t offset, void* bytes, size_t n);
// Opens a file for binary writing ("wb"), created with mode 0666 less the
// umask.  The data goes to a new file without a name (or, where the file
// system makes none, under a temporary name) beside `path` until
// close_write puts it in place; a file that exists under `path` is
// then replaced, never written into (a symbolic link is replaced itself,
// its target left alone; a hard link's other names keep their bytes).
// What exists must be a regular file, also when reached through a link,
// and not read-only (no write bit), and it must not be the file open on
// `spare` (under whatever name), when that is given.  One file at a time.
// Null on failure.
FILE* open_write(const char* path, FILE* spare = nullptr);
// Closes a stream from open_write or open_write_held and renames its file
// over the name it was opened for (a name that was free then must still be
// free), in the directory it was opened in.  On failure nothing is left of
// the new file and the old one stays.  Any other stream is just closed.
// 0 or -1.
int close_write(FILE* stream);
// A write to a stream from open_write (or write_pieces to any stream) that
// the disk refuses for want of room (ENOSPC, EDQUOT) asks `free_room`
// (with `user`), and is made once more when it says it freed some: only a
// second failure is the write's failure.  Null (the default) frees
// nothing.  Set and called on the commands' thread only.
void on_disk_full(bool (*free_room)(void* user), void* user);

// ---- The directory a member goes to -------------------------------------------

// The directory an archive's member is written to, resolved once.  `dir`
// is relative to the current directory ("/" or "\" between components,
// a final separator allowed, empty for the current directory itself).  It
// is walked one component at a time from a descriptor of the current
// directory, each component found by the case rule and opened without
// following a symbolic link; with `create`, a component that is missing is
// made (mode 0777 less the umask) and opened the same way.  The directory
// reached is held: held_exists and open_write_held work relative to that
// very directory, whatever happens to its path meanwhile.  The components
// stay open for the next call, so a member in the directory of the one
// before, or below it, walks nothing of what they share.
//  - held: the directory is held;
//  - linked: a component is a symbolic link (or ".."), and nothing is held;
//  - missing: a component does not exist (or is no directory) and was not
//    to be made: nothing is held, so nothing can be opened there;
//  - unmade: a component could not be made, or exists as something other
//    than a directory.
enum class Walk { held, linked, missing, unmade };
Walk hold_output_dir(const char* dir, bool create);
// True when the held directory is still the one its components, as found
// on disk, lead to from the current directory, with no link on the way
// (for a caller that waited, say for an answer, since the walk).
bool held_dir_still_there();
// 1 when `name` (one component, case rule) in the held directory can be
// opened for reading, as a regular file; 0 otherwise or when none is held.
bool held_exists(const char* name);
// open_write for `name` (one component, case rule) in the held directory;
// null when none is held.
FILE* open_write_held(const char* name, FILE* spare);

// Files written ahead of their turn.  A thread other than the commands'
// may make a file without a name in the current directory (where a
// member without a directory goes) and write a member's bytes into it
// before the member's turn; the commands then either take it with
// open_write_held_made, which puts it in place with every rule of
// open_write, or drop it, and nothing of it is left.  No name is made
// before the commands take it, so a signal or a fatal error leaves
// nothing either.
//  - unnamed_files_usable: whether such files can be made and given a
//    name at all (the commands' thread, before the others start);
//  - make_unnamed_here: a new file without a name in the current
//    directory, mode 0666 less the umask; -1 when none can be made (any
//    thread);
//  - write_unnamed: writes n bytes at offset `at` of such a file (any
//    thread); the bytes written, fewer when a write failed (errno then
//    telling why);
//  - drop_unnamed: closes a file nobody took (any thread);
//  - open_write_held_made: open_write_held for `name`, writing to the file
//    `made` rather than to a new one, when the held directory is the
//    current directory; its bytes must be all written before close_write.
//    Null when it cannot be taken (as open_write_held fails, or another
//    directory is held): `made` is then still the caller's.
bool unnamed_files_usable();
int make_unnamed_here();
size_t write_unnamed(int fd, const uint8_t* p, size_t n, uint64_t at);
void drop_unnamed(int fd);
FILE* open_write_held_made(const char* name, FILE* spare, int made);

// Writes the pieces in turn to `stream` (after what waits in its buffer),
// with as few system calls as they take, the stream's buffer left out: for
// large writes to an unbuffered stream.  Returns the bytes of the pieces
// written: their sum, or less when a write failed.
struct Piece {
  const void* bytes;
  size_t size;
};
size_t write_pieces(FILE* stream, const Piece* pieces, int count);

// A look at the first bytes of a file without keeping it: the file named
// exactly `path` (no case rule), opened only when it is a regular file that
// is not empty, and without waiting (a FIFO cannot hang the run).
struct Peek {
  int fd = -1;
  uint64_t size = 0;
};
// True and `peek` set up when the file can be looked at.
bool open_peek(const char* path, Peek* peek);
// Reads up to n bytes into p (fewer only at the end or on an error);
// `peek` is a Peek*.  Returns the count.
size_t read_peek(void* peek, uint8_t* p, size_t n);
void close_peek(Peek* peek);

// ---- File services ---------------------------------------------------------

struct FileInfo {
  bool is_dir = false;      // a directory
  bool is_regular = false;  // a regular file (symbolic links followed)
  bool read_only = false;   // none of the write bits set
  int64_t mtime = 0;        // modification time, seconds since 1970
  uint64_t size = 0;
};
// 0 and `info` filled when the path exists, -1 otherwise.
int stat(const char* path, FileInfo* info);
// 1 when the path names an existing directory, else 0.
int is_directory(const char* path);
// The identity of the file a path names, symbolic links followed: two
// names of one file give equal identities.  `exists` is false when the
// path names nothing.
struct FileId {
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};
FileId file_id(const char* path);
// The n-th existing file (from 0) whose last component equals that of
// `path` ignoring case, in the order the case rule prefers them: the exact
// spelling first, then the others in byte order.  The directory part is
// resolved as for every service.  The path, with every component as it is
// on disk, goes to `out` (NAME_BUFFER_SIZE bytes).  0, or -1 when there is
// no n-th such file.
int namesake(const char* path, int n, char* out);
// 1 when a component of `path`, resolved as every service resolves it, is
// a symbolic link, else 0.  Only the components of `path` itself count:
// the directory it is relative to may be reached through links.
int has_linked_component(const char* path);
// 0 when the directory was created, -1 otherwise (it exists already, as a
// directory or a file, or its parent is missing).
int mkdir(const char* path);
// Removes a file; a read-only file cannot be removed.  0 or -1.
int remove(const char* path);
// Renames a file; never replaces an existing file and fails across file
// systems.  0 or -1.
int rename(const char* from, const char* to);

// ---- The archive of a changing command ----------------------------------------

// Opens the archive that a changing command rewrites, for binary reading,
// and holds an exclusive lock on it (flock) until the new archive has taken
// its place or the run ends.  Waits while another changing command holds
// the lock; once it has the lock it checks that the name still refers to
// the file it locked, and when that file was replaced meanwhile it opens
// and locks the new one.  Null when there is no such regular file.  When
// nothing at all is under the name, the name itself is held until the run
// ends (a lock on its directory): a changing command that finds no archive
// waits while another one holds that name, and then looks again, so that
// of several commands creating one archive one creates it and the others
// open and lock what it made.  Reading commands use open_read, which
// never waits.
FILE* open_locked(const char* path);
// Test seam: when set, called once, with the archive's system path, where
// open_locked has found no archive and is about to hold its name: the
// moment at which another command's new archive may be put in place.
void set_before_name_held(void (*hook)(const char* path));
// 0 when the archive locked by open_locked is still under `path` and DOS
// could remove it (it is not read-only), -1 otherwise.
int may_replace(const char* path);
// Gives the finished new archive open on `stream` what the locked archive
// has: its permission bits and, when the process may change them, its
// owner and group; then writes it through to the disk.  Its write-behind,
// if any, is ended before (end_write_behind).  0, or -1 when the file
// could not be written through.
int settle_new_archive(FILE* stream);
// A new archive written through to the disk as it grows, on a thread of
// its owner's (see write_through.cpp): the run that writes the archive
// holds one, hands it each stretch written (write_behind) and ends it,
// joining the thread, before it syncs the archive a last time or closes
// its stream (end_write_behind).
//
// Fields: `from`, `started` and `thread` are the owner's alone; `fd` is
// written by the owner before the syncer starts and after it was joined,
// and read by the syncer in between; `handed`, `through` and `ending` are
// under `lock`: the owner writes `handed` and `ending` and signals `wake`,
// the syncer waits on `wake` and writes `through`.
struct WriteBehind {
  uint64_t from = 0;        // the stream's bytes handed on so far
  bool started = false;     // the syncer runs, for `fd`
  pthread_t thread{};
  int fd = -1;              // the stream's descriptor, while the syncer runs
  std::mutex lock;
  std::condition_variable wake;
  uint64_t handed = 0;      // bytes handed to the system, to be synced
  uint64_t through = 0;     // of those, the ones asked to be synced last
  bool ending = false;      // the syncer stops
};
// Has what `stream` handed the system written through to the disk on
// another thread, without waiting, once that is at least a MiB past what
// `w` was handed last.  So the final write-through of a large new archive
// has little left to wait for (on one processor the system is only asked
// to start writing it).  Nothing else changes.  One stream at a time: a
// stream other than the one whose thread runs is left as it is.
void write_behind(WriteBehind& w, FILE* stream);
// Ends that, waiting for a sync in hand and joining the thread; `w` may
// then serve another stream.  Without a thread it only starts over.
void end_write_behind(WriteBehind& w);
// Puts the finished file `from` in the place of the locked archive `path`
// in one step (the old one is replaced by the rename itself), under the
// archive's exact on-disk name; an archive reached through a symbolic link
// has its target replaced and the link kept.  Fails across file systems,
// leaving both files.  On success the lock is released.  0 or -1.
int replace(const char* from, const char* path);

// ---- Temporary files -------------------------------------------------------------

// Creates a new file under a fresh upper-case name, exclusively (O_CREAT |
// O_EXCL), with the given permission bits (less the umask), and opens it
// "w+b".  It is made in the current directory, or with `beside` in the
// directory of the file that path leads to (through a symbolic link in its
// last component), so that it can take that file's place by one rename.
// The name, with the directory as the system spells it, is stored in
// `name` (NAME_BUFFER_SIZE bytes) and recorded for removal at the end of
// the run (see remove_at_end) from the moment the file exists.  Null when
// no file could be created; `name` then holds the name tried last.
FILE* create_temp(char* name, unsigned permissions, const char* beside = nullptr);
// Test seam: when on, open_write makes its files as a file system without
// files of no name (O_TMPFILE) has it: under a temporary name, renamed
// into place.
void set_unnamed_files_refused(bool on);
// Test seam: when on, a file without a name is given its name through
// /proc, as for a process that may not link a file by its descriptor
// alone; turning it off tries the descriptor again.
void set_link_by_descriptor_refused(bool on);
// Test seam: when on, create_temp tries the names BZ000000.TMP,
// BZ000001.TMP, ... in turn instead of random ones; turning it on restarts
// the count.
void set_temp_names_counted(bool on);

// ---- Directory scan (find first / find next) -------------------------------

// Each directory is read at most once per run, for scans and for the case
// rule of every path service alike; what the program itself creates,
// renames and removes is kept in step.  Test seam: forgets every directory
// read so far, as a new run would, after a test changed them behind the
// program's back.
void forget_directories();

enum class EntryKind { regular, directory, other };
struct FindRecord {
  char name[256] = {};  // the entry found last, whole
  EntryKind kind = EntryKind::other;
  // private to the scan
  void* scan = nullptr;
  unsigned next = 0;
};
// Starts a scan of `dir` (empty for the current directory, with or without
// a final separator).  Every entry but "." and ".." is returned, in byte order of the names.  0 when an entry was found
// (stored in `rec`), -1 when there is none (a missing or unreadable
// directory gives none).  With `name`, only the entries equal to it
// ignoring case are returned (in byte order), found without passing over
// the others.
int findfirst(const char* dir, FindRecord* rec, const char* name = nullptr);
// 0 when a further entry was found, -1 at the end.
int findnext(FindRecord* rec);
// Releases what the scan holds; `rec` may be in any state.
void findclose(FindRecord* rec);

// ---- Processors ----------------------------------------------------------------

// The number of processors the process may run on, at least 1; the
// environment's BRUZO_WORKERS (1 to PROCESSORS_MAX) when set, for tests.
inline constexpr int PROCESSORS_MAX = 256;
int processors();
// How many files the process may hold open at once (its soft limit).
int open_files_limit();

// ---- The end of a run ---------------------------------------------------------

// Records a file to be removed at every end of the run, a signal included,
// unless it is removed or renamed through remove/rename/replace before (a
// recorded name is forgotten once it is gone) or kept with keep_at_end.
// The names are held in fixed buffers, so that the signal handler needs
// nothing but unlink.  0, or -1 when the name is too long or too many
// names are recorded.
int remove_at_end(const char* path);
// Forgets a name recorded with remove_at_end: the file survives the run.
void keep_at_end(const char* path);

// Registers an exit handler.  Several may be registered; at the return
// from main and at every fatal error each runs once, the last registered
// first, and then the files recorded with remove_at_end are removed.  An
// ending signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE) runs no handler,
// since the program may be anywhere, inside the allocator say: only the
// recorded files are removed, and the process then ends with the signal's
// conventional status.  SIGXFSZ is ignored, so that a write past the file
// size limit fails and is reported like any failed write.
void set_exit_handler(void (*handler)());
// Ends the run with `status` (the exit handler runs).
[[noreturn]] void end_run(int status);

// Prepares the run: installs the handling of the ending signals (before any
// temporary file exists), notes that the run stays in the directory it
// started in (the program never changes it, so the directory is looked up
// once), settles the local time zone once (TZ, or the system's zone when TZ
// is unset), so that the many time conversions are cheap, and notes whether
// standard output is a terminal (progress marks are flushed at once) or a
// file or pipe (output is written in blocks: large ones when the command
// `prints_much`, printing members or listing an archive, and of a few KiB
// for messages alone).
void start_run(bool prints_much = false);

// Test seam for fuzzers: when set, end_run throws host::Fatal instead of
// ending the process, and the exit handler does not run.
struct Fatal {
  int status;
};
void set_fatal_throws(bool on);

// ---- Standard streams ---------------------------------------------------------

// One progress mark on standard output; flushed at once when standard
// output is a terminal (as start_run found it), buffered otherwise.
void progress(char mark);
// Reads one character from standard input after flushing standard output;
// EOF at the end of input.
int read_console_char();

}  // namespace host
