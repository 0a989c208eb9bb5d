// Temporary outputs renamed into place, spooled inputs and input identities.
#include "host/library/file_places.h"

#include "platform/kernel/kernel_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>
#include <mutex>

namespace epsfilter {

namespace {

// Temporary files a signal handler removes: fixed slots of plain characters,
// since the handler may touch nothing else.
constexpr int kSlots = 8;
char registered[kSlots][PATH_MAX];
// Threads of one process (the library's callers) register and forget under
// this lock; the signal handler reads the slots without it.
std::mutex registeredLock;

void registerTemporary(const std::string& path) {
    std::lock_guard<std::mutex> guard(registeredLock);
    for (auto& slot : registered)
        if (slot[0] == '\0' && path.size() < sizeof slot) {
            std::memcpy(slot, path.c_str(), path.size() + 1);
            return;
        }
}

void forgetTemporary(const std::string& path) {
    std::lock_guard<std::mutex> guard(registeredLock);
    for (auto& slot : registered)
        if (path == slot) slot[0] = '\0';
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new empty file from a mkstemp pattern; its name replaces the pattern.
bool makeTemporary(std::string& pattern, mode_t mode, std::string& why) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int descriptor = mkstemp(name.data());
    if (descriptor < 0) return why = "cannot create a temporary file " + pattern + ": " + std::strerror(errno), false;
    pattern = name.data();
    registerTemporary(pattern);
    fchmod(descriptor, mode);
    close(descriptor);
    return true;
}

std::string temporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

bool writeAll(int descriptor, const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t done = write(descriptor, bytes, count);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes += done;
        count -= static_cast<size_t>(done);
    }
    return true;
}

// Copies everything readable from one descriptor to another.
bool copyAll(int from, int to, std::string& why, const std::string& what) {
    std::vector<char> buffer(size_t{1} << 20);
    for (;;) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return why = "cannot read " + what + ": " + std::strerror(errno), false;
        if (got == 0) return true;
        if (!writeAll(to, buffer.data(), static_cast<size_t>(got)))
            return why = "cannot write " + what + ": " + std::strerror(errno), false;
    }
}

// A new empty file of the given name, registered for removal, with the given
// permissions, or (kCreationMode) those the process's umask gives a new file.
constexpr mode_t kCreationMode = ~mode_t{0};
bool createEmpty(const std::string& path, mode_t mode, std::string& why) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode == kCreationMode ? 0666 : 0600);
    if (descriptor < 0) return why = "cannot create " + path + ": " + std::strerror(errno), false;
    registerTemporary(path);
    if (mode != kCreationMode) fchmod(descriptor, mode);
    close(descriptor);
    return true;
}

// A new file beside `place`, ".NAME.XXXXXX" with six random letters, made
// exclusively (never an existing file, nor a link's target) and registered for
// removal, with the permissions createEmpty gives; its name goes to `path`.
bool createBeside(const std::string& place, mode_t mode, std::string& path, std::string& why) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string stem = folderOf(place) + "/." + baseOf(place) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getentropy(random, sizeof random) != 0)
            return why = "cannot create a temporary file beside " + place + ": " + std::strerror(errno), false;
        path = stem;
        for (unsigned char byte : random) path += kLetters[byte % (sizeof kLetters - 1)];
        if (createEmpty(path, mode, why)) return true;
        if (errno != EEXIST) break;
    }
    path.clear();
    return false;
}

// A new private folder in `parent`; errno tells why not.
bool makeFolder(const std::string& parent, std::string& folder) {
    const std::string text = parent + "/.epsfilter-XXXXXX";
    std::vector<char> pattern(text.begin(), text.end());
    pattern.push_back('\0');
    if (mkdtemp(pattern.data()) == nullptr) return false;
    folder = pattern.data();
    return true;
}

// The same, registered for removal.
bool makeRegisteredFolder(const std::string& parent, std::string& folder) {
    if (!makeFolder(parent, folder)) return false;
    registerTemporary(folder);
    return true;
}

// ---- shared temporary folders ----------------------------------------------------

// One private folder a process and an output folder, made inside that folder
// when the first output needs it, so that its files get the folder's group and
// default permissions as files made in the folder itself do; a forked child
// sees its parent's folders and makes its own.
struct SharedFolder {
    pid_t owner;
    std::string outputFolder;
    std::string path;
};
std::mutex sharedLock;
std::vector<SharedFolder> sharedFolders;
bool sharing = false;
// Destroyed before the two above: the folders go at exit, whether the
// program or a library that holds this code ends.
struct SharedFolderCleanup {
    ~SharedFolderCleanup() { removeSharedTemporaryFolders(); }
} sharedFolderCleanup;

