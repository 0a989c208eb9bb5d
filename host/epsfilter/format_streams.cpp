// What the image formats' readers and writers share, in the host and in the
// PNG and TIFF libraries alike: the system's words for a failed call and a
// buffered stdio stream.
#include "host/epsfilter/image_formats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace epsfilter {

namespace formats {

std::string systemError(const std::string& path) { return path + ": " + std::strerror(errno); }

Stream::~Stream() {
    if (file_ != nullptr) std::fclose(file_);
}

bool Stream::open(const std::string& path, const char* mode) {
    if (std::strcmp(mode, "wb") == 0) {
        // An empty file, as a freshly made output is, is not truncated: on
        // ext4 a truncation to nothing marks the file for a forced flush of
        // all its data at the close.
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        struct stat info;
        if (descriptor < 0) return false;
        if (fstat(descriptor, &info) != 0 || (S_ISREG(info.st_mode) && info.st_size > 0 && ftruncate(descriptor, 0) != 0) ||
            (file_ = fdopen(descriptor, "wb")) == nullptr) {
            const int error = errno;
            ::close(descriptor);
            errno = error;
            return false;
        }
    } else {
        file_ = std::fopen(path.c_str(), mode);
    }
    if (file_ == nullptr) return false;
    // glibc sizes a buffer it allocates itself by the block size alone.
    buffer_.reset(new (std::nothrow) char[kStreamBuffer]);
    if (buffer_) std::setvbuf(file_, buffer_.get(), _IOFBF, kStreamBuffer);
    return true;
}

bool Stream::close() {
    FILE* file = file_;
    file_ = nullptr;
    if (file == nullptr) return false;
    const bool failed = std::ferror(file) != 0;
    return std::fclose(file) == 0 && !failed;
}

}  // namespace formats

}  // namespace epsfilter
