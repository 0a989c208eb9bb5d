// The imaging kernel stand-in: memory, real files behind small integer handles,
// per-thread file hooks, palettes and bitmap set-up, plus the counters and
// injected faults that tests use to prove that nothing leaks. It keeps no more
// than the documented contract: fresh blocks hold a pattern, not zeros, freed
// blocks are overwritten, and a record allocation of any other shape than the
// section record's is refused and recorded as a misuse.
#include "frame/kernel.h"
#include "platform/kernel/kernel_host.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// ---- faults and counters -------------------------------------------------

// A countdown armed by a test: the call that brings it from 1 to 0 fails.
class Fault {
public:
    void arm(int32_t n) { countdown_.store(n > 0 ? n : 0); }
    bool strikes() {
        int32_t left = countdown_.load();
        while (left > 0) {
            if (countdown_.compare_exchange_weak(left, left - 1)) return left == 1;
        }
        return false;
    }

private:
    std::atomic<int32_t> countdown_{0};
};

Fault allocationFault, readFault, openFault, writeFault;
std::atomic<int32_t> shortWriteCount{0};

std::atomic<int32_t> liveAllocations{0}, openHandles{0}, livePalettes{0};
std::atomic<int32_t> allocationCalls{0}, readCalls{0}, writeCalls{0}, seekCalls{0}, openCalls{0},
    closeCalls{0};
std::atomic<int64_t> allocatedBytes{0}, peakAllocatedBytes{0};

// ---- misuse ----------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define ZR_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZR_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef ZR_UNDER_ADDRESS_SANITIZER
#define ZR_UNDER_ADDRESS_SANITIZER 0
#endif

// Calls outside the documented contract: counted, the first one described, and
// said on standard error or fatal as ZRBASE32_MISUSE asks (see kernel_host.h).
// Under AddressSanitizer (the fuzz targets) a misuse is fatal unless asked
// otherwise, as the sanitizer's own findings are.
std::mutex misuseLock;
int32_t misuseCount = 0;         // under misuseLock, since the last take
char firstMisuse[160] = {};      // under misuseLock
std::atomic<bool> keepMisuses{false};

void recordMisuse(const char* description) {
    {
        std::lock_guard<std::mutex> guard(misuseLock);
        if (misuseCount++ == 0) std::snprintf(firstMisuse, sizeof firstMisuse, "%s", description);
    }
    if (keepMisuses.load()) return;
    const char* asked = std::getenv("ZRBASE32_MISUSE");
    const char* action = asked != nullptr && *asked != 0 ? asked : ZR_UNDER_ADDRESS_SANITIZER ? "abort" : "print";
    if (std::strcmp(action, "quiet") == 0) return;
    std::fprintf(stderr, "ZRBASE32: misuse: %s\n", description);
    std::fflush(stderr);
    if (std::strcmp(action, "abort") == 0) std::abort();
}

// ---- memory ----------------------------------------------------------------

// Each block carries its size (for the byte counters) and what it can hold in
// front.
constexpr size_t kBlockHeader = 16;

// What fresh and freed blocks hold, as debug heaps fill them: a module that
// reads memory it never wrote, or a block it gave back, sees these instead of
// the zeros that fresh pages of the system happen to hold.
constexpr unsigned char kFreshByte = 0xCD;
constexpr unsigned char kFreedByte = 0xDD;

// Freed blocks of a large size are kept for the next request of about their
// size instead of going back to the system at once. The C library gives large
// blocks back to the system as they are freed, and since every byte of a block
// is written with the pattern, each block from fresh pages would cost a page
// fault a page: an evaluation that takes a megabyte and uses a little of it
// would pay for all of it, every time. Under AddressSanitizer every block goes
// back, so that a use after the free is caught.
#define ZR_KEEP_FREED_BLOCKS (!ZR_UNDER_ADDRESS_SANITIZER)

// What is kept stays small beside the memory a process is allowed: blocks of
// a few MiB (an evaluation's chunks), never a picture's band, which would
// stay resident while the host goes on to a save. From 32 KiB up, so that the
// second evaluation of a file (identification, then the load) gets the first
// one's record of the evaluator (46 KiB) back too.
constexpr int64_t kSmallestKeptBlock = 32 * 1024;
constexpr int64_t kLargestKeptBlock = 4 * 1024 * 1024;
constexpr int kKeptBlocks = 16;
constexpr int64_t kMostKeptBytes = 8 * 1024 * 1024;

