/*
 * Keeps suites of preferences in property list files that several processes may share. suite hands
 * out one live object per file path; reads go through readFresh, which reloads the file when its
 * stamp has changed. A write takes the file lock, then fMutex, reloads, and replaces the file
 * atomically. Changes found by a reload or made by a write are gathered under fMutex and announced
 * to observers once it is released. Keep that lock order, and never call observers with a lock
 * held.
 */
#include "platform/preferences.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist.h"

namespace platform {
namespace {

// The pointers are weak, so a suite lives only as long as a caller holds it. An expired slot stays
// in the map and is filled again by the next request for that path.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Preferences>> suites; // by file path, so each root has its own
};

Registry &registry() {
    static Registry *r = new Registry; // outlives statics that read preferences at exit
    return *r;
}

// The file's dictionary and what became of reading it. A sound property list that holds no
// dictionary reads as empty, as a corrupt file does, and is kept aside like one instead of being
// overwritten unseen.
Dictionary readSuiteFile(const std::string &path, Preferences::FileState &state) {
    plist::FileContents contents = plist::readFile(path);
    state = {contents.status, std::move(contents.error)};
    // The caller gets an empty dictionary whatever the reason for the missing value; only state
    // tells the cases apart, and commit depends on it.
    if (!contents.value) {
        return {};
    }
    if (Dictionary *dict = contents.value->dictionary()) {
        return std::move(*dict);
    }
    state = {plist::FileStatus::Corrupt, std::string("holds a ") + contents.value->className() + ", not a dictionary"};
    log::platformChannel().error("preferences: %s %s; reading it as empty", path, state.error);
    return {};
}

} // namespace

// Locks a hidden file beside the suite, such as ".a.plist.lock" for "a.plist". The suite file
// itself would not do: each write puts a new file in its place, and a lock on the old one would no
// longer keep others out.
SuiteFileLock::SuiteFileLock(const std::string &suitePath, bool wait) {
    std::filesystem::path p(suitePath);
    std::error_code ec;
    // An error here is left in ec and not examined; if the folder is really absent, the open below
    // fails.
    std::filesystem::create_directories(p.parent_path(), ec);
    const std::string lockPath = (p.parent_path() / ("." + p.filename().string() + ".lock")).string();
    fFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fFd < 0) {
        return;
    }
    int rc;
    // A signal can interrupt the wait, so EINTR tries again. Without wait, LOCK_NB makes a lock
    // held elsewhere fail at once, and the descriptor is closed below.
    while ((rc = ::flock(fFd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        ::close(fFd);
        fFd = -1;
    }
}

SuiteFileLock::~SuiteFileLock() {
    if (fFd >= 0) {
        ::close(fFd); // releases the lock
    }
}

// The name becomes one path component, so separators, NUL bytes and the dot names are rejected. At
// the limit of 200 bytes the lock file's name takes 1 + 200 + 6 + 5 = 212 bytes, below the usual
// limit of 255.
bool Preferences::isValidSuiteName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() <= 200;
}

std::shared_ptr<Preferences> Preferences::suite(const std::string &name) {
    if (!isValidSuiteName(name)) {
        log::platformChannel().error("preferences: \"%s\" cannot name a suite", name);
        return nullptr;
    }
    std::string path = resolvePath(std::string(kPreferencesFolder) + "/" + name + ".plist");
    Registry &r = registry();
    // Held over both lookup and creation, so two threads asking for the same suite get the same
    // object and with it the same mutex and observers.
    std::lock_guard<std::mutex> lock(r.mutex);
    std::weak_ptr<Preferences> &slot = r.suites[path];
    std::shared_ptr<Preferences> prefs = slot.lock();
    if (!prefs) {
        prefs = std::make_shared<Preferences>(name, path);
        slot = prefs;
    }
    return prefs;
}

Preferences::Preferences(std::string name, std::string path) : fName(std::move(name)), fPath(std::move(path)) {}