// This process's private folder in `outputFolder`, when batches asked for one.
bool sharedFolderIn(const std::string& outputFolder, std::string& folder) {
    std::lock_guard<std::mutex> guard(sharedLock);
    if (!sharing) return false;
    const pid_t self = getpid();
    for (const SharedFolder& shared : sharedFolders)
        if (shared.owner == self && shared.outputFolder == outputFolder) return folder = shared.path, true;
    if (!makeRegisteredFolder(outputFolder, folder)) return false;
    sharedFolders.push_back(SharedFolder{self, outputFolder, folder});
    return true;
}

}  // namespace

void shareTemporaryFolders() {
    std::lock_guard<std::mutex> guard(sharedLock);
    sharing = true;
}

void removeSharedTemporaryFolders() noexcept {
    std::lock_guard<std::mutex> guard(sharedLock);
    const pid_t self = getpid();
    for (auto shared = sharedFolders.begin(); shared != sharedFolders.end();) {
        if (shared->owner != self) {
            ++shared;
            continue;
        }
        rmdir(shared->path.c_str());
        forgetTemporary(shared->path);
        shared = sharedFolders.erase(shared);
    }
}

bool makeWorkerFolder(const std::string& target, std::string& folder) { return makeFolder(folderOf(target), folder); }

void adoptSharedFolder(const std::string& target, const std::string& folder) {
    std::lock_guard<std::mutex> guard(sharedLock);
    sharedFolders.push_back(SharedFolder{getpid(), folderOf(target), folder});
    registerTemporary(folder);
}