struct KeptBlock {
    unsigned char* raw;
    int64_t capacity;
};
std::mutex keptLock;
KeptBlock keptBlocks[kKeptBlocks];  // under keptLock, the oldest first
int keptCount = 0;                  // under keptLock
int64_t keptBytes = 0;              // under keptLock

// A kept block that holds size bytes without wasting more than half of it.
unsigned char* takeKeptBlock(int64_t size, int64_t* capacity) {
    if (!ZR_KEEP_FREED_BLOCKS || size < kSmallestKeptBlock || size > kLargestKeptBlock) return nullptr;
    std::lock_guard<std::mutex> guard(keptLock);
    int best = -1;
    for (int at = 0; at < keptCount; ++at) {
        const int64_t held = keptBlocks[at].capacity;
        if (held >= size && held <= size + size / 2 && (best < 0 || held < keptBlocks[best].capacity)) best = at;
    }
    if (best < 0) return nullptr;
    unsigned char* raw = keptBlocks[best].raw;
    *capacity = keptBlocks[best].capacity;
    keptBytes -= *capacity;
    for (int at = best; at + 1 < keptCount; ++at) keptBlocks[at] = keptBlocks[at + 1];
    --keptCount;
    return raw;
}

// Keeps a freed block, or gives it back to the system.
void releaseBlock(unsigned char* raw, int64_t capacity) {
    if (ZR_KEEP_FREED_BLOCKS && capacity >= kSmallestKeptBlock && capacity <= kLargestKeptBlock) {
        unsigned char* evicted[kKeptBlocks];
        int evictedCount = 0;
        {
            std::lock_guard<std::mutex> guard(keptLock);
            while (keptCount > 0 && (keptCount == kKeptBlocks || keptBytes + capacity > kMostKeptBytes)) {
                evicted[evictedCount++] = keptBlocks[0].raw;
                keptBytes -= keptBlocks[0].capacity;
                for (int at = 0; at + 1 < keptCount; ++at) keptBlocks[at] = keptBlocks[at + 1];
                --keptCount;
            }
            keptBlocks[keptCount++] = KeptBlock{raw, capacity};
            keptBytes += capacity;
        }
        for (int at = 0; at < evictedCount; ++at) std::free(evicted[at]);
        return;
    }
    std::free(raw);
}

void* allocateBlock(int64_t size) {
    ++allocationCalls;
    if (allocationFault.strikes() || size < 0 || size > INT32_MAX) return nullptr;
    int64_t capacity = size;
    unsigned char* raw = takeKeptBlock(size, &capacity);
    if (raw == nullptr) raw = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size) + kBlockHeader));
    if (raw == nullptr) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    std::memcpy(raw + 8, &capacity, sizeof capacity);
    std::memset(raw + kBlockHeader, kFreshByte, static_cast<size_t>(size));
    ++liveAllocations;
    int64_t now = allocatedBytes += size;
    int64_t peak = peakAllocatedBytes.load();
    while (now > peak && !peakAllocatedBytes.compare_exchange_weak(peak, now)) {
    }
    return raw + kBlockHeader;
}

// ---- files -----------------------------------------------------------------

constexpr size_t kFileBufferSize = 64 * 1024;
constexpr size_t kFirstReadAhead = 4096;
constexpr size_t kDirectReadSize = kFileBufferSize / 2;

// The read-ahead buffers of closed files, kept for the next files that read:
// a module opens the same file again for the load right after identifying it,
// and the C library hands a freed buffer's pages back to the system when it
// lies at the top of the heap, so that a new one would cost its page faults
// again. What a kept buffer held is never read: the new file's reads fill it.
class SpareReadBuffers {
public:
    std::unique_ptr<unsigned char[]> take() {
        std::lock_guard<std::mutex> guard(lock_);
        if (count_ > 0) return std::move(buffers_[--count_]);
        return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kFileBufferSize]);
    }
    void give(std::unique_ptr<unsigned char[]> buffer) {
        if (!buffer) return;
        std::lock_guard<std::mutex> guard(lock_);
        if (count_ < kKept) buffers_[count_++] = std::move(buffer);
    }

private:
    static constexpr int kKept = 4;
    std::mutex lock_;
    std::unique_ptr<unsigned char[]> buffers_[kKept];  // under lock_
    int count_ = 0;                                    // under lock_
};
SpareReadBuffers spareReadBuffers;

