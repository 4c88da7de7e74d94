// Add: one file on disk becomes one member of the archive being written.
//
// The member's header goes out first as a placeholder of its final size,
// so the data can follow it directly in one pass; once the data is written
// and measured the header is rewritten in place with the sizes, CRC and
// time stamp.  The file is first run through the "-lh5-" encoder; when the
// encoder reports that its output would not be smaller than the input, the
// compressed bytes are void and the file is stored unchanged ("-lh0-") over
// them.  Stored data is never shorter than the void output it replaces, so
// nothing stale is left behind the member.
//
// Everything that can refuse a file (it cannot be opened, its name does not
// fit the header, it is too large for the 32-bit size fields) is decided
// before a byte is written or the old archive is moved: a replace or
// freshen whose add returns 0 copies the old member unchanged, and that
// needs the old archive still at the member's data.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "archiver/archive.h"
#include "archiver/commands.h"
#include "archiver/display.h"
#include "archiver/pipeline.h"
#include "codec/encode.h"
#include "codec/scheduler.h"
#include "host/host.h"

namespace {

// The size fields of a header are 32 bits wide.
constexpr uint64_t SIZE_LIMIT = uint64_t{1} << 32;
constexpr uint8_t ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint8_t HEADER_LEVEL = 1;
constexpr uint8_t OS_ID_MSDOS = 'M';
constexpr int METHOD_STORED_DIGIT = 3;  // the "5" of "-lh5-"

// The run's scheduler, made on first use: without workers of the run, with
// search threads of its own for the other processors.
Scheduler& scheduler(Run& run) {
  if (run.scheduler == nullptr &&
      (run.scheduler = new_scheduler(host::processors(), host::processors() - 1, false)) == nullptr)
    error("Out of memory.");
  return *run.scheduler;
}

Encoder& encoder(Run& run) {
  if (run.encoder == nullptr && (run.encoder = new_encoder(scheduler(run))) == nullptr) error("Out of memory.");
  return *run.encoder;
}

// The encoder's marks go to standard output as they come.
void show_mark(void*, const char* text) {
  if (text[0] == '.' && text[1] == 0)
    host::progress('.');
  else
    std::fputs(text, stdout);
}

// A file opened for its turn (see OpenedFile): one look at it serves the
// header, the size check and the encoder.
// A file's modification time in the unsigned seconds the header's time
// stamp is made from: a time before 1970 is taken as 1970, one past the
// 32-bit range as its last second, where the cast wrapped them into
// another century (the packing then keeps 1980 as its first year).
uint32_t seconds_of(int64_t mtime) {
  return static_cast<uint32_t>(std::clamp<int64_t>(mtime, 0, UINT32_MAX));
}

OpenedFile open_member_file(const char* on_disk) {
  OpenedFile o;
  host::FileInfo info;
  if (on_disk == nullptr || (o.in = host::open_read(on_disk, &info)) == nullptr) return o;
  o.ftime = seconds_of(info.mtime);
  o.size = info.size;
  o.large = info.size >= SIZE_LIMIT;
  return o;
}

// True when the file can become a member; otherwise the refusal is printed
// (and a file too large counts as one that could not be read).
bool admissible(Member& m, const char* fname, bool large) {
  size_t namelen = strnlen(member_name(m), HEADER_BUFFER_SIZE - HDR_NAME);
  if (namelen > static_cast<size_t>(NAME_MAX_IN_HEADER)) {
    // The header size byte would wrap and the archive would be corrupt.
    std::printf("Name too long: %s\n", printable(fname).c_str());
    return false;
  }
  if (large) {
    std::printf("File too large: %s\n", printable(fname).c_str());
    m.member_failed = true;
    return false;
  }
  return true;
}

// The files ahead of the one being added, compressed on other threads:
// the run's pipeline, made with the first file announced.  Its scheduler
// then has no threads of its own: the workers are the ones that search,
// one for each processor.  Memory too short to make them is fatal, unless
// `memory_short` is given: it is then set, and nothing is made or tried
// (a later call tries again).
MemberPipeline* pipeline(Run& run, bool* memory_short = nullptr) {
  if (run.pipeline_tried) return run.pipeline;
  const PipelineShape shape = pipeline_shape(host::processors());
  if (shape.workers == 0) {
    run.pipeline_tried = true;
    return nullptr;
  }
  const bool had_scheduler = run.scheduler != nullptr;
  if (!had_scheduler && (run.scheduler = new_scheduler(host::processors(), 0, true)) == nullptr) {
    if (memory_short == nullptr) error("Out of memory.");
    *memory_short = true;
    return nullptr;
  }
  run.pipeline = start_pipeline(shape, *run.scheduler, memory_short);
  if (run.pipeline == nullptr && memory_short != nullptr && *memory_short) {
    if (!had_scheduler) {
      free_scheduler(run.scheduler);
      run.scheduler = nullptr;
    }
    return nullptr;
  }
  run.pipeline_tried = true;
  return run.pipeline;
}

// A file announced to the pipeline, when one is free for it.  A file not
// announced (no job free, or it cannot be opened now, perhaps only for
// want of a free descriptor) is added at its turn without workers.
void announce_to(MemberPipeline& p, const char* on_disk) {
  if (!pipeline_has_room(p)) return;
  const OpenedFile file = open_member_file(on_disk);
  if (file.in != nullptr) announce(p, on_disk, file);
}

// The header's fields known before the data: time stamp, attribute, level,
// the OS and an empty extension.
void put_fixed_fields(Member& m, uint32_t ftime) {
  uint16_t time = 0, date = 0;
  seconds_to_time_date(&time, &date, ftime);
  put_to_header(m, HDR_TIME, 2, time);
  put_to_header(m, HDR_DATE, 2, date);
  m.header[HDR_ATTRIBUTE] = ATTRIBUTE_ARCHIVE;
  m.header[HDR_LEVEL] = HEADER_LEVEL;
  m.header[m.headersize - HDR_OS_FROM_END] = OS_ID_MSDOS;
  m.header[m.headersize - HDR_EXTSIZE_FROM_END] = 0;
  m.header[m.headersize - HDR_EXTSIZE_FROM_END + 1] = 0;
}

// The member's sizes and CRC into its header.
void put_sizes(Member& m) {
  m.file_crc = m.crc;
  put_to_header(m, HDR_COMPSIZE, 4, m.compsize);
  put_to_header(m, HDR_ORIGSIZE, 4, m.origsize);
}

// The encoder's measure of the data: sizes and CRC, in the member and its header.
void put_result(Member& m, const EncodeResult& r) {
  m.origsize = r.origsize;
  m.compsize = r.compsize;
  m.crc = r.crc;
  put_sizes(m);
}

// A file that shrank since it was compressed is stored (from `arcpos` on)
// in fewer bytes than the `written` compressed ones written before it was
// found unpackable; the rest of those would stand where the next header
// goes.
void cut_void_bytes(Run& run, long arcpos, uint32_t stored, uint64_t written) {
  if (stored < written && host::cut_stream(run.outfile, static_cast<uint64_t>(arcpos) + stored) != 0)
    error("Unable to write");
}

}  // namespace

