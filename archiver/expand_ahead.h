// Expansion ahead: while the commands work on one member, the run's
// pipeline expands the members after it on worker threads (see
// expand_ahead.cpp and pipeline.h).
#pragma once

#include <cstdio>

#include "archiver/archive.h"
#include "archiver/scratch_space.h"

// Starts expanding the members after the current one on worker threads,
// when more than one processor is ours, as the run's pipeline: every
// member for a test (`verdicts_only`: only each block's verdict is handed
// on, not its bytes), else those the command line names, from arcfile's
// position on, which must be at a header.  Leaves run.pipeline null when
// no thread works ahead (one or two processors, or no thread or stream
// could be had): the commands then expand every member themselves.  The
// run ends it with end_pipeline, at its end and at a fatal error.
// With `files` (extraction to files), a member that goes to the current
// directory is written by its worker to a file without a name there,
// instead of handing its bytes on, where the file system makes such files
// and the limit of open files leaves room for one a member ahead.
void start_expanding_ahead(Run& run, bool verdicts_only, bool files = false);
// For extraction: the member's file written ahead, taken for `name` in
// the held directory with every rule of host::open_write_held, at the
// member's turn (after its dialogue); null when it has none or the file
// cannot be taken (another directory is held, say), and the caller opens
// one itself.  Its bytes then come from transfer_data as ever.
FILE* open_written_ahead(Run& run, Member& m, int method, const char* name);
// transfer_data's work for a member that was expanded ahead: its data
// goes out from the blocks a worker made, with the same bytes, verdicts
// and fatal errors at the same block as expanding it here.  1 or 0 for its
// verdict; -1 when it was not expanded ahead, reached back into the
// history before it, or its bytes are needed and were not handed on: the
// caller then expands it itself, from the start of its data, the bytes
// already put out (m.origsize came down by them) passed over quietly.
int transfer_expanded_ahead(MemberPipeline& p, Run& run, Member& m, int method, FILE* out, ScratchSpace* sp, bool dots);
