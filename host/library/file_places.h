// Where the command-line host's files come from and go to: outputs written to
// a temporary file beside the target and renamed over it only when complete,
// inputs that are not regular files spooled once to a temporary file, and
// the identity checks that keep an output from overwriting an input.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace epsfilter {

// An output under construction. path() names the temporary file the writers
// fill, beside the target: a new file of a name of its own in the target's
// folder, or, for writers that put the file's name into the file
// (`namedLikeTarget`, an EPS %%Title), a file of the target's name in a
// private folder there. commit() moves it over the target (or copies it to
// standard output for "-"); a destructor without a commit removes it, leaving
// the target as it was. Outputs that are not regular files (a device, a FIFO) are written in
// place, since renaming over them would replace the node itself; so is "-"
// when standard output is a pipe or a device and the writer streams
// (`streams`), so that the rows flow to the reader as they come and nothing
// of the picture is spooled.
class AtomicOutput {
public:
    AtomicOutput() = default;
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    bool begin(const std::string& target, std::string& why, bool streams = false, bool namedLikeTarget = true);
    const std::string& path() const { return path_; }
    bool commit(std::string& why);
    // Whether what was written so far can still be replaced by writing
    // path() again from its start: a temporary file can, a device cannot.
    bool restartable() const { return temporary_; }
    // Whether begin(target, ..., streams) will write straight to the target,
    // which then cannot be written again from its start: a pipe or a device.
    static bool writesInPlace(const std::string& target, bool streams);

private:
    void discard();
    void removeFolder();
    bool makePrivateFolder(const std::string& parent, const std::string& name, std::string& why);
    bool makeTemporaryFile(const std::string& place, mode_t mode, bool namedLikeTarget, std::string& why);
    std::string target_;
    std::string folder_;
    std::string path_;
    bool temporary_ = false;
    bool toStandardOutput_ = false;
};

// An input ready for the readers and the filter: a regular file as it is,
// anything else that can be read (standard input as "-", a FIFO, a process
// substitution, a terminal) copied once into a temporary file that the
// destructor removes.
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // False with `why` set for a directory, a missing file or a failed copy.
    bool open(const std::string& name, std::string& why);
    // The same, except that a PostScript program ("%!PS") that is not a
    // regular file is not copied: the kernel reads it as it comes, keeping
    // the bytes that identification reads so that the load reads them again
    // (at most 64 MiB of them). path() then names it for the kernel's opens
    // on this thread only, and is not a file of the system. Other contents
    // are spooled as open() spools them.
    bool openStreaming(const std::string& name, std::string& why);
    // Once identified: the load that follows reads the kept bytes, then the
    // rest as it comes, and nothing more is kept. A streamed input is read once.
    void startLoading() const;
    bool streamed() const { return routed_; }
    const std::string& path() const { return path_; }

private:
    bool spool(int from, const std::string& name, std::string& why);
    std::string path_;
    bool spooled_ = false;
    int32_t stream_ = 0;
    int descriptor_ = -1;  // a streamed input's, when this opened it
    bool routed_ = false;
};

// The identities of a command's inputs: device and inode of each existing
// file, and the normalised path of each.
class InputIdentities {
public:
    // What add() keeps of an input, found apart from it (on any thread).
    struct Entry {
        bool counted = false;  // not standard input
        bool exists = false;
        dev_t device{};
        ino_t inode{};
        std::string path;
    };
    static Entry entryOf(const std::string& input);
    void add(const std::string& input) { add(entryOf(input)); }
    void add(const Entry& entry);
    // True when writing `output` would overwrite one of the inputs: the same
    // device and inode, or the same path.
    bool wouldOverwrite(const std::string& output) const;

private:
    std::set<std::pair<dev_t, ino_t>> identities_;
    std::set<std::string> paths_;
};

// Removes every temporary file still registered; for a signal that ends the run.
void removeTemporaryFiles() noexcept;

// From this call on, temporary outputs are made in one private folder of the
// process in each output folder, made at the first output and removed at
// exit, instead of a private folder for each file: each output then costs its
// folder a single rename, however many processes write into it at once (a
// batch). Without it an output gets a private folder of its own beside its
// target, and nothing is left in the folder between outputs.
void shareTemporaryFolders();
// Removes this process's shared folders now, for a process that ends by _exit.
void removeSharedTemporaryFolders() noexcept;

// A batch that forks workers makes each worker's shared folder itself, before
// the fork, so that it knows the folder whatever becomes of the worker: a new
// private folder in the folder of `target`, not registered for removal here
// (false, with errno set, when it cannot be made). The worker adopts it; once
// the worker has ended, however it ended, removeWorkerFolder removes it with
// whatever the worker left in it.
bool makeWorkerFolder(const std::string& target, std::string& folder);
// In the worker: temporary outputs beside `target` go into `folder`, which is
// registered for removal as the worker's own.
void adoptSharedFolder(const std::string& target, const std::string& folder);
// Removes a worker's folder and everything in it, once the worker has ended.
void removeWorkerFolder(const std::string& folder) noexcept;
// In a forked child: the temporary files registered so far are the parent's,
// and a signal that ends the child must not remove them.
void disownInheritedTemporaryFiles() noexcept;

}  // namespace epsfilter
