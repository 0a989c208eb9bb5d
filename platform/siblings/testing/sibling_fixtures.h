// Test-side helpers for the test siblings: EPS files with a DOS binary header
// whose sections are scripts for a test sibling, and the reports read back.
#pragma once

#include "frame/kernel.h"
#include "platform/siblings/testing/test_sibling.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zreps::testing {

// One section for a test sibling: the script, filler, and a four-byte tail.
struct SectionPlan {
    int32_t infoResult = FLT_OK;
    int32_t loadResult = FLT_OK;
    int32_t width = 7;
    int32_t height = 5;
    uint32_t flags = 0;
    int32_t length = 64;        // at least sizeof(SiblingScript) + 4
    std::string tail = "TAIL";  // the section's last 4 bytes
    std::string past = "PAST";  // the 4 bytes the file holds just after the section
};

inline std::string scriptBytes(const SectionPlan& plan) {
    SiblingScript script;
    std::memcpy(script.magic, ZREPS_SCRIPT_MAGIC, 4);
    script.infoResult = plan.infoResult;
    script.loadResult = plan.loadResult;
    script.width = plan.width;
    script.height = plan.height;
    script.flags = plan.flags;
    return std::string(reinterpret_cast<const char*>(&script), sizeof script);
}

inline std::string sectionBytes(const SectionPlan& plan) {
    std::string bytes = scriptBytes(plan);
    bytes.resize(static_cast<size_t>(plan.length) - 4, '.');
    return bytes + plan.tail.substr(0, 4);
}

inline void putWord(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Where the sections of a file made by dosEpsFile landed.
struct DosEpsLayout {
    uint32_t wmfOffset = 0, wmfLength = 0, tiffOffset = 0, tiffLength = 0;
};

// A DOS EPS file: the 30-byte header, a PostScript section, then the WMF and
// the TIFF section that are given, each followed by its `past` bytes. `lead`
// extra bytes before the first preview move both sections.
inline std::string dosEpsFile(const SectionPlan* wmf, const SectionPlan* tiff, DosEpsLayout* layout = nullptr,
                              size_t lead = 0) {
    std::string file(30, '\0');
    const unsigned char magic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
    std::memcpy(&file[0], magic, 4);
    std::string postscript = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n";
    putWord(file, 4, static_cast<uint32_t>(file.size()));
    putWord(file, 8, static_cast<uint32_t>(postscript.size()));
    file += postscript;
    file += std::string(lead, '-');
    DosEpsLayout where;
    if (wmf != nullptr) {
        where.wmfOffset = static_cast<uint32_t>(file.size());
        where.wmfLength = static_cast<uint32_t>(wmf->length);
        file += sectionBytes(*wmf) + wmf->past.substr(0, 4);
    }
    if (tiff != nullptr) {
        where.tiffOffset = static_cast<uint32_t>(file.size());
        where.tiffLength = static_cast<uint32_t>(tiff->length);
        file += sectionBytes(*tiff) + tiff->past.substr(0, 4);
    }
    putWord(file, 12, where.wmfOffset);
    putWord(file, 16, where.wmfLength);
    putWord(file, 20, where.tiffOffset);
    putWord(file, 24, where.tiffLength);
    file[28] = file[29] = static_cast<char>(0xFF);
    if (layout != nullptr) *layout = where;
    return file;
}

inline std::string fourBytes(const uint8_t* bytes) { return std::string(reinterpret_cast<const char*>(bytes), 4); }

// The kernel's open, seek and close hooks of the calling thread, read by two
// exchanges that leave them in place.
struct KernelHooks {
    ZrOpenHook open;
    ZrSeekHook seek;
    ZrCloseHook close;
    bool operator==(const KernelHooks&) const = default;
};

inline int32_t FLT_CALL placeholderOpen(const char*, int32_t, int32_t) { return -1; }
inline int32_t FLT_CALL placeholderSeek(int32_t, int32_t, int32_t) { return -1; }
inline int32_t FLT_CALL placeholderClose(int32_t) { return -1; }

inline KernelHooks kernelHooksNow() {
    KernelHooks now{&placeholderOpen, &placeholderSeek, &placeholderClose};
    zrExchangeHooks(&now.open, nullptr, nullptr, &now.seek, &now.close);
    KernelHooks back = now;
    zrExchangeHooks(&back.open, nullptr, nullptr, &back.seek, &back.close);
    return now;
}

// ---- many threads at once ------------------------------------------------------------

// A DOS EPS file for thread t of a test that runs threads side by side, told
// apart from the others' by its section: a TIFF section for even t and a WMF
// section for odd t, 100 + t wide, 200 + t high, 40 + 8t bytes long, ending in
// "T00t", and moved 13t bytes further into the file.
struct ThreadFile {
    SectionPlan plan;
    int32_t format = 0;  // FMT_EPS_TIFF_PREVIEW or FMT_EPS_WMF_PREVIEW
    std::string bytes;
};

inline ThreadFile threadFile(int t) {
    ThreadFile file;
    file.plan.width = 100 + t;
    file.plan.height = 200 + t;
    file.plan.length = 40 + 8 * t;
    file.plan.tail = std::to_string(1000 + t);  // "100t", then "T00t"
    file.plan.tail[0] = 'T';
    const bool tiff = t % 2 == 0;
    file.format = tiff ? FMT_EPS_TIFF_PREVIEW : FMT_EPS_WMF_PREVIEW;
    const size_t lead = 13 * static_cast<size_t>(t);
    file.bytes = tiff ? dosEpsFile(nullptr, &file.plan, nullptr, lead) : dosEpsFile(&file.plan, nullptr, nullptr, lead);
    return file;
}

// Runs round(t) for every thread t of `threads`, all released together so that
// they overlap, `rounds` times each, and returns how many rounds failed on each
// thread (round returns false for a failed round). finish(t) runs on thread t
// after its last round.
template <typename Round, typename Finish>
std::vector<int> runThreadsAtOnce(int threads, int rounds, Round round, Finish finish) {
    std::atomic<int> ready{0};
    std::vector<int> failures(static_cast<size_t>(threads), 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            for (int r = 0; r < rounds; ++r)
                if (!round(t)) ++failures[static_cast<size_t>(t)];
            finish(t);
        });
    }
    for (auto& thread : running) thread.join();
    return failures;
}

}  // namespace zreps::testing