// One open file. Reads and writes are buffered; the position the caller sees is
// the buffered one. A buffered write that later fails to reach the file is
// remembered and reported by close. Its slot's lock guards it.
// A descriptor that reads once (a pipe, a terminal): every handle opened on it
// reads from its start, the bytes read so far coming from what the stream
// keeps, until the host says they are no longer needed; from then on only
// reading forward from where the descriptor is works.
struct Stream {
    std::mutex lock;
    int descriptor = -1;
    std::vector<unsigned char> kept;  // the first bytes read, kept.size() of them
    int64_t consumed = 0;             // bytes read from the descriptor
    int64_t keepLimit = 0;
    bool keeping = true;

    int64_t readAt(int64_t position, unsigned char* target, size_t count) {
        std::lock_guard<std::mutex> guard(lock);
        if (position < static_cast<int64_t>(kept.size())) {
            const size_t take = std::min(count, kept.size() - static_cast<size_t>(position));
            std::memcpy(target, kept.data() + position, take);
            return static_cast<int64_t>(take);
        }
        if (position < consumed) return -1;  // read once and no longer kept
        // A position past what has come is reached by reading up to it.
        while (consumed < position) {
            unsigned char skip[4096];
            const int64_t got = readDescriptor(skip, static_cast<size_t>(std::min<int64_t>(sizeof skip, position - consumed)));
            if (got <= 0) return got;
        }
        const int64_t got = readDescriptor(target, count);
        return got;
    }

    int64_t readDescriptor(unsigned char* target, size_t count) {
        for (;;) {
#if defined(_WIN32)
            const int64_t got = ::_read(descriptor, target, static_cast<unsigned>(std::min<size_t>(count, INT32_MAX)));
#else
            const int64_t got = ::read(descriptor, target, count);
            if (got < 0 && errno == EINTR) continue;
#endif
            if (got <= 0) return got;
            if (keeping && consumed == static_cast<int64_t>(kept.size())) {
                // Up to the limit; past it nothing more is kept.
                const int64_t room = keepLimit - static_cast<int64_t>(kept.size());
                kept.insert(kept.end(), target, target + std::min(got, room));
                if (got > room) keeping = false;
            }
            consumed += got;
            return got;
        }
    }
};

struct OpenFile {
    int descriptor = -1;              // -1 for a memory file or a stream
    std::shared_ptr<Stream> stream;   // a stream's handle reads through it
    std::vector<unsigned char> bytes;  // a memory file's contents, when it keeps a copy
    const unsigned char* view = nullptr;  // else the caller's bytes, viewSize of them
    size_t viewSize = 0;
    const unsigned char* memoryData() const { return view != nullptr ? view : bytes.data(); }
    size_t memorySize() const { return view != nullptr ? viewSize : bytes.size(); }
    int64_t osPosition = 0;            // the descriptor's position (memory: the position)
    // Made at the first buffered read and not cleared: a read writes what it
    // delivers, so a small file's handle touches only the pages its bytes fill.
    std::unique_ptr<unsigned char[]> readBuffer;
    size_t readStart = 0, readEnd = 0;  // unread bytes: readBuffer[readStart, readEnd)
    bool readAheadBefore = false;       // the buffer has been filled once
    // Bytes written but not yet given to the descriptor: writeBuffer[0, writeUsed).
    // A fixed block, made at the first write, so that a small write is one copy.
    std::unique_ptr<unsigned char[]> writeBuffer;
    size_t writeUsed = 0;
    bool writeFailed = false;

    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { spareReadBuffers.give(std::move(readBuffer)); }

    int64_t position() const {
        return osPosition - static_cast<int64_t>(readEnd - readStart) + static_cast<int64_t>(writeUsed);
    }

    // Gives `count` bytes to the descriptor; false, and remembered, when they
    // do not all get there.
    bool writeOut(const unsigned char* source, size_t count) {
        size_t done = 0;
        while (done < count) {
#if defined(_WIN32)
            int n = ::_write(descriptor, source + done, static_cast<unsigned>(std::min<size_t>(count - done, INT32_MAX)));
#else
            ssize_t n = ::write(descriptor, source + done, count - done);
#endif
            if (n <= 0) {
                writeFailed = true;
                break;
            }
            done += static_cast<size_t>(n);
        }
        osPosition += static_cast<int64_t>(done);
        return !writeFailed;
    }

    bool flushWrites() {
        const size_t count = writeUsed;
        writeUsed = 0;
        return writeOut(writeBuffer.get(), count);
    }

