// Preference suites ("com.quenta.ostrand"): one property-list file per suite at
// <root>/var/lib/ostrand/preferences/<suite>.plist. Reads notice when another process replaced the
// file and reload it; observers hear of every change of their key, whether made here or picked up
// from the file. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist.h"
#include "platform/value.h"

namespace platform {

inline constexpr const char *kPreferencesFolder = "/var/lib/ostrand/preferences";

// The cross-process lock of one suite's file: an exclusive lock on "<folder>/.<file>.lock" that
// every write of the suite holds for its read-modify-write cycle, so that a holder sees the file
// unchanged by any writer. Take it before any call on the suite's Preferences, as writes do.
class SuiteFileLock {
public:
    // Creates the folder when missing. Waits for the lock, or with wait false takes it only when
    // it is free.
    explicit SuiteFileLock(const std::string &suitePath, bool wait = true);
    ~SuiteFileLock();
    SuiteFileLock(const SuiteFileLock &) = delete;
    SuiteFileLock &operator=(const SuiteFileLock &) = delete;

    bool held() const { return fFd >= 0; }

private:
    int fFd = -1;
};

class Preferences {
public:
    // Called with the key and its new value (absent once removed), on the thread that made or
    // noticed the change, with no lock of the suite held.
    using Observer = std::function<void(const std::string &key, const std::optional<Value> &value)>;

    // The process's one instance for the suite under the current state root; null when the name
    // cannot name a suite (empty, a path, or "." / "..").
    static std::shared_ptr<Preferences> suite(const std::string &name);
    static bool isValidSuiteName(const std::string &name);

    const std::string &name() const { return fName; }
    const std::string &path() const { return fPath; }

    std::optional<Value> value(const std::string &key);
    // Typed reads: absent when the key is absent or holds another kind. Numbers (booleans,
    // integers, reals) read as any of the three number types.
    std::optional<bool> boolValue(const std::string &key);
    std::optional<int64_t> integerValue(const std::string &key);
    std::optional<double> doubleValue(const std::string &key);
    std::optional<std::string> stringValue(const std::string &key);
    std::optional<Data> dataValue(const std::string &key);
    std::optional<Array> arrayValue(const std::string &key);
    std::optional<Dictionary> dictionaryValue(const std::string &key);
    Dictionary allValues();
    // False while the suite's file is present but does not read as a dictionary (unreadable,
    // not a property list, another kind): its keys then read as absent, as for a missing file,
    // but a caller may want to tell the two apart. A missing file can be opened.
    bool canBeOpened();

    // The suite file as last read, read again first when it changed. A Corrupt file (one that
    // holds no property list, or no dictionary) reads as empty and is kept aside by the next
    // write; an Unreadable one (permission, not a regular file) reads as empty, and writes are
    // refused so that nothing replaces what may well be sound.
    struct FileState {
        plist::FileStatus status = plist::FileStatus::Missing;
        std::string error; // why, with Corrupt and Unreadable
    };
    FileState fileState();

    struct WriteReport {
        std::string error;     // why nothing was written
        std::string keptAside; // where a corrupt file went before the write, if one did
    };
    // Writes through to the file; false (nothing changed) when the value has no property-list form
    // or the file cannot be read or written.
    bool setValue(const std::string &key, Value value, WriteReport *report = nullptr);
    bool removeValue(const std::string &key, WriteReport *report = nullptr);

    // Re-reads the file when it changed since the last read; true when it did.
    bool synchronize();

    uint64_t addObserver(const std::string &key, Observer observer);
    void removeObserver(uint64_t token);

    Preferences(std::string name, std::string path); // use suite()

private:
    struct FileStamp {
        bool exists = false;
        uint64_t device = 0, inode = 0, size = 0;
        int64_t mtimeNs = 0, ctimeNs = 0;
        bool operator==(const FileStamp &) const = default;
    };
    struct Change {
        std::string key;
        std::optional<Value> value;
    };

    FileStamp stamp() const;
    // Both need fMutex held; they return the changes to announce once it is released.
    std::vector<Change> reloadIfChanged();
    std::vector<Change> replaceContents(Dictionary contents);
    bool write(const std::string &key, std::optional<Value> value, WriteReport *report);
    // With fMutex and the suite's file lock held, after a read.
    bool commit(const std::string &key, const std::optional<Value> &value, WriteReport &outcome);
    void announce(const std::vector<Change> &changes);
    // Runs the read under fMutex once the file's changes are picked up; announces them after.
    template <class Read> auto readFresh(Read read);

    const std::string fName;
    const std::string fPath;
    std::mutex fMutex;
    Dictionary fValues;
    FileStamp fStamp;
    FileState fFileState;
    bool fLoaded = false;

    struct Subscription {
        uint64_t token;
        std::string key;
        std::shared_ptr<Observer> observer;
    };
    std::mutex fObserverMutex;
    std::vector<Subscription> fObservers;
    uint64_t fNextToken = 1;
};

} // namespace platform
