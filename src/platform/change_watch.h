// Noticing changes to a file without a stat per check: inotify watches on
// the file and on every folder of its path (design: docs/change-watch.md).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace mensura {

// What one watched file's checks look at. Marked changed, never unmarked:
// a file that changed gets a new token when it is read again.
struct WatchToken {
  std::atomic<bool> changed{false};
  std::uint64_t generation = 0;  // of the watcher it was armed with
};

// Sets watches for FILE, to be called before the file is checked and read:
// every change from then on marks the token. Null where changes cannot be
// seen this way (a relative path, a symbolic link in the path, a network or
// FUSE file system, no inotify or no watch left): the caller checks the
// file with stat as before.
std::shared_ptr<WatchToken> watch_arm(const std::string& file);

// True when nothing has happened to the file since TOKEN was armed. Reads
// the queued events without blocking (one system call).
bool watch_unchanged(const WatchToken& token);

// Closes the queue and forgets every watch (their tokens count as changed);
// the next watch_arm opens it again.
void watch_release();

}  // namespace mensura
