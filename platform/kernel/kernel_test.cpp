// The kernel stand-in: real files behind handles, per-thread hook exchange,
// palettes, write errors that survive buffering, the injected faults, and
// memory that keeps no more than the contract: patterned blocks, and records
// of the section record's shape only.
#include "frame/kernel.h"
#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using zreps::testing::KernelScope;
using zreps::testing::readFile;
using zreps::testing::TempDir;
using zreps::testing::writeFile;

// Records what reached the hooks of the thread that installed them.
struct HookLog {
    // Plain counts, so a test can tell whether a call went through a hook or straight to the
    // kernel.
    int opens = 0, seeks = 0, closes = 0;
};
// Every thread starts with its own log at zero, so a helper thread that reads zero has proved that
// its calls were not routed here, whatever the main thread has counted.
thread_local HookLog hookLog;
// Null until the hook test stores the seek that the exchange hands back. A thread that never
// stored one keeps null.
thread_local ZrSeekHook kernelSeekForHooks = nullptr;

// Opens nothing. The 77 only marks the answer as coming from the hook, so there is no handle
// behind it to close.
int32_t FLT_CALL loggingOpen(const char*, int32_t, int32_t) {
    ++hookLog.opens;
    return 77;
}
// Counts the call, then moves the real position through the saved kernel function. It must not
// call zrSeek: while the hook is installed that leads back here and would recurse without end.
// With no saved function it reports a failed seek.
int32_t FLT_CALL loggingSeek(int32_t handle, int32_t offset, int32_t origin) {
    ++hookLog.seeks;
    return kernelSeekForHooks != nullptr ? kernelSeekForHooks(handle, offset, origin) : -1;
}
// Claims success but closes nothing, so the file stays readable and must be closed again once the
// hooks are out.
int32_t FLT_CALL loggingClose(int32_t) {
    ++hookLog.closes;
    return 0;
}

TEST(KernelFiles, WriteReadSeekOnRealFile) {
    TempDir dir;
    std::string path = dir.file("data.bin");
    int32_t out = zrOpen(path.c_str(), ZR_OPEN_CREATE, ZR_MODE_WRITE);
    ASSERT_GE(out, 0);
    EXPECT_EQ(zrWrite(out, "hello, world", 12), 12);
    EXPECT_EQ(zrClose(out), 0);
    EXPECT_EQ(readFile(path), "hello, world");

    int32_t in = zrOpen(path.c_str(), ZR_OPEN_READ, ZR_MODE_READ);
    ASSERT_GE(in, 0);
    char bytes[16] = {};
    EXPECT_EQ(zrRead(in, bytes, 5), 5);
    EXPECT_EQ(std::string(bytes, 5), "hello");
    // The read of 5 bytes left the position at 5; one back is 4, the 'o' of "hello".
    EXPECT_EQ(zrSeek(in, -1, ZR_SEEK_CUR), 4);
    EXPECT_EQ(zrRead(in, bytes, 1), 1);
    EXPECT_EQ(bytes[0], 'o');
    // The file has 12 bytes, so 5 before the end is 7, the 'w' of "world".
    EXPECT_EQ(zrSeek(in, -5, ZR_SEEK_END), 7);
    // Asking for more than is left is no error: 16 requested, 5 delivered. Only the next read
    // returns 0.
    EXPECT_EQ(zrRead(in, bytes, 16), 5);
    EXPECT_EQ(std::string(bytes, 5), "world");
    EXPECT_EQ(zrRead(in, bytes, 1), 0) << "end of file";
    EXPECT_LT(zrSeek(in, -1, ZR_SEEK_SET), 0) << "before the start";
    EXPECT_EQ(zrSeek(in, 0, ZR_SEEK_CUR), 12) << "a failed seek leaves the position";
    EXPECT_EQ(zrClose(in), 0);
}

TEST(KernelFiles, CreateTruncatesAndMissingFileFailsToOpen) {
    TempDir dir;
    std::string path = dir.file("old.txt");
    writeFile(path, "a much longer old content");
    int32_t out = zrOpen(path.c_str(), ZR_OPEN_CREATE, ZR_MODE_WRITE);
    ASSERT_GE(out, 0);
    // Three bytes over a 25-byte file: without truncation the result would be "newuch longer old
    // content".
    EXPECT_EQ(zrWrite(out, "new", 3), 3);
    EXPECT_EQ(zrClose(out), 0);
    EXPECT_EQ(readFile(path), "new");
    EXPECT_LT(zrOpen(dir.file("missing.txt").c_str(), ZR_OPEN_READ, ZR_MODE_READ), 0);
    EXPECT_LT(zrClose(12345), 0);
}

