// Property lists: a Value as a file, in the XML form or a compact binary form of ours
// (docs/binary-property-list.md). The reader sniffs the form, so callers never choose it. Files are
// replaced atomically, and a file that does not read as a property list is moved aside
// ("<name>.corrupt", numbered) before it is overwritten.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/value.h"

namespace platform::plist {

enum class Format { Xml, Binary };

// Nesting deeper than this is refused on reading and writing, so that hostile input cannot
// exhaust the stack.
inline constexpr size_t kMaxDepth = 128;
// Larger files are refused unread.
inline constexpr size_t kMaxFileSize = 64u << 20;
// A binary list may share one object among many references; decoding builds at most this many
// values and kMaxFileSize bytes of text and data, so a small file cannot grow without bound.
inline constexpr size_t kMaxBinaryValues = 1u << 20;

// Decodes a property list in any supported form; nothing (and `error` says why) when malformed.
std::optional<Value> decode(std::string_view bytes, std::string *error = nullptr);

// Nothing when the value holds what a property list cannot carry (null, an error value) or nests
// too deeply.
std::optional<std::string> encode(const Value &value, Format format = Format::Xml, std::string *error = nullptr);

enum class FileStatus { Ok, Missing, Unreadable, Corrupt };

struct FileContents {
    FileStatus status = FileStatus::Missing;
    std::optional<Value> value; // set exactly when status is Ok
    std::string error;          // why, with Unreadable and Corrupt
};

// Reads a file; every outcome but Ok is logged (a missing file at info level only). Unreadable:
// it could not be read (permission, not a regular file: a FIFO is never waited on); Corrupt: it
// was read but holds no property list.
FileContents readFile(const std::string &path);

// A file's top-level dictionary; a file that is missing, unreadable, corrupt or holds another
// kind reads as an empty dictionary.
Dictionary readDictionary(const std::string &path);

// Moves a corrupt file aside as "<path>.corrupt" (numbered when that exists, never over an
// earlier copy); the name it took.
std::optional<std::string> keepCorruptAside(const std::string &path, std::string *error = nullptr);

// Replaces the file atomically. An existing file that is corrupt is first kept aside; one that
// cannot be read is left as it is and nothing is written.
bool writeFile(const std::string &path, const Value &value, Format format = Format::Xml, std::string *error = nullptr,
               const FileProtection &protection = {});

} // namespace platform::plist