int expect_ahead() {
  const PipelineShape shape = pipeline_shape(host::processors());
  return shape.workers == 0 ? 1 : shape.jobs;  // one processor takes no hints
}

void expect(Run& run, const char* on_disk) {
  if (MemberPipeline* p = pipeline(run)) {
    announce_to(*p, on_disk);
    return;
  }
  Encoder& e = encoder(run);
  if (!encode_takes_hints(e)) return;
  host::Peek peek;
  if (!host::open_peek(on_disk, &peek)) {
    encode_expect(e, 0, ByteSource{});
    return;
  }
  encode_expect(e, peek.size, ByteSource{host::read_peek, &peek});
  host::close_peek(&peek);
}

bool expect_listed(Run& run, const char* on_disk) {
  bool memory_short = false;
  MemberPipeline* const p = pipeline(run, &memory_short);
  if (p == nullptr) return false;
  announce_to(*p, on_disk);
  return true;
}

uint32_t get_ftime(const char* fname) {
  host::FileInfo info;
  if (host::stat(fname, &info) != 0) return 0;
  return seconds_of(info.mtime);
}

void end_adding(Run& run) {
  end_pipeline(run.pipeline);
  run.pipeline = nullptr;
  free_encoder(run.encoder);
  run.encoder = nullptr;
  free_scheduler(run.scheduler);
  run.scheduler = nullptr;
}