    // Gives unread buffered bytes back to the file, so that the descriptor's
    // position is the caller's.
    void dropReadAhead() {
        if (readEnd == readStart) {
            readStart = readEnd = 0;
            return;
        }
        int64_t target = position();
        readStart = readEnd = 0;
        moveTo(target);
    }

    bool moveTo(int64_t target) {
        if (stream) {
            osPosition = target;
            return true;
        }
        if (descriptor < 0) {
            osPosition = target;
            return true;
        }
#if defined(_WIN32)
        int64_t result = ::_lseeki64(descriptor, target, SEEK_SET);
#else
        int64_t result = ::lseek(descriptor, target, SEEK_SET);
#endif
        if (result < 0) return false;
        osPosition = result;
        return true;
    }

    int64_t size() {
        if (stream) return -1;  // not known before the end
        if (descriptor < 0) return static_cast<int64_t>(memorySize());
#if defined(_WIN32)
        struct _stati64 status;
        if (::_fstati64(descriptor, &status) != 0) return -1;
#else
        struct stat status;
        if (::fstat(descriptor, &status) != 0) return -1;
#endif
        return static_cast<int64_t>(status.st_size);
    }

    int32_t read(unsigned char* target, int32_t count) {
        if (writeUsed > 0 && !flushWrites()) return -1;
        int32_t delivered = 0;
        while (delivered < count) {
            if (readStart == readEnd && static_cast<size_t>(count - delivered) >= kDirectReadSize) {
                // Half a buffer's worth or more goes straight to the caller,
                // not through the read-ahead buffer and a second copy: a
                // reader that takes large pieces (a module's window) reads
                // each in one call either way.
                readStart = readEnd = 0;
                int64_t got = fill(target + delivered, static_cast<size_t>(count - delivered));
                if (got < 0 && delivered == 0) return -1;
                if (got <= 0) break;
                delivered += static_cast<int32_t>(got);
                continue;
            }
            if (readStart == readEnd) {
                if (!readBuffer) readBuffer = spareReadBuffers.take();
                if (!readBuffer) return delivered > 0 ? delivered : -1;
                // The first read ahead is a page: most files are first asked
                // for a header, and a reader of large pieces goes past the
                // buffer afterwards; a file read in small pieces gets the
                // whole buffer from the second fill on.
                int64_t got = fill(readBuffer.get(), readAheadBefore ? kFileBufferSize : kFirstReadAhead);
                readAheadBefore = true;
                // A failure before any byte is a failure, not the end.
                if (got < 0 && delivered == 0) return -1;
                if (got <= 0) break;
                readStart = 0;
                readEnd = static_cast<size_t>(got);
            }
            size_t take = std::min<size_t>(readEnd - readStart, static_cast<size_t>(count - delivered));
            std::memcpy(target + delivered, readBuffer.get() + readStart, take);
            readStart += take;
            delivered += static_cast<int32_t>(take);
        }
        return delivered;
    }

    int64_t fill(unsigned char* target, size_t count) {
        if (stream) {
            const int64_t got = stream->readAt(osPosition, target, count);
            if (got > 0) osPosition += got;
            return got;
        }
        if (descriptor < 0) {
            if (osPosition >= static_cast<int64_t>(memorySize())) return 0;
            size_t take = std::min(count, memorySize() - static_cast<size_t>(osPosition));
            std::memcpy(target, memoryData() + osPosition, take);
            osPosition += static_cast<int64_t>(take);
            return static_cast<int64_t>(take);
        }
#if defined(_WIN32)
        int got = ::_read(descriptor, target, static_cast<unsigned>(count));
#else
        ssize_t got = ::read(descriptor, target, count);
#endif
        if (got > 0) osPosition += got;
        return got;
    }

    int32_t write(const unsigned char* source, int32_t count) {
        if (descriptor < 0) return -1;
        dropReadAhead();
        if (writeFailed) return 0;
        if (!writeBuffer) writeBuffer.reset(new unsigned char[kFileBufferSize]);
        size_t bytes = static_cast<size_t>(count);
        if (writeUsed + bytes < kFileBufferSize) {
            std::memcpy(writeBuffer.get() + writeUsed, source, bytes);
            writeUsed += bytes;
            return count;
        }
        // The buffer fills: it goes out whole, and what is left of the write
        // goes straight to the descriptor unless it is smaller than a buffer.
        const size_t fits = kFileBufferSize - writeUsed;
        std::memcpy(writeBuffer.get() + writeUsed, source, fits);
        writeUsed = kFileBufferSize;
        if (!flushWrites()) return 0;
        source += fits;
        bytes -= fits;
        if (bytes >= kFileBufferSize) return writeOut(source, bytes) ? count : 0;
        std::memcpy(writeBuffer.get(), source, bytes);
        writeUsed = bytes;
        return count;
    }