// Read-ahead buffers of closed files serve the next files: a shorter file read
// after a longer one, and files read at once, see their own bytes and their
// own end, never what a buffer held before.
TEST(KernelFiles, EachFileReadsItsOwnBytesWhenBuffersAreUsedAgain) {
    TempDir dir;
    const std::string longer = dir.file("longer.bin"), shorter = dir.file("shorter.bin");
    // The two files share no characters, letters in one and digits in the other, so a byte left
    // over from the wrong file shows up in the comparison.
    std::string longBytes(100000, 0), shortBytes(3000, 0);
    for (size_t at = 0; at < longBytes.size(); ++at) longBytes[at] = static_cast<char>('a' + at % 26);
    for (size_t at = 0; at < shortBytes.size(); ++at) shortBytes[at] = static_cast<char>('0' + at % 10);
    writeFile(longer, longBytes);
    writeFile(shorter, shortBytes);
    // Reads smaller than the buffer, from the start and after a seek.
    auto readInPieces = [](int32_t handle, size_t expected) {
        std::string got;
        char piece[700];
        // Stops at 0 and at an error alike; the size check below then exposes a read that broke
        // off early. The 3000-byte file takes four pieces of 700 and one of 200.
        for (int32_t n; (n = zrRead(handle, piece, sizeof piece)) > 0;) got.append(piece, static_cast<size_t>(n));
        EXPECT_EQ(got.size(), expected);
        return got;
    };
    // From the second round on, each open follows closes of both files, so buffers given back
    // earlier can come round again.
    for (int round = 0; round < 3; ++round) {
        int32_t first = zrOpen(longer.c_str(), ZR_OPEN_READ, ZR_MODE_READ);
        ASSERT_GE(first, 0);
        EXPECT_EQ(readInPieces(first, longBytes.size()), longBytes);
        EXPECT_EQ(zrClose(first), 0);

        // Two handles open together, with their reads interleaved, must not end up sharing one
        // buffer.
        int32_t second = zrOpen(shorter.c_str(), ZR_OPEN_READ, ZR_MODE_READ);
        int32_t third = zrOpen(longer.c_str(), ZR_OPEN_READ, ZR_MODE_READ);
        ASSERT_GE(second, 0);
        ASSERT_GE(third, 0);
        // Leaves 100000 - 99000 = 1000 bytes for this handle, which are read only after the other
        // file has been read to its end.
        EXPECT_EQ(zrSeek(third, 99000, ZR_SEEK_SET), 99000);
        EXPECT_EQ(readInPieces(second, shortBytes.size()), shortBytes);
        EXPECT_EQ(readInPieces(third, 1000), longBytes.substr(99000));
        // Going back after the end of the file was reached must make the bytes readable again:
        // 3000 - 10 = 2990 of them.
        EXPECT_EQ(zrSeek(second, 10, ZR_SEEK_SET), 10);
        EXPECT_EQ(readInPieces(second, shortBytes.size() - 10), shortBytes.substr(10));
        EXPECT_EQ(zrClose(second), 0);
        EXPECT_EQ(zrClose(third), 0);
    }
}

TEST(KernelFiles, ReadAfterWriteSeesBufferedBytes) {
    TempDir dir;
    std::string path = dir.file("rw.bin");
    int32_t file = zrOpen(path.c_str(), ZR_OPEN_CREATE, ZR_MODE_WRITE);
    ASSERT_GE(file, 0);
    std::string big(200000, 'x');
    EXPECT_EQ(zrWrite(file, big.data(), static_cast<int32_t>(big.size())), 200000);
    // The end has to include bytes written through this handle, even if they have not reached the
    // disk yet.
    EXPECT_EQ(zrSeek(file, 0, ZR_SEEK_END), 200000);
    EXPECT_EQ(zrSeek(file, 199999, ZR_SEEK_SET), 199999);
    EXPECT_EQ(zrWrite(file, "y", 1), 1);
    // Overwriting the last byte put the position back at 200000, so two back is 199998. The pair
    // read there joins an 'x' of the big write with the later 'y'.
    EXPECT_EQ(zrSeek(file, -2, ZR_SEEK_CUR), 199998);
    char pair[2] = {};
    EXPECT_EQ(zrRead(file, pair, 2), 2);
    EXPECT_EQ(std::string(pair, 2), "xy");
    EXPECT_EQ(zrClose(file), 0);
}