bool add(Run& run, Member& m, const char* fname, bool replace_flag, const char* on_disk) {
  MemberPipeline* const p = run.pipeline;
  PipelineJob* const job = p != nullptr && on_disk != nullptr ? job_for(*p, on_disk) : nullptr;
  // The open refuses directories and special files (a FIFO would hang the
  // run, and a directory must not replace a member with an empty one).
  const OpenedFile o = job != nullptr ? job_file(*job) : open_member_file(on_disk);
  run.infile = o.in;
  m.member_failed = false;
  if (!run.infile) {  // a job's file is open
    std::printf("Can't open %s\n", printable(fname).c_str());
    m.member_failed = true;
    return false;
  }
  if (!admissible(m, fname, o.large)) {
    if (job != nullptr) {
      if (!o.large) write_job(*p, *job, nullptr, Progress{});  // a worker may be at it
      finish_job(*p, *job);
    }
    std::fclose(run.infile);
    run.infile = nullptr;
    return false;
  }

  if (replace_flag) {
    std::printf("Replacing %s ", printable(fname).c_str());
    skip(run, m);
  } else {
    std::printf("Adding %s ", printable(fname).c_str());
  }

  auto namelen = static_cast<uint8_t>(std::strlen(member_name(m)));
  m.header[HDR_NAMELEN] = namelen;
  m.headersize = static_cast<uint8_t>(namelen + HDR_FIXED);
  std::memcpy(m.header + HDR_METHOD, "-lh5-", 5);
  put_fixed_fields(m, o.ftime);

  // A file compressed (or stored, when it proved unpackable) before its
  // turn has its header written once, as it stands; otherwise the header
  // goes out as a placeholder of its final size and is rewritten once the
  // data is measured.
  JobResult done;
  if (job != nullptr && job_result(*p, *job, &done) && (!done.r.unpackable || done.stored)) {
    if (done.stored) m.header[HDR_METHOD + METHOD_STORED_DIGIT] = '0';
    put_result(m, done.r);
    write_header(run, m);
    const bool failed = write_job(*p, *job, run.outfile, Progress{show_mark, nullptr}).write_failed;
    finish_job(*p, *job);
    if (failed) error("Unable to write");
  } else {
    const long headerpos = std::ftell(run.outfile);
    write_header(run, m);
    const long arcpos = std::ftell(run.outfile);
    JobResult r;
    if (job != nullptr)
      r = write_job(*p, *job, run.outfile, Progress{show_mark, nullptr});
    else
      r.r = encode(encoder(run), stream_source(run.infile), o.size, stream_sink(run.outfile), Progress{show_mark, nullptr});
    if (job != nullptr) finish_job(*p, *job);
    if (r.write_failed) error("Unable to write");
    put_result(m, r.r);
    if (r.stored) {  // by the worker, over the void bytes written
      m.header[HDR_METHOD + METHOD_STORED_DIGIT] = '0';
      cut_void_bytes(run, arcpos, m.compsize, r.void_written);
    } else if (r.r.unpackable) {
      m.header[HDR_METHOD + METHOD_STORED_DIGIT] = '0';
      std::rewind(run.infile);
      std::fseek(run.outfile, arcpos, SEEK_SET);
      store(run, m);
      cut_void_bytes(run, arcpos, m.compsize, r.r.compsize);
      put_sizes(m);
    }
    uint8_t bytes[WRITTEN_HEADER_SIZE];
    const size_t n = header_bytes(m, bytes);
    if (host::write_at(run.outfile, static_cast<uint64_t>(headerpos), bytes, n) != 0) error("Unable to write");
  }
  std::fclose(run.infile);
  run.infile = nullptr;
  host::write_behind(run.write_through, run.outfile);

  // The saving in tenths of a percent; 16-bit like the listing's figure.
  const uint16_t saved = m.origsize == 0 ? 0 : static_cast<uint16_t>(1000 - ratio(m.compsize, m.origsize));
  std::printf(" %d.%d%%\n", saved / 10, saved % 10);
  return true;
}
