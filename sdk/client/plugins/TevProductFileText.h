#pragma once
// Product description texts as the device objects read them: the file of a product key is
// read from disk once per file version (modification time and size) and its text is kept,
// so device events do not re-read it each time.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

// The folder's file for the product key ("<folder>/<productKey>.json"); nothing when the key
// is not a plain name (it must not lead out of the folder) or the folder is empty.
std::optional<std::string> tevProductFilePath(const std::string& folder, const std::string& productKey);
// The file's text as UTF-8 (a UTF-8 or UTF-16 byte-order mark is honoured, other bytes that
// are not UTF-8 are taken as Latin-1); nothing when the file cannot be read.
std::optional<std::string> tevProductFileText(const std::string& path);
// The same text shared, not copied (device events take it on every event); null when the
// file cannot be read.
std::shared_ptr<const std::string> tevProductFileSharedText(const std::string& path);
// Disk reads so far (tests).
std::size_t tevProductFileReads();