TEST(KernelFiles, MemoryHandleReadsLikeAFile) {
    // A copy, and a view of the caller's bytes, read alike.
    for (bool view : {false, true}) {
        SCOPED_TRACE(view ? "view" : "copy");
        // The view reads these bytes in place, so the string must stay unchanged and alive until
        // the handle is closed at the end of the pass.
        std::string source = "abcdef";
        int32_t file = view ? zrOpenMemoryView(source.data(), 6) : zrOpenMemory(source.data(), 6);
        ASSERT_GE(file, 0);
        char bytes[8] = {};
        EXPECT_EQ(zrSeek(file, 2, ZR_SEEK_SET), 2);
        EXPECT_EQ(zrRead(file, bytes, 8), 4);
        EXPECT_EQ(std::string(bytes, 4), "cdef");
        EXPECT_EQ(zrSeek(file, -1, ZR_SEEK_END), 5);
        // Accepts 0 or a negative result. The refused write must also leave the position at 5,
        // since the next read expects the 'f'.
        EXPECT_LE(zrWrite(file, "z", 1), 0) << "memory files are read-only";
        EXPECT_EQ(zrRead(file, bytes, 2), 1);
        EXPECT_EQ(bytes[0], 'f');
        EXPECT_EQ(zrClose(file), 0);
    }
    // Null is valid when the size is 0: an empty file whose start is also its end. Null with a
    // positive size, or a negative size, is refused below.
    const int32_t empty = zrOpenMemoryView(nullptr, 0);
    ASSERT_GE(empty, 0);
    char byte = 0;
    EXPECT_EQ(zrRead(empty, &byte, 1), 0);
    EXPECT_EQ(zrSeek(empty, 0, ZR_SEEK_END), 0);
    EXPECT_EQ(zrClose(empty), 0);
    EXPECT_LT(zrOpenMemoryView(nullptr, 4), 0);
    EXPECT_LT(zrOpenMemoryView("abc", -1), 0);
}

#if !defined(_WIN32)
// A pipe read by handles in turn: from its start through what the stream
// kept while it keeps, then on from the descriptor; afterwards the bytes that
// came and were not kept cannot be read again.
TEST(KernelStreams, HandlesReadAPipeFromItsStartWhileItIsKept) {
    KernelScope scope;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string text;
    for (int i = 0; i < 20000; ++i) text += static_cast<char>('a' + i % 26);
    // Holds back all but the first 5000 bytes until keeping has stopped. However far the stream
    // reads ahead, it can therefore keep nothing past byte 5000, which makes the failing read at
    // 6000 certain.
    std::promise<void> stopped;
    std::thread writer([&] {
        EXPECT_EQ(write(ends[1], text.data(), 5000), 5000);
        stopped.get_future().wait();  // the rest comes once the keeping has stopped
        EXPECT_EQ(write(ends[1], text.data() + 5000, 15000), 15000);
        // Closing the write end gives the reader its end of file; without it readToEnd would wait
        // for ever after the last byte.
        close(ends[1]);
    });
    // The limit, 1048576 bytes, is far above the 20000 sent, so keeping ends through the explicit
    // stop and not through the limit.
    const int32_t stream = zrMakeStream(ends[0], 1 << 20);
    ASSERT_GT(stream, 0);
    std::vector<char> bytes(20000);
    // Appends after what has already come and asks only for the room left, so the buffer cannot
    // overflow. The whole text fits it exactly.
    auto readToEnd = [&](int32_t file) {
        int32_t got = 0, delivered;
        while ((delivered = zrRead(file, bytes.data() + got, 20000 - got)) > 0) got += delivered;
        return std::string(bytes.data(), static_cast<size_t>(got));
    };

    const int32_t first = zrOpenStream(stream);
    ASSERT_GE(first, 0);
    EXPECT_EQ(zrRead(first, bytes.data(), 30), 30);
    EXPECT_EQ(std::string(bytes.data(), 30), text.substr(0, 30));
    EXPECT_EQ(zrSeek(first, 0, ZR_SEEK_END), -1) << "a stream's size is not known";
    EXPECT_EQ(zrClose(first), 0);

    // The first handle already took 30 bytes from the pipe, which cannot deliver them twice; this
    // handle can see them only through what the stream kept.
    const int32_t second = zrOpenStream(stream);
    EXPECT_EQ(zrRead(second, bytes.data(), 4), 4);
    EXPECT_EQ(zrSeek(second, 0, ZR_SEEK_SET), 0);
    EXPECT_EQ(zrRead(second, bytes.data(), 900), 900);
    EXPECT_EQ(std::string(bytes.data(), 900), text.substr(0, 900));
    EXPECT_EQ(zrClose(second), 0);

    // Stop first, then release the writer: in the other order later bytes could arrive while the
    // stream still keeps.
    zrStreamStopKeeping(stream);
    stopped.set_value();
    // Both handles are opened before the id is released, as it opens nothing afterwards.
    const int32_t third = zrOpenStream(stream);
    const int32_t fourth = zrOpenStream(stream);
    zrReleaseStream(stream);
    EXPECT_LT(zrOpenStream(stream), 0) << "a released id opens nothing";
    // This drains the pipe, so all 20000 bytes have come by the time the fourth handle reads, and
    // it depends on the kept bytes alone.
    EXPECT_EQ(readToEnd(third), text) << "the kept start, then the rest as it comes";
    EXPECT_EQ(zrSeek(fourth, 10, ZR_SEEK_SET), 10);
    EXPECT_EQ(zrRead(fourth, bytes.data(), 10), 10) << "kept bytes still read";
    EXPECT_EQ(std::string(bytes.data(), 10), text.substr(10, 10));
    // The seek itself succeeds, although byte 6000 came after keeping stopped; the loss is
    // reported by the read.
    EXPECT_EQ(zrSeek(fourth, 6000, ZR_SEEK_SET), 6000);
    EXPECT_EQ(zrRead(fourth, bytes.data(), 10), -1) << "bytes that came and were not kept cannot be read again";
    EXPECT_EQ(zrClose(third), 0);
    EXPECT_EQ(zrClose(fourth), 0);
    writer.join();
    close(ends[0]);
}
#endif