    int32_t seek(int32_t offset, int32_t origin) {
        int64_t base;
        switch (origin) {
        case ZR_SEEK_SET: base = 0; break;
        case ZR_SEEK_CUR: base = position(); break;
        case ZR_SEEK_END:
            if (writeUsed > 0) flushWrites();
            base = size();
            if (base < 0) return -1;
            break;
        default: return -1;
        }
        int64_t target = base + offset;
        if (target < 0 || target > INT32_MAX) return -1;
        // A move within the bytes already read ahead needs no system call; the
        // statement reader steps back one byte after every closing def.
        int64_t bufferBase = osPosition - static_cast<int64_t>(readEnd);
        if (writeUsed == 0 && readEnd > 0 && target >= bufferBase && target <= osPosition) {
            readStart = static_cast<size_t>(target - bufferBase);
            return static_cast<int32_t>(target);
        }
        if (writeUsed > 0 && !flushWrites()) return -1;
        readStart = readEnd = 0;
        if (!moveTo(target)) return -1;
        return static_cast<int32_t>(target);
    }

    int32_t close() {
        bool ok = true;
        if (writeUsed > 0) ok = flushWrites();
        ok = ok && !writeFailed;
        if (descriptor >= 0) {
#if defined(_WIN32)
            if (::_close(descriptor) != 0) ok = false;
#else
            if (::close(descriptor) != 0) ok = false;
#endif
        }
        return ok ? 0 : -1;
    }
};

// Open files sit in slots that never move and are never freed, so that a call
// finds its file's slot without a table-wide lock and takes the slot's lock
// only: the lock a close also takes before it empties the slot, so a file is
// never closed or destroyed under a call that is using it. A closed handle's
// slot is reused, as the handle is.
struct FileSlot {
    std::mutex lock;
    std::unique_ptr<OpenFile> file;  // under lock; null when free or closed
    bool taken = false;              // under tableLock: a handle names this slot
};

constexpr size_t kSlotsPerChunk = 256;
constexpr size_t kSlotChunks = 8192;  // room for 2M handles open at once
std::atomic<FileSlot*> slotChunks[kSlotChunks];  // made under tableLock, read without it

std::mutex tableLock;
size_t slotsMade = 0;  // under tableLock

FileSlot* findSlot(int32_t handle) {
    if (handle < 0) return nullptr;
    const size_t index = static_cast<size_t>(handle);
    if (index / kSlotsPerChunk >= kSlotChunks) return nullptr;
    FileSlot* chunk = slotChunks[index / kSlotsPerChunk].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : chunk + index % kSlotsPerChunk;
}

int32_t addFile(std::unique_ptr<OpenFile> file) {
    std::lock_guard<std::mutex> guard(tableLock);
    size_t index = 0;
    while (index < slotsMade && findSlot(static_cast<int32_t>(index))->taken) ++index;
    if (index == slotsMade) {
        if (index >= kSlotsPerChunk * kSlotChunks) return -1;
        if (index % kSlotsPerChunk == 0) {
            FileSlot* chunk = new (std::nothrow) FileSlot[kSlotsPerChunk];
            if (chunk == nullptr) return -1;
            slotChunks[index / kSlotsPerChunk].store(chunk, std::memory_order_release);
        }
        ++slotsMade;
    }
    FileSlot* slot = findSlot(static_cast<int32_t>(index));
    slot->taken = true;
    {
        std::lock_guard<std::mutex> slotGuard(slot->lock);
        slot->file = std::move(file);
    }
    ++openHandles;
    return static_cast<int32_t>(index);
}

// The file a handle names, held under its slot's lock for as long as this lives.
class FoundFile {
public:
    explicit FoundFile(int32_t handle) : slot_(findSlot(handle)) {
        if (slot_ == nullptr) return;
        slot_->lock.lock();
        file_ = slot_->file.get();
    }
    ~FoundFile() {
        if (slot_ != nullptr) slot_->lock.unlock();
    }
    FoundFile(const FoundFile&) = delete;
    FoundFile& operator=(const FoundFile&) = delete;

    explicit operator bool() const { return file_ != nullptr; }
    OpenFile* operator->() const { return file_; }

private:
    FileSlot* slot_;
    OpenFile* file_ = nullptr;
};

