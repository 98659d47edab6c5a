#pragma once
// The log's file handling, kept in one place because it must never be turned against the
// user: a log folder or file of another user, or a link planted at a file's path, is
// refused with its reason, never written through. Every file is opened without following a
// link and checked, on the open descriptor, to be a regular file of this user.
#include <cstdint>
#include <cstdio>
#include <string>

namespace tev::log {

// Makes the log folder `cacheFolder` + `subFolder` ("/" between them when missing) and
// returns it in *folder. The cache folder's missing levels get 0775 (they are shared with
// other data); the cache folder itself must be a folder of this user and loses the write
// bits of group and others. The log's own levels (subFolder) get 0700, and an own level left
// wider by an older build is narrowed; each must be a real folder (not a link) of this user,
// judged and narrowed through the store's one-descriptor check. false with the reason in *why
// otherwise.
bool makeLogFolder(const std::string& cacheFolder, const std::string& subFolder, std::string* folder,
                   std::string* why);
// A log file for appending, readable by its owner alone (a file an older build left wider
// is narrowed); *size gets its current size. nullptr when it cannot be opened, or is refused
// (*why says why: a link, not a regular file, another user's).
FILE* openLogFile(const std::string& path, std::uint64_t* size, std::string* why = nullptr);
// The file's size (the link's own when it is a link), -1 when it is not there.
long fileSize(const std::string& path);
// The whole regular file of this user; false for a link or anything else.
bool readWholeFile(const std::string& path, std::string* out);

}  // namespace tev::log