TEST(KernelFaults, InjectedFaultsStrikeTheChosenCallOnly) {
    KernelScope scope;
    // Both kinds of allocation share one count: the first call passes, the second fails, and the
    // record, being the third, passes again.
    zrTestFailAllocation(2);
    void* first = zrAllocate(10);
    void* second = zrAllocate(10);
    void* third = zrAllocateRecord(ZR_SECTION_RECORD_SIZE, 1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // Three calls, one of them refused, leave two live blocks.
    EXPECT_EQ(scope.leakedAllocations(), 2);
    zrFree(first);
    zrFree(third);
    // The refused call is counted as well.
    EXPECT_EQ(zrTestAllocationCalls(), 3);

    int32_t file = zrOpenMemory("abc", 3);
    zrTestFailRead(1);
    char byte = 0;
    EXPECT_EQ(zrRead(file, &byte, 1), -1);
    // The failed read did not move the position, so the first byte is still delivered.
    EXPECT_EQ(zrRead(file, &byte, 1), 1);
    EXPECT_EQ(byte, 'a');
    zrClose(file);
}

// The contract promises a block, not zeros: every block comes filled with a
// pattern, so that a module that reads what it never wrote sees it in tests.
TEST(KernelMemory, FreshBlocksHoldThePatternNotZeros) {
    struct Case {
        const char* what;
        int32_t size;
        bool record;
    };
    const Case cases[] = {
        {"one byte", 1, false},
        {"a page", 4096, false},
        {"an odd size", 65537, false},
        {"a megabyte, as fresh pages of the system", 1 << 20, false},
        {"eight megabytes", 8 << 20, false},
        {"the section record", ZR_SECTION_RECORD_SIZE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* block = static_cast<unsigned char*>(c.record ? zrAllocateRecord(c.size, 1) : zrAllocate(c.size));
        ASSERT_NE(block, nullptr);
        // Mismatches are summed so that a bad block gives one failure with a count, not up to
        // eight million.
        int32_t unpatterned = 0;
        for (int32_t at = 0; at < c.size; ++at) unpatterned += block[at] != 0xCD;
        EXPECT_EQ(unpatterned, 0);
        // Used and given back, the next block of the size holds the pattern again.
        std::memset(block, 0, static_cast<size_t>(c.size));
        // The block goes back full of zeros. If the allocator hands the same memory out again,
        // only a fresh fill can make the next check pass.
        zrFree(block);
        block = static_cast<unsigned char*>(c.record ? zrAllocateRecord(c.size, 1) : zrAllocate(c.size));
        ASSERT_NE(block, nullptr);
        unpatterned = 0;
        for (int32_t at = 0; at < c.size; ++at) unpatterned += block[at] != 0xCD;
        EXPECT_EQ(unpatterned, 0);
        zrFree(block);
    }
    EXPECT_EQ(zrTestTakeMisuses(nullptr, 0), 0);
}

// Ordinal 175 serves the section record and nothing else: any other size or
// count, even one of the same product, is refused with null and recorded as a
// misuse, which the test main turns into a failure.
TEST(KernelMisuse, RecordsOfAnyOtherShapeAreRefusedAndRecorded) {
    struct Case {
        int32_t size, count;
    };
    const Case cases[] = {
        {ZR_SECTION_RECORD_SIZE, 0}, {ZR_SECTION_RECORD_SIZE, 2},   {ZR_SECTION_RECORD_SIZE + 8, 1},
        {ZR_SECTION_RECORD_SIZE - 1, 1}, {ZR_SECTION_RECORD_SIZE / 2, 2}, {1, ZR_SECTION_RECORD_SIZE},
        {0, 1},  {-ZR_SECTION_RECORD_SIZE, 1}, {1 << 17, 1},  {1 << 20, 1},
    };
    KernelScope scope;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " and " + std::to_string(c.count));
        EXPECT_EQ(zrAllocateRecord(c.size, c.count), nullptr);
        char description[160] = {};
        // Taking also clears the record, so each pass starts from none and these intended misuses
        // do not reach the test main.
        EXPECT_EQ(zrTestTakeMisuses(description, sizeof description), 1);
        // The closing semicolon makes the count match whole: without it, "and 1" would also be
        // found in "and 152".
        EXPECT_NE(std::strstr(description, ("ordinal 175 called with " + std::to_string(c.size) + " and " +
                                            std::to_string(c.count) + ";").c_str()),
                  nullptr)
            << description;
        EXPECT_EQ(zrTestTakeMisuses(description, sizeof description), 0) << "taken once";
    }
    EXPECT_EQ(scope.leakedAllocations(), 0);

    // Two misuses before a take: both counted, the first described.
    EXPECT_EQ(zrAllocateRecord(100, 1), nullptr);
    EXPECT_EQ(zrAllocateRecord(200, 1), nullptr);
    char description[160] = {};
    EXPECT_EQ(zrTestTakeMisuses(description, sizeof description), 2);
    EXPECT_NE(std::strstr(description, "with 100 and 1"), nullptr) << description;

    // Earlier refusals must not spoil a later call with the right shape.
    void* record = zrAllocateRecord(ZR_SECTION_RECORD_SIZE, 1);
    EXPECT_NE(record, nullptr);
    zrFree(record);
    EXPECT_EQ(zrTestTakeMisuses(nullptr, 0), 0);
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
// A program run as a process (epsfilter in the end-to-end tests) cannot report
// to a test main: with ZRBASE32_MISUSE=abort it says so and stops.
TEST(KernelMisuse, AbortsAProgramThatAsksForIt) {
    // The statement runs in a child process, so the changed environment and the abort do not touch
    // the other tests. Keeping must be switched off first, because it overrides the variable.
    EXPECT_DEATH(
        {
            zrTestKeepMisuses(0);
            setenv("ZRBASE32_MISUSE", "abort", 1);
            zrAllocateRecord(4096, 1);
        },
        "ZRBASE32: misuse: ordinal 175 called with 4096 and 1");
}
#endif

TEST(KernelFaults, ShortWriteIsReportedAndWritesOnlyWhatItSays) {
    TempDir dir;
    std::string path = dir.file("short.txt");
    int32_t file = zrOpen(path.c_str(), ZR_OPEN_CREATE, ZR_MODE_WRITE);
    // Strikes the second write from here: "second|" is cut to "sec", and the third write goes on
    // right behind it, giving 6 + 3 + 5 = 14 bytes.
    zrTestShortWrite(2, 3);
    EXPECT_EQ(zrWrite(file, "first|", 6), 6);
    EXPECT_EQ(zrWrite(file, "second|", 7), 3);
    EXPECT_EQ(zrWrite(file, "third", 5), 5);
    EXPECT_EQ(zrClose(file), 0);
    EXPECT_EQ(readFile(path), "first|secthird");
}

#if !defined(_WIN32)
TEST(KernelFaults, FailedFlushIsReportedByClose) {
    // /dev/full accepts the open and refuses every byte written to it.
    int32_t file = zrOpen("/dev/full", 0x8001, ZR_MODE_WRITE);
    ASSERT_GE(file, 0);
    // Success here means accepted, not stored: a caller that checks its writes but not the close
    // would miss the loss.
    EXPECT_EQ(zrWrite(file, "buffered", 8), 8) << "the kernel buffers the write";
    EXPECT_EQ(zrClose(file), -1) << "the lost bytes surface at close";
}
#endif

TEST(KernelPalettes, KeepsACopyUntilReleased) {
    KernelScope scope;
    // Two entries of 4 bytes each, so back[6] below is the third byte of the second entry.
    uint8_t entries[8] = {1, 2, 3, 0, 4, 5, 6, 0};
    FltUserWord palette = zrMakePalette(entries, 2);
    ASSERT_NE(palette, 0u);
    // Changing the source after the call shows whether the palette has its own copy.
    entries[0] = 99;
    uint8_t back[8] = {};
    EXPECT_EQ(zrPaletteEntries(palette, back, 2), 2);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[6], 6);
    EXPECT_EQ(scope.leakedPalettes(), 1);
    zrReleasePalette(palette);
    EXPECT_EQ(zrPaletteEntries(palette, back, 2), -1);

    BitmapDescriptor bitmap;
    // Fills the descriptor with a known pattern so that a field the set-up leaves alone can be
    // recognised afterwards.
    std::memset(&bitmap, 0xEE, sizeof bitmap);
    zrSetUpBitmap(&bitmap, 31, 7, 8);
    EXPECT_EQ(bitmap.width, 31);
    EXPECT_EQ(bitmap.height, 7);
    EXPECT_EQ(bitmap.flags, 0xEEEEEEEEu) << "set-up writes the size only";
}