void removeWorkerFolder(const std::string& folder) noexcept {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

void disownInheritedTemporaryFiles() noexcept {
    std::lock_guard<std::mutex> guard(registeredLock);
    for (auto& slot : registered) slot[0] = '\0';
}

void removeTemporaryFiles() noexcept {
    // Files first, then the private folders that held them.
    for (auto& slot : registered)
        if (slot[0] != '\0') unlink(slot);
    for (auto& slot : registered)
        if (slot[0] != '\0') rmdir(slot);
}

// ---- AtomicOutput --------------------------------------------------------------

AtomicOutput::~AtomicOutput() { discard(); }

void AtomicOutput::discard() {
    if (temporary_ && !path_.empty()) {
        unlink(path_.c_str());
        forgetTemporary(path_);
    }
    removeFolder();
    temporary_ = false;
}

void AtomicOutput::removeFolder() {
    if (folder_.empty()) return;
    rmdir(folder_.c_str());
    forgetTemporary(folder_);
    folder_.clear();
}

// The temporary file keeps the target's own name, inside a private folder:
// writers that put the file's name into the file (an EPS %%Title) see the
// name it will have.
bool AtomicOutput::makePrivateFolder(const std::string& parent, const std::string& name, std::string& why) {
    if (!makeRegisteredFolder(parent, folder_))
        return why = "cannot create a temporary folder in " + parent + ": " + std::strerror(errno), false;
    path_ = folder_ + "/" + name;
    return true;
}

// The file that the writers fill for `place` (a regular file or a new one):
// in this process's shared folder beside it when batches asked for one, so
// that the target's folder sees one rename a file and nothing else; else a
// new file beside the target, or, when the file must have the target's name,
// in a private folder of its own beside the target.
bool AtomicOutput::makeTemporaryFile(const std::string& place, mode_t mode, bool namedLikeTarget, std::string& why) {
    const std::string name = baseOf(place);
    std::string shared;
    if (sharedFolderIn(folderOf(place), shared)) {
        path_ = shared + "/" + name;
        if (createEmpty(path_, mode, why)) return temporary_ = true;
        // The same name in flight on another thread: a folder of its own.
        if (errno == EEXIST && makePrivateFolder(shared, name, why)) {
            temporary_ = createEmpty(path_, mode, why);
            return temporary_;
        }
        path_.clear();
    }
    if (!namedLikeTarget) return temporary_ = createBeside(place, mode, path_, why);
    if (!makePrivateFolder(folderOf(place), name, why)) return false;
    temporary_ = createEmpty(path_, mode, why);
    return temporary_;
}

bool AtomicOutput::writesInPlace(const std::string& target, bool streams) {
    struct stat info;
    if (target == "-")
        return streams && fstat(STDOUT_FILENO, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode));
    return stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

bool AtomicOutput::begin(const std::string& target, std::string& why, bool streams, bool namedLikeTarget) {
    target_ = target;
    if (target == "-" && writesInPlace(target, streams)) {
        // The same pipe or device again: nothing there to truncate or replace.
        path_ = "/dev/stdout";
        return true;
    }
    if (target == "-") {
        toStandardOutput_ = true;
        if (!makePrivateFolder(temporaryFolder(), "stdout", why)) return false;
        temporary_ = createEmpty(path_, 0600, why);
        return temporary_;
    }
    // A symbolic link keeps pointing where it did: the file it names is replaced.
    std::string place = target;
    std::error_code error;
    if (std::filesystem::is_symlink(target, error)) {
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(target, error);
        if (!error) place = resolved.string();
    }
    struct stat info;
    // A new file gets what the umask gives it, an existing one keeps its permissions.
    mode_t mode = kCreationMode;
    if (stat(place.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return why = target + " is a directory", false;
        if (!S_ISREG(info.st_mode)) {
            path_ = place;
            return true;
        }
        mode = info.st_mode & 07777;
    }
    target_ = place;
    return makeTemporaryFile(place, mode, namedLikeTarget, why);
}

bool AtomicOutput::commit(std::string& why) {
    if (!temporary_) return true;  // written in place
    if (toStandardOutput_) {
        const int descriptor = ::open(path_.c_str(), O_RDONLY);
        if (descriptor < 0) return why = std::string("cannot read back the output: ") + std::strerror(errno), false;
        const bool copied = copyAll(descriptor, STDOUT_FILENO, why, "standard output");
        close(descriptor);
        discard();
        return copied;
    }
    if (std::rename(path_.c_str(), target_.c_str()) != 0) {
        why = "cannot move the output into place as " + target_ + ": " + std::strerror(errno);
        discard();
        return false;
    }
    forgetTemporary(path_);
    removeFolder();
    temporary_ = false;
    return true;
}

// ---- InputFile -------------------------------------------------------------------

namespace {

// A streamed input, reached by its name through this thread's open hook while
// the InputFile lives; other names go to the hook it replaced.
struct StreamRoute {
    const std::string* name = nullptr;
    int32_t stream = 0;
    ZrOpenHook previous = nullptr;
};
thread_local StreamRoute streamRoute;

int32_t FLT_CALL openStreamOrFile(const char* fileName, int32_t flags, int32_t mode) noexcept {
    if (streamRoute.name != nullptr && fileName != nullptr && *streamRoute.name == fileName)
        return flags == ZR_OPEN_READ ? zrOpenStream(streamRoute.stream) : -1;
    return streamRoute.previous(fileName, flags, mode);
}

constexpr int32_t kStreamKeepLimit = 64 << 20;

}  // namespace

InputFile::~InputFile() {
    if (spooled_) {
        unlink(path_.c_str());
        forgetTemporary(path_);
    }
    if (routed_) {
        ZrOpenHook hook = streamRoute.previous;
        zrExchangeHooks(&hook, nullptr, nullptr, nullptr, nullptr);
        streamRoute = StreamRoute{};
    }
    if (stream_ > 0) zrReleaseStream(stream_);
    if (descriptor_ >= 0) close(descriptor_);
}

void InputFile::startLoading() const {
    if (stream_ > 0) zrStreamStopKeeping(stream_);
}

bool InputFile::openStreaming(const std::string& name, std::string& why) {
    struct stat info;
    if (name != "-") {
        if (stat(name.c_str(), &info) != 0) return why = std::string("cannot open the file for reading: ") + std::strerror(errno), false;
        if (S_ISDIR(info.st_mode)) return why = "is a directory", false;
        if (S_ISREG(info.st_mode)) {
            path_ = name;
            return true;
        }
    }
    // One streamed input a thread at a time; another is spooled.
    if (streamRoute.name != nullptr) return open(name, why);
    const int from = name == "-" ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY);
    if (from < 0) return why = std::string("cannot open the file for reading: ") + std::strerror(errno), false;
    if (from != STDIN_FILENO) descriptor_ = from;
    stream_ = zrMakeStream(from, kStreamKeepLimit);
    if (stream_ <= 0) return why = "out of memory", false;
    // The first bytes, kept by the stream, tell whether the filter can read it as it comes.
    unsigned char head[4] = {};
    int32_t got = 0;
    const int32_t peek = zrOpenStream(stream_);
    if (peek < 0) return why = "out of memory", false;
    for (int32_t delivered; got < 4 && (delivered = zrRead(peek, head + got, 4 - got)) > 0;) got += delivered;
    zrClose(peek);
    if (got == 4 && std::memcmp(head, "%!PS", 4) == 0) {
        char id[48];
        std::snprintf(id, sizeof id, "\x01epsfilter-stream-%d", static_cast<int>(stream_));
        path_ = id;
        ZrOpenHook hook = &openStreamOrFile;
        zrExchangeHooks(&hook, nullptr, nullptr, nullptr, nullptr);
        streamRoute.previous = hook;
        streamRoute.name = &path_;
        streamRoute.stream = stream_;
        routed_ = true;
        return true;
    }
    return spool(from, name, why);
}

// The stream's kept first bytes and the rest of the descriptor, into a temporary file.
bool InputFile::spool(int, const std::string& name, std::string& why) {
    zrStreamStopKeeping(stream_);
    const int32_t handle = zrOpenStream(stream_);
    if (handle < 0) return why = "out of memory", false;
    path_ = temporaryFolder() + "/epsfilter-input.XXXXXX";
    if (!makeTemporary(path_, 0600, why)) {
        zrClose(handle);
        return false;
    }
    spooled_ = true;
    const int to = ::open(path_.c_str(), O_WRONLY | O_TRUNC);
    bool copied = to >= 0;
    std::vector<char> buffer(size_t{1} << 20);
    for (int32_t got; copied && (got = zrRead(handle, buffer.data(), static_cast<int32_t>(buffer.size()))) != 0;) {
        if (got < 0) {
            why = "cannot read " + (name == "-" ? std::string("standard input") : name);
            copied = false;
        } else if (!writeAll(to, buffer.data(), static_cast<size_t>(got))) {
            why = std::string("cannot spool the input: ") + std::strerror(errno);
            copied = false;
        }
    }
    zrClose(handle);
    if (to >= 0 && close(to) != 0 && copied) {
        why = std::string("cannot spool the input: ") + std::strerror(errno);
        copied = false;
    }
    if (to < 0) why = std::string("cannot spool the input: ") + std::strerror(errno);
    return copied;
}

bool InputFile::open(const std::string& name, std::string& why) {
    struct stat info;
    if (name != "-") {
        if (stat(name.c_str(), &info) != 0) return why = std::string("cannot open the file for reading: ") + std::strerror(errno), false;
        if (S_ISDIR(info.st_mode)) return why = "is a directory", false;
        if (S_ISREG(info.st_mode)) {
            path_ = name;
            return true;
        }
    }
    // Read once, from the start, into a file that can be read again and sought.
    const int from = name == "-" ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY);
    if (from < 0) return why = std::string("cannot open the file for reading: ") + std::strerror(errno), false;
    path_ = temporaryFolder() + "/epsfilter-input.XXXXXX";
    if (!makeTemporary(path_, 0600, why)) {
        if (from != STDIN_FILENO) close(from);
        return false;
    }
    spooled_ = true;
    const int to = ::open(path_.c_str(), O_WRONLY | O_TRUNC);
    bool copied = to >= 0 && copyAll(from, to, why, name == "-" ? "standard input" : name);
    if (to >= 0 && close(to) != 0 && copied) {
        why = std::string("cannot spool the input: ") + std::strerror(errno);
        copied = false;
    }
    if (from != STDIN_FILENO) close(from);
    return copied;
}

// ---- InputIdentities ---------------------------------------------------------------

namespace {
std::string normalised(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::weakly_canonical(path, error);
    return error ? path : absolute.lexically_normal().string();
}
}  // namespace

InputIdentities::Entry InputIdentities::entryOf(const std::string& input) {
    Entry entry;
    if (input == "-") return entry;
    entry.counted = true;
    struct stat info;
    if (stat(input.c_str(), &info) == 0) {
        entry.exists = true;
        entry.device = info.st_dev;
        entry.inode = info.st_ino;
    }
    entry.path = normalised(input);
    return entry;
}

void InputIdentities::add(const Entry& entry) {
    if (!entry.counted) return;
    if (entry.exists) identities_.emplace(entry.device, entry.inode);
    paths_.insert(entry.path);
}

bool InputIdentities::wouldOverwrite(const std::string& output) const {
    if (output == "-") return false;
    struct stat info;
    if (stat(output.c_str(), &info) == 0 && identities_.count({info.st_dev, info.st_ino}) != 0) return true;
    return paths_.count(normalised(output)) != 0;
}

}  // namespace epsfilter
