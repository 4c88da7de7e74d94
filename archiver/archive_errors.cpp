// The failures of the archive streams that end a run: a read of the
// archive, and a write of the temporary archive.  Every unit that moves
// member data reports them; this one depends on none of those.
#include "archiver/archive.h"
#include "host/printable.h"

void cannot_read(const Run& run) { error("Can't read: %s", printable(run.archive_name).c_str()); }
void cannot_write(const Run& run) { error("Can't write: %s", printable(run.temp_name).c_str()); }
