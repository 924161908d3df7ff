// The system calls a commit makes, as a table that tests can replace to
// make a chosen call fail (fault injection). Outside tests the table holds
// the plain system calls.
#pragma once
#include <sys/types.h>

#include <cstddef>

namespace mensura {

struct ObjfileIo {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*close)(int fd);
  int (*unlink)(const char* path);
};

// The table in use; assign its entries to intercept them.
ObjfileIo& objfile_io();
// Puts the plain system calls back.
void objfile_io_reset();

// How many times a file has been read and parsed since the process
// started (lets tests and benchmarks see whether the cache was used).
unsigned long objfile_parse_count();
// True when PATH's last read is watched for changes (no stat per open).
bool objfile_watched(const char* path);

}  // namespace mensura
