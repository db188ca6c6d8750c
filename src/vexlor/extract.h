// Unpacking a patch archive (a bzip2-compressed tar file) into the payload
// directory.
//
// The archive is unpacked into a staging directory beside the payload
// directory (its path with ".download" appended), which then replaces the
// payload directory whole: the payload directory is either the complete
// previous payload or the complete new one (it is missing only between the
// removal of the old one and the rename of the new one).
//
// Entries are written by this code, never by the archive library, and only
// after the path check: nothing is created outside the staging directory.
// Directories are created with their entry's permission bits; every other
// entry (regular files, and also symbolic links, hard links, devices and
// FIFOs) becomes a regular file holding exactly the entry's data, so a link
// is never created and never followed. Permission bits are kept (0777 at
// most: set-user-id, set-group-id and sticky bits are dropped), then narrowed
// by the process's file-creation mask. A file entry's directory must come
// earlier in the archive than the file.
//
// The archive is streamed: memory use is bounded by a fixed copy buffer and
// the decompressor's state, whatever the archive's size.
//
// No locks: extractions run inside a refresh, one at a time. Two concurrent
// extractions into the same payload directory would disturb each other.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexlor::vexlor {

// Unpacks `payloadFile` so that `dest` afterwards holds exactly the archive's
// contents, forced to disk: every file and every directory of the staging
// directory is synced before the staging directory takes the place of
// `dest`, and the parent directory after it, so that after a crash `dest` is
// the previous payload, absent, or the new one whole. An existing `dest` and
// the staging directory change places in one rename (RENAME_EXCHANGE; on a
// file system that cannot, `dest` is removed first), so that a failure there
// leaves the previous payload whole; the previous payload is then removed
// from the staging path, and a failure to remove it goes to `cleanupErr`
// (when given) while the extraction counts as done. A failed extraction
// removes its staging directory. A full file system ("no space left on
// device") is said in words: "not enough space in <dir> for the unpacked
// patch (<size> needed, <size> free): %w", where the first size is the room
// the whole payload takes by the sizes its archive's headers give (files
// rounded up to the file system's blocks; "more than <size>" when not every
// header could be read) and the second the room <dir> had before the
// extraction began. Errors:
//   the open error of `payloadFile`      e.g. "open /x.tgz: no such file or directory"
//   "cannot remove download directory: %v"
//   the staging directory's creation error
//   "cannot decompress payload: %v"     corrupt bzip2 or tar data, an archive
//                                       that is not bzip2-compressed tar
//   "invalid path"                      an entry named outside the staging
//                                       directory (../x, a sibling-prefix
//                                       escape) or with an absolute name
//   the error of creating a directory or a file, or of copying its data
//                                       (a truncated archive included)
//   "cannot remove payload directory: %v"  (only where no exchange is possible)
//   "sync <path>: <reason>"             a file or directory could not be
//                                       forced to disk (before the exchange:
//                                       `dest` untouched; after it, the parent:
//                                       `dest` is in place, maybe not durable)
//   "cannot move files to payload directory: %v"  (`dest` untouched)
//   the error of `beforeExchange`       (`dest` untouched)
//
// `beforeExchange`, when given, runs once the staging directory is complete
// and on disk, just before it takes the place of `dest`, with the staging
// directory's path: it may look at the new payload, add files of its own
// (forcing them to disk) and keep the outgoing one; its error ends the
// extraction as a failure that leaves `dest` as it was.
using BeforeExchangeFunc = std::function<base::Error(const std::string& staging)>;
base::Error ExtractPayload(const std::string& payloadFile, const std::string& dest,
                           base::Error* cleanupErr = nullptr,
                           const BeforeExchangeFunc& beforeExchange = {});

// The staging directory of `dest`: one trailing "/" removed, ".download"
// appended ("/c/payload/" and "/c/payload" both give "/c/payload.download").
std::string stagingDirectory(std::string_view dest);

// The path at which an entry named `fileName` is written below `destination`:
// the two joined and cleaned lexically. It must be the cleaned `destination`
// itself or lie below it; otherwise the error "invalid path".
base::Result<std::string> getArchiveFilePath(std::string_view destination,
                                             std::string_view fileName);

}  // namespace vexlor::vexlor