int platformFlags(int32_t flags) {
#if defined(_WIN32)
    return flags;  // the C runtime's own values
#else
    int result;
    switch (flags & 3) {
    case 1: result = O_WRONLY; break;
    case 2: result = O_RDWR; break;
    default: result = O_RDONLY; break;
    }
    if (flags & 0x0008) result |= O_APPEND;
    if (flags & 0x0100) result |= O_CREAT;
    if (flags & 0x0200) result |= O_TRUNC;
    if (flags & 0x0400) result |= O_EXCL;
    return result | O_CLOEXEC;
#endif
}

int platformMode(int32_t mode) {
#if defined(_WIN32)
    return mode & (_S_IREAD | _S_IWRITE);
#else
    // The write permission lets everybody the umask allows read and write the
    // file, as a file created writable on Windows can be.
    if (mode & ZR_MODE_WRITE) return 0666;
    return 0444;
#endif
}

// ---- the kernel's own open, seek and close: the hooks it starts with ----------

int32_t FLT_CALL kernelOpen(const char* fileName, int32_t flags, int32_t mode) {
    ++openCalls;
    if (openFault.strikes() || fileName == nullptr) return -1;
#if defined(_WIN32)
    int descriptor = ::_open(fileName, platformFlags(flags), platformMode(mode));
#else
    // A file that is already empty, as a host's freshly made output file is,
    // is not truncated: on ext4 any truncation to nothing marks the file for a
    // forced allocation and flush of all its data at the close (the guard for
    // programs that rewrite a file in place), which makes the close of a large
    // save wait tens of milliseconds. A file that holds bytes is truncated right
    // after the open, as O_TRUNC would have.
    int osFlags = platformFlags(flags);
    const bool truncate = (osFlags & O_TRUNC) != 0 && (osFlags & O_ACCMODE) != O_RDONLY;
    if (truncate) osFlags &= ~O_TRUNC;
    int descriptor = ::open(fileName, osFlags, platformMode(mode));
    if (descriptor >= 0 && truncate) {
        struct stat status;
        if (::fstat(descriptor, &status) != 0 ||
            (S_ISREG(status.st_mode) && status.st_size > 0 && ::ftruncate(descriptor, 0) != 0)) {
            ::close(descriptor);
            return -1;
        }
    }
#endif
    if (descriptor < 0) return -1;
    auto file = std::make_unique<OpenFile>();
    file->descriptor = descriptor;
    int32_t handle = addFile(std::move(file));
    if (handle < 0) {
#if defined(_WIN32)
        ::_close(descriptor);
#else
        ::close(descriptor);
#endif
    }
    return handle;
}

int32_t FLT_CALL kernelSeek(int32_t handle, int32_t offset, int32_t origin) {
    ++seekCalls;
    FoundFile file(handle);
    if (!file) return -1;
    return file->seek(offset, origin);
}

int32_t FLT_CALL kernelClose(int32_t handle) {
    ++closeCalls;
    FileSlot* slot = findSlot(handle);
    if (slot == nullptr) return -1;
    std::unique_ptr<OpenFile> file;
    {
        // Once the slot is empty no call can reach the file, and none is using it.
        std::lock_guard<std::mutex> guard(slot->lock);
        file = std::move(slot->file);
        if (!file) return -1;
        --openHandles;
    }
    const int32_t result = file->close();
    file.reset();
    std::lock_guard<std::mutex> guard(tableLock);
    slot->taken = false;
    return result;
}

// The hooks in force, per thread: an exchange on one thread never redirects
// another thread's files.
struct ThreadHooks {
    ZrOpenHook open = &kernelOpen;
    ZrSeekHook seek = &kernelSeek;
    ZrCloseHook close = &kernelClose;
};
thread_local ThreadHooks currentHooks;

// ---- palettes ----------------------------------------------------------------

std::mutex paletteLock;
std::map<FltUserWord, std::vector<uint8_t>> palettes;
FltUserWord nextPalette = 1;

// ---- streams ------------------------------------------------------------------

std::mutex streamLock;
std::map<int32_t, std::shared_ptr<Stream>> streams;
int32_t nextStream = 1;

std::shared_ptr<Stream> findStream(int32_t id) {
    std::lock_guard<std::mutex> guard(streamLock);
    const auto found = streams.find(id);
    return found == streams.end() ? nullptr : found->second;
}

}  // namespace

