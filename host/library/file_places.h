// Where the command-line host's files come from and go to: outputs written to
// a temporary file beside the target and renamed over it only when complete,
// inputs that are not regular files spooled once to a temporary file, and
// the identity checks that keep an output from overwriting an input.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

namespace epsfilter {

// An output under construction. path() names the temporary file the writers
// fill; commit() moves it over the target (or copies it to standard output
// for "-"); a destructor without a commit removes it, leaving the target as it
// was. Outputs that are not regular files (a device, a FIFO) are written in
// place, since renaming over them would replace the node itself.
class AtomicOutput {
public:
    AtomicOutput() = default;
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    bool begin(const std::string& target, std::string& why);
    const std::string& path() const { return path_; }
    bool commit(std::string& why);

private:
    void discard();
    void removeFolder();
    bool makePrivateFolder(const std::string& parent, const std::string& name, std::string& why);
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
    void add(const std::string& input);
    // True when writing `output` would overwrite one of the inputs: the same
    // device and inode, or the same path.
    bool wouldOverwrite(const std::string& output) const;

private:
    struct Identity {
        dev_t device;
        ino_t inode;
    };
    std::vector<Identity> identities_;
    std::vector<std::string> paths_;
};

// Removes every temporary file still registered; for a signal that ends the run.
void removeTemporaryFiles() noexcept;

}  // namespace epsfilter
