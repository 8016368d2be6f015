// What a row store's manifest says of the files of its directory, read as
// leveldb's recovery reads it: the log format's records (32 KiB blocks of
// checksummed fragments; a record cut short at the end is a write that a
// stop interrupted, passed over), each one edit of the store's files. The
// checksums are not checked: a manifest leveldb finds damaged fails its open
// before anything is written, whatever is decided from it here.
#pragma once

#include <cstdint>
#include <set>

namespace vectordb {

struct ManifestFiles {
  std::set<uint64_t> tables;  // the tables it holds live, by number
  uint64_t log_number = 0;    // the log it names, 0 for none
  // The number the next file takes: every file it names has a lower one,
  // every file made after it was written a number as high or higher.
  uint64_t next_file = 0;
};

struct ManifestReading {
  ManifestFiles files;
  int error = 0;         // the errno of a read that failed
  bool damaged = false;  // not a manifest leveldb would read
};

// Reads the manifest open at `fd` from its start, by offset: the file's
// position is left as it is.
ManifestReading read_manifest_files(int fd);

}  // namespace vectordb