extern "C" {

void* FLT_CALL zrAllocate(int32_t size) noexcept { return allocateBlock(size == 0 ? 1 : size); }

// Serves the section record alone, as the kernel does: other sizes and counts
// are refused.
void* FLT_CALL zrAllocateRecord(int32_t size, int32_t count) noexcept {
    if (size != ZR_SECTION_RECORD_SIZE || count != 1) {
        char description[120];
        std::snprintf(description, sizeof description,
                      "ordinal 175 called with %ld and %ld; it allocates a section record, %d and 1, only",
                      static_cast<long>(size), static_cast<long>(count), ZR_SECTION_RECORD_SIZE);
        recordMisuse(description);
        return nullptr;
    }
    return allocateBlock(size);
}

void FLT_CALL zrFree(void* block) noexcept {
    if (block == nullptr) return;
    auto* raw = static_cast<unsigned char*>(block) - kBlockHeader;
    int64_t size, capacity;
    std::memcpy(&size, raw, sizeof size);
    std::memcpy(&capacity, raw + 8, sizeof capacity);
    allocatedBytes -= size;
    --liveAllocations;
    std::memset(raw, kFreedByte, static_cast<size_t>(size) + kBlockHeader);
    releaseBlock(raw, capacity);
}

int32_t FLT_CALL zrOpen(const char* fileName, int32_t flags, int32_t mode) noexcept {
    return currentHooks.open(fileName, flags, mode);
}

int32_t FLT_CALL zrRead(int32_t handle, void* buffer, int32_t count) noexcept {
    ++readCalls;
    if (readFault.strikes()) return -1;
    if (count <= 0 || buffer == nullptr) return 0;
    FoundFile file(handle);
    if (!file) return -1;
    return file->read(static_cast<unsigned char*>(buffer), count);
}

int32_t FLT_CALL zrSeek(int32_t handle, int32_t offset, int32_t origin) noexcept {
    return currentHooks.seek(handle, offset, origin);
}

int32_t FLT_CALL zrWrite(int32_t handle, const void* buffer, int32_t count) noexcept {
    ++writeCalls;
    if (count <= 0 || buffer == nullptr) return 0;
    if (writeFault.strikes()) count = std::min(count, shortWriteCount.load());
    FoundFile file(handle);
    if (!file) return -1;
    if (count <= 0) return 0;
    return file->write(static_cast<const unsigned char*>(buffer), count);
}

int32_t FLT_CALL zrClose(int32_t handle) noexcept { return currentHooks.close(handle); }

void FLT_CALL zrExchangeHooks(ZrOpenHook* openSlot, void*, void*, ZrSeekHook* seekSlot,
                              ZrCloseHook* closeSlot) noexcept {
    // The two middle slots name hooks this kernel does not route; they are left alone.
    if (openSlot != nullptr) std::swap(*openSlot, currentHooks.open);
    if (seekSlot != nullptr) std::swap(*seekSlot, currentHooks.seek);
    if (closeSlot != nullptr) std::swap(*closeSlot, currentHooks.close);
}

FltUserWord FLT_CALL zrMakePalette(const uint8_t* entries, int32_t count) noexcept {
    if (entries == nullptr || count < 0 || count > 65536) return 0;
    std::lock_guard<std::mutex> guard(paletteLock);
    FltUserWord handle = nextPalette++;
    palettes[handle].assign(entries, entries + static_cast<size_t>(count) * 4);
    ++livePalettes;
    return handle;
}

void FLT_CALL zrSetUpBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height, int32_t) noexcept {
    if (bitmap == nullptr) return;
    bitmap->width = width;
    bitmap->height = height;
}

int32_t FLT_CALL zrPaletteEntries(FltUserWord palette, uint8_t* entries, int32_t maxEntries) noexcept {
    std::lock_guard<std::mutex> guard(paletteLock);
    auto found = palettes.find(palette);
    if (found == palettes.end()) return -1;
    int32_t count = static_cast<int32_t>(found->second.size() / 4);
    if (entries != nullptr && maxEntries > 0)
        std::memcpy(entries, found->second.data(), static_cast<size_t>(std::min(count, maxEntries)) * 4);
    return count;
}

void FLT_CALL zrReleasePalette(FltUserWord palette) noexcept {
    std::lock_guard<std::mutex> guard(paletteLock);
    if (palettes.erase(palette) > 0) --livePalettes;
}