// Device and inode reveal a file swapped for another, size and times one edited in place. If stat
// fails, the default stamp is returned and the file counts as absent.
Preferences::FileStamp Preferences::stamp() const {
    FileStamp s;
    struct stat st {};
    if (::stat(fPath.c_str(), &st) != 0) {
        return s;
    }
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = static_cast<uint64_t>(st.st_size);
    s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

// Call with fMutex held. The first load returns no changes, as there are no earlier values to
// compare with.
std::vector<Preferences::Change> Preferences::reloadIfChanged() {
    // Taken before the file is read: if the file changes in between, the stored stamp is the older
    // one and the next call reads again.
    FileStamp now = stamp();
    if (fLoaded && now == fStamp) {
        return {};
    }
    Dictionary contents;
    if (now.exists) {
        contents = readSuiteFile(fPath, fFileState);
    } else {
        // A file that is gone reads as empty, so the keys held until now are reported as removed.
        fFileState = {};
    }
    fStamp = now;
    if (!fLoaded) {
        fLoaded = true;
        fValues = std::move(contents);
        return {};
    }
    return replaceContents(std::move(contents));
}

// The first loop finds removed and altered keys, the second finds added ones. Going from {a: 1, b:
// 2} to {b: 3, c: 4} reports a without a value, b as 3 and c as 4. The comparison needs the old
// fValues, so they are replaced last.
std::vector<Preferences::Change> Preferences::replaceContents(Dictionary contents) {
    std::vector<Change> changes;
    for (const auto &[key, value] : fValues) {
        auto it = contents.find(key);
        if (it == contents.end()) {
            changes.push_back({key, std::nullopt});
        } else if (!(it->second == value)) {
            changes.push_back({key, it->second});
        }
    }
    for (const auto &[key, value] : contents) {
        if (fValues.find(key) == fValues.end()) {
            changes.push_back({key, value});
        }
    }
    fValues = std::move(contents);
    return changes;
}

// Call without fMutex held, because an observer may read or write this same suite. Matching
// observers are copied under their own lock and called outside it, so a handler may add or remove
// observers; one removed after the copy can still be called for that change.
void Preferences::announce(const std::vector<Change> &changes) {
    for (const Change &change : changes) {
        std::vector<std::shared_ptr<Observer>> observers;
        {
            std::lock_guard<std::mutex> lock(fObserverMutex);
            for (const Subscription &s : fObservers) {
                if (s.key == change.key) {
                    observers.push_back(s.observer);
                }
            }
        }
        for (const auto &observer : observers) {
            (*observer)(change.key, change.value);
        }
    }
}

// The callback runs under fMutex after the reload, so it may use fValues and fFileState directly
// but must not call the public readers, which lock again. It has to return a copy, since the lock
// is gone when the caller sees the result. Observers run before this returns.
template <class Read> auto Preferences::readFresh(Read read) {
    std::vector<Change> changes;
    decltype(read()) result;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        changes = reloadIfChanged();
        result = read();
    }
    announce(changes);
    return result;
}

std::optional<Value> Preferences::value(const std::string &key) {
    return readFresh([&]() -> std::optional<Value> {
        auto it = fValues.find(key);
        if (it == fValues.end()) {
            return std::nullopt;
        }
        return it->second;
    });
}

std::optional<bool> Preferences::boolValue(const std::string &key) {
    auto v = value(key);
    return v ? v->boolValue() : std::nullopt;
}

std::optional<int64_t> Preferences::integerValue(const std::string &key) {
    auto v = value(key);
    return v ? v->int64Value() : std::nullopt;
}

std::optional<double> Preferences::doubleValue(const std::string &key) {
    auto v = value(key);
    return v ? v->doubleValue() : std::nullopt;
}

// A value of another type gives nothing, just as a missing key does; the data, array and
// dictionary readers below behave alike.
std::optional<std::string> Preferences::stringValue(const std::string &key) {
    auto v = value(key);
    return v && v->string() ? std::optional<std::string>(*v->string()) : std::nullopt;
}

std::optional<Data> Preferences::dataValue(const std::string &key) {
    auto v = value(key);
    return v && v->data() ? std::optional<Data>(*v->data()) : std::nullopt;
}

std::optional<Array> Preferences::arrayValue(const std::string &key) {
    auto v = value(key);
    return v && v->array() ? std::optional<Array>(*v->array()) : std::nullopt;
}

std::optional<Dictionary> Preferences::dictionaryValue(const std::string &key) {
    auto v = value(key);
    return v && v->dictionary() ? std::optional<Dictionary>(*v->dictionary()) : std::nullopt;
}

Dictionary Preferences::allValues() {
    return readFresh([this] { return fValues; });
}

// A missing file counts as openable; only an unreadable or corrupt one gives false.
bool Preferences::canBeOpened() {
    return readFresh([this] {
        return fFileState.status == plist::FileStatus::Missing || fFileState.status == plist::FileStatus::Ok;
    });
}

