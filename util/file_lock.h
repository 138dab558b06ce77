// Whole-file fcntl record locks, as rule writers and readers share them.
#pragma once

namespace vrn {

// Takes a lock of `type` (F_RDLCK or F_WRLCK) over all of fd's file, waiting
// for a conflicting holder to let go; an interrupted wait is resumed.
// Returns 0, or -1 with errno set. Closing fd releases the lock.
int lock_whole_file(int fd, short type);

}  // namespace vrn