int32_t FLT_CALL zrOpenMemory(const void* bytes, int32_t size) noexcept {
    ++openCalls;
    if (openFault.strikes() || size < 0 || (bytes == nullptr && size > 0)) return -1;
    auto file = std::make_unique<OpenFile>();
    const auto* first = static_cast<const unsigned char*>(bytes);
    if (size > 0) file->bytes.assign(first, first + size);
    return addFile(std::move(file));
}

int32_t FLT_CALL zrOpenMemoryView(const void* bytes, int32_t size) noexcept {
    ++openCalls;
    if (openFault.strikes() || size < 0 || (bytes == nullptr && size > 0)) return -1;
    auto file = std::make_unique<OpenFile>();
    static const unsigned char nothing = 0;
    file->view = size > 0 ? static_cast<const unsigned char*>(bytes) : &nothing;
    file->viewSize = static_cast<size_t>(size);
    return addFile(std::move(file));
}


int32_t FLT_CALL zrMakeStream(int32_t descriptor, int32_t keepLimit) noexcept {
    if (descriptor < 0 || keepLimit < 0) return -1;
    try {
        auto stream = std::make_shared<Stream>();
        stream->descriptor = descriptor;
        stream->keepLimit = keepLimit;
        std::lock_guard<std::mutex> guard(streamLock);
        if (nextStream == INT32_MAX) return -1;
        const int32_t id = nextStream++;
        streams[id] = std::move(stream);
        return id;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int32_t FLT_CALL zrOpenStream(int32_t stream) noexcept {
    ++openCalls;
    if (openFault.strikes()) return -1;
    std::shared_ptr<Stream> found = findStream(stream);
    if (!found) return -1;
    try {
        auto file = std::make_unique<OpenFile>();
        file->stream = std::move(found);
        return addFile(std::move(file));
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

void FLT_CALL zrStreamStopKeeping(int32_t stream) noexcept {
    std::shared_ptr<Stream> found = findStream(stream);
    if (!found) return;
    std::lock_guard<std::mutex> guard(found->lock);
    found->keeping = false;
}

void FLT_CALL zrReleaseStream(int32_t stream) noexcept {
    std::lock_guard<std::mutex> guard(streamLock);
    streams.erase(stream);
}

void FLT_CALL zrTestFailAllocation(int32_t n) noexcept { allocationFault.arm(n); }
void FLT_CALL zrTestShortWrite(int32_t n, int32_t count) noexcept {
    shortWriteCount = count;
    writeFault.arm(n);
}
void FLT_CALL zrTestFailRead(int32_t n) noexcept { readFault.arm(n); }
void FLT_CALL zrTestFailOpen(int32_t n) noexcept { openFault.arm(n); }

void FLT_CALL zrTestReset(void) noexcept {
    allocationFault.arm(0);
    readFault.arm(0);
    openFault.arm(0);
    writeFault.arm(0);
    allocationCalls = readCalls = writeCalls = seekCalls = openCalls = closeCalls = 0;
    peakAllocatedBytes = allocatedBytes.load();
}

int32_t FLT_CALL zrTestTakeMisuses(char* description, int32_t size) noexcept {
    std::lock_guard<std::mutex> guard(misuseLock);
    const int32_t count = misuseCount;
    if (description != nullptr && size > 0) std::snprintf(description, static_cast<size_t>(size), "%s", firstMisuse);
    misuseCount = 0;
    firstMisuse[0] = 0;
    return count;
}

void FLT_CALL zrTestKeepMisuses(int32_t keep) noexcept { keepMisuses = keep != 0; }

int32_t FLT_CALL zrTestLiveAllocations(void) noexcept { return liveAllocations; }
int32_t FLT_CALL zrTestOpenHandles(void) noexcept { return openHandles; }
int32_t FLT_CALL zrTestLivePalettes(void) noexcept { return livePalettes; }
int32_t FLT_CALL zrTestAllocationCalls(void) noexcept { return allocationCalls; }
int32_t FLT_CALL zrTestReadCalls(void) noexcept { return readCalls; }
int32_t FLT_CALL zrTestWriteCalls(void) noexcept { return writeCalls; }
int32_t FLT_CALL zrTestSeekCalls(void) noexcept { return seekCalls; }
int32_t FLT_CALL zrTestOpenCalls(void) noexcept { return openCalls; }
int32_t FLT_CALL zrTestCloseCalls(void) noexcept { return closeCalls; }
int32_t FLT_CALL zrTestPeakAllocatedBytes(void) noexcept {
    return static_cast<int32_t>(std::min<int64_t>(peakAllocatedBytes.load(), INT32_MAX));
}

}  // extern "C"