Preferences::FileState Preferences::fileState() {
    return readFresh([this] { return fFileState; });
}

bool Preferences::setValue(const std::string &key, Value value, WriteReport *report) {
    return write(key, std::move(value), report);
}

bool Preferences::removeValue(const std::string &key, WriteReport *report) { return write(key, std::nullopt, report); }

// An empty value means removal. Setting an equal value or removing an absent key succeeds without
// touching the file. Changes found by the reload are announced before the caller's own, and also
// when the commit fails.
bool Preferences::write(const std::string &key, std::optional<Value> value, WriteReport *report) {
    WriteReport local;
    WriteReport &outcome = report ? *report : local;
    std::vector<Change> changes;
    bool ok = true;
    {
        // The file lock first: a holder of it may read this suite meanwhile.
        SuiteFileLock fileLock(fPath);
        std::lock_guard<std::mutex> lock(fMutex);
        // Read under the lock, once: what it found decides the write.
        changes = reloadIfChanged();
        auto it = fValues.find(key);
        bool unchanged = value ? (it != fValues.end() && it->second == *value) : it == fValues.end();
        if (!unchanged) {
            ok = commit(key, value, outcome);
            if (ok) {
                changes.push_back({key, std::move(value)});
            } else {
                log::platformChannel().error("preferences: cannot write \"%s\" of %s: %s", key, fName, outcome.error);
            }
        }
    }
    announce(changes);
    return ok;
}

// Call with fMutex held and right after a reload, as fFileState decides what happens to the old
// file. The edit is made on a copy, so a failure leaves fValues as it was.
bool Preferences::commit(const std::string &key, const std::optional<Value> &value, WriteReport &outcome) {
    Dictionary next = fValues;
    if (value) {
        next.insert_or_assign(key, *value);
    } else {
        next.erase(key);
    }
    // Encoded before the old file is touched, so a value that cannot be encoded fails without a
    // corrupt file having been moved.
    const std::optional<std::string> bytes = plist::encode(Value(next), plist::Format::Xml, &outcome.error);
    if (!bytes) {
        return false;
    }
    switch (fFileState.status) {
    case plist::FileStatus::Unreadable:
        outcome.error = "cannot read " + fPath + ": " + fFileState.error + "; nothing written";
        return false;
    case plist::FileStatus::Corrupt:
        if (const auto aside = plist::keepCorruptAside(fPath, &outcome.error)) {
            outcome.keptAside = *aside;
        } else {
            return false;
        }
        break;
    case plist::FileStatus::Ok:
    case plist::FileStatus::Missing:
        break;
    }
    if (!replaceFileAtomically(fPath, *bytes, &outcome.error)) {
        // A corrupt file kept aside stays there: the suite now reads as missing, which is what
        // it read as before.
        fFileState = outcome.keptAside.empty() ? fFileState : FileState{};
        // Moving the corrupt file aside changed what is at the path; a fresh stamp keeps the next
        // read from taking that for an outside change.
        fStamp = stamp();
        return false;
    }
    fValues = std::move(next);
    fFileState = {plist::FileStatus::Ok, {}};
    // Stamps the file just written, so the next read does not load our own write again.
    fStamp = stamp();
    return true;
}

bool Preferences::synchronize() {
    std::vector<Change> changes;
    bool reloaded;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Copied first because reloadIfChanged overwrites both. The result is true for a first
        // load or a changed stamp, even when the values turn out equal.
        FileStamp before = fStamp;
        bool wasLoaded = fLoaded;
        changes = reloadIfChanged();
        reloaded = !wasLoaded || !(before == fStamp);
    }
    announce(changes);
    return reloaded;
}

uint64_t Preferences::addObserver(const std::string &key, Observer observer) {
    std::lock_guard<std::mutex> lock(fObserverMutex);
    uint64_t token = fNextToken++;
    // The observer is shared so that announce can go on calling it after it has been removed from
    // the list.
    fObservers.push_back({token, key, std::make_shared<Observer>(std::move(observer))});
    return token;
}

void Preferences::removeObserver(uint64_t token) {
    std::lock_guard<std::mutex> lock(fObserverMutex);
    fObservers.erase(std::remove_if(fObservers.begin(), fObservers.end(),
                                    [token](const Subscription &s) { return s.token == token; }),
                     fObservers.end());
}

} // namespace platform
