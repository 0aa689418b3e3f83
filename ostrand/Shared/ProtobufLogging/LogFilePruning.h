// Pruning of the log directory: only names that begin with the prefix are ever touched. The
// newest 250 stay as long as they are younger than 14 days, not empty and within 300 MiB
// together; a directory grown past 500 matching or 1000 regular files is first thinned in
// directory order instead. Paths are used as given (resolved by the caller); nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::protobuf {

inline constexpr int64_t kLogFileMaxAgeSec = 1209600;
inline constexpr int kMaxLogFiles = 250;
inline constexpr int64_t kMaxLogBytes = 314572800;
inline constexpr size_t kBulkMatchingFiles = 500;
inline constexpr size_t kBulkRegularFiles = 1000;

struct FileTimeAndSize {
    int64_t modificationTime = 0; // whole seconds of the wall clock
    int64_t size = 0;
};

void pruneLogFiles(const std::string &directory, const std::string &prefix);

bool tooManyLogFilesToEnumerate(const std::string &directory, const std::string &prefix);
void deleteFilesWithoutEnumerating(const std::string &directory, const std::string &prefix);
// The names in the directory that begin with the prefix, in directory order.
std::vector<std::string> enumerateFiles(const std::string &directory, const std::string &prefix);
std::optional<FileTimeAndSize> getFileModificationTimeAndSize(const std::string &path);
bool deleteFile(const std::string &path);

} // namespace lumo::protobuf