TEST(KernelHooks, SecondExchangeRestoresAndOnlyThisThreadIsRouted) {
    // Opened before the exchange, so this is a real kernel handle and not the hook's 77.
    int32_t file = zrOpenMemory("0123456789", 10);
    ZrOpenHook openSlot = &loggingOpen;
    ZrSeekHook seekSlot = &loggingSeek;
    ZrCloseHook closeSlot = &loggingClose;
    // The log lives as long as the thread, across tests, so it is cleared before counting.
    hookLog = {};

    // Each slot carries our hook in and the kernel's function out.
    zrExchangeHooks(&openSlot, nullptr, nullptr, &seekSlot, &closeSlot);
    // Must come before the first hooked seek, or loggingSeek has nothing to forward to and returns
    // -1.
    kernelSeekForHooks = seekSlot;  // the kernel's own seek, handed back by the exchange
    ASSERT_NE(openSlot, &loggingOpen);
    EXPECT_EQ(zrOpen("any name", ZR_OPEN_READ, ZR_MODE_READ), 77);
    EXPECT_EQ(zrSeek(file, 4, ZR_SEEK_SET), 4);
    EXPECT_EQ(zrClose(file), 0) << "the hooked close leaves the file open";
    char byte = 0;
    EXPECT_EQ(zrRead(file, &byte, 1), 1) << "reads are not hooked and start where the hooked seek left";
    EXPECT_EQ(byte, '4');

    // Another thread keeps the kernel's own operations meanwhile.
    std::thread other([file] {
        // The handle and its position are shared between threads: 4 from the seek plus 1 byte
        // read. Had this call been routed, the null pointer of this thread would have made it -1.
        EXPECT_EQ(zrSeek(file, 0, ZR_SEEK_CUR), 5);
        // A routed open would have returned 77.
        EXPECT_LT(zrOpen("", ZR_OPEN_READ, ZR_MODE_READ), 0);
        EXPECT_EQ(hookLog.seeks, 0);
    });
    other.join();

    // The slots now hold the kernel's functions, so the same call on the same thread puts them
    // back.
    zrExchangeHooks(&openSlot, nullptr, nullptr, &seekSlot, &closeSlot);
    EXPECT_EQ(openSlot, &loggingOpen) << "the exchange hands our hooks back";
    EXPECT_EQ(seekSlot, &loggingSeek);
    EXPECT_EQ(closeSlot, &loggingClose);
    EXPECT_EQ(hookLog.opens, 1);
    EXPECT_EQ(hookLog.seeks, 1);
    EXPECT_EQ(hookLog.closes, 1);
    EXPECT_EQ(zrSeek(file, 0, ZR_SEEK_SET), 0);
    EXPECT_EQ(hookLog.seeks, 1) << "restored: the kernel's seek again";
    // The close that really closes the file; the hooked one before only counted.
    EXPECT_EQ(zrClose(file), 0);
}

}  // namespace
