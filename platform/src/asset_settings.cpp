/*
 * Loads one settings folder into a dictionary that maps file names to raw file bytes.
 * copyAssetSettings checks the domain, opens the folder and walks it, and readSetting opens each
 * entry relative to that open folder, so a rename of the path midway does not change what is read.
 * An entry that cannot be read is logged and left out, while a refused domain or a folder that
 * cannot be opened gives no dictionary at all.
 */
#include "platform/asset_settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/log.h"
#include "platform/paths.h"

namespace platform {
namespace {

// The entry's bytes, or nothing (logged) for a link, another kind or a file too large.
std::optional<Data> readSetting(int folder, const std::string &name, const std::string &where) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps the open from hanging on
    // a FIFO without a writer before fstat can turn it down.
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log::platformChannel().error("asset settings: %s/%s left out: %s", where, name,
                                     errno == ELOOP ? "a symbolic link" : std::strerror(errno));
        return std::nullopt;
    }
    // Closes the descriptor on every return below.
    std::unique_ptr<int, void (*)(int *)> guard(new int(fd), [](int *f) {
        ::close(*f);
        delete f;
    });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log::platformChannel().error("asset settings: %s/%s left out: not a regular file", where, name);
        return std::nullopt;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxAssetSettingBytes) {
        log::platformChannel().error("asset settings: %s/%s left out: %lld bytes, more than %llu", where, name,
                                     static_cast<long long>(st.st_size),
                                     static_cast<unsigned long long>(kMaxAssetSettingBytes));
        return std::nullopt;
    }
    Data bytes;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            log::platformChannel().error("asset settings: %s/%s left out: %s", where, name, std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        // The size from fstat may be out of date by now, so the limit is checked again before each
        // chunk is added.
        if (bytes.size() + static_cast<size_t>(n) > kMaxAssetSettingBytes) {
            log::platformChannel().error("asset settings: %s/%s left out: grew past %llu bytes", where, name,
                                         static_cast<unsigned long long>(kMaxAssetSettingBytes));
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

} // namespace

std::optional<Dictionary> copyAssetSettings(const std::string &domain) {
    // The domain has to be a single path component: a slash or ".." could lead to another folder,
    // and an empty name or "." would mean the parent folder itself.
    if (domain.empty() || domain.find('/') != std::string::npos || domain == "." || domain == "..") {
        return std::nullopt;
    }
    const std::string where = resolvePath(std::string(kAssetSettingsFolder) + "/" + domain);
    const int folder = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return std::nullopt;
    }
    // On success the stream owns the descriptor and closedir closes it, so the explicit close
    // belongs to the failure path alone.
    DIR *dir = ::fdopendir(folder);
    if (dir == nullptr) {
        ::close(folder);
        return std::nullopt;
    }
    Dictionary settings;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (auto bytes = readSetting(::dirfd(dir), name, where)) {
            settings.emplace(name, Value(std::move(*bytes)));
        }
    }
    ::closedir(dir);
    return settings;
}

} // namespace platform
