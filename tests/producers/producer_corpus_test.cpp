// The producer corpus read through ZREPSX32 as a host reads it: every file that
// real programs wrote (fixtures/, listed in manifest.tsv) is identified and
// loaded through the module's exported entries, and the delivered rows, turned
// into grey or RGB values through the kernel's palette and put in the order the
// page shows (rows said to come bottom first turned over), are compared with
// the picture the oracle recorded from Ghostscript (expected/).
//
// Files listed in known_good.txt must load exactly; the others are reported and
// skipped, so that the table at the end shows how much of the corpus the module
// reads while it grows. ZREPS_PRODUCERS_STRICT=1 makes every file count, and
// ZREPS_PRODUCERS_REPORT=PATH writes one line a file (see report.sh).
#include "frame/filter_abi.h"
#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef ZREPS_PRODUCERS_DIR
#error "ZREPS_PRODUCERS_DIR must name the folder of the corpus"
#endif

namespace {

using zreps::testing::FilterEntries;
using zreps::testing::LoadOutcome;
using zreps::testing::ModuleLibrary;

std::string corpusDir() {
    if (const char* dir = std::getenv("ZREPS_PRODUCERS_DIR"); dir != nullptr && *dir != '\0') return dir;
    return ZREPS_PRODUCERS_DIR;
}

// One row of manifest.tsv.
struct CorpusFile {
    std::string file;      // fixtures/<producer>/<name>.<ext>
    std::string producer;
    std::string expected;  // expected/<producer>/<name>.pnm, or a verdict: no-image, unsupported:..., error:...
    int tolerance = 0;     // largest difference a sample may have (lossy data)
    bool bottomUp = false; // the picture's rows come bottom first as its data holds them
    bool holdsImage() const { return expected.size() > 4 && expected.compare(expected.size() - 4, 4, ".pnm") == 0; }
};

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

std::vector<CorpusFile> readManifest() {
    std::vector<CorpusFile> files;
    std::ifstream in(corpusDir() + "/manifest.tsv");
    std::string line;
    if (!std::getline(in, line)) return files;
    const std::vector<std::string> header = splitTabs(line);
    auto column = [&](const char* name) {
        return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    const size_t file = column("file"), producer = column("producer"), expected = column("expected"),
                 tolerance = column("tolerance"), bottomUp = column("bottom_up");
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = splitTabs(line);
        auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string(); };
        CorpusFile entry;
        entry.file = field(file);
        entry.producer = field(producer);
        entry.expected = field(expected);
        entry.tolerance = std::atoi(field(tolerance).c_str());
        entry.bottomUp = field(bottomUp) == "1";
        if (!entry.file.empty()) files.push_back(entry);
    }
    return files;
}

std::set<std::string> readKnownGood() {
    std::set<std::string> files;
    std::ifstream in(corpusDir() + "/known_good.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') files.insert(line);
    }
    return files;
}

// An expected image: one grey value or one RGB triple a pixel.
struct ExpectedImage {
    int32_t width = 0, height = 0, channels = 0;
    std::vector<uint8_t> samples;
};

bool readPnm(const std::string& path, ExpectedImage* image) {
    std::string bytes = zreps::testing::readFile(path);
    std::istringstream in(bytes);
    std::string magic;
    int maximum = 0;
    in >> magic >> image->width >> image->height >> maximum;
    if (!in || (magic != "P5" && magic != "P6") || maximum != 255) return false;
    in.get();
    image->channels = magic == "P5" ? 1 : 3;
    const size_t count = static_cast<size_t>(image->width) * image->height * image->channels;
    const auto start = static_cast<size_t>(in.tellg());
    if (bytes.size() < start + count) return false;
    image->samples.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                          bytes.begin() + static_cast<std::ptrdiff_t>(start + count));
    return true;
}

// What one file gave, for the table at the end.
// Refused and Claimed are files without an image the convention covers, which
// the module refused (as it must) or claimed to read.
enum class Outcome { Exact, Wrong, NotRead, Refused, Claimed };
struct FileResult {
    std::string producer;
    Outcome outcome = Outcome::NotRead;
    std::string detail;
    std::string reason;  // what the module said of a refusal
};
std::map<std::string, FileResult>& results() {
    static std::map<std::string, FileResult> all;
    return all;
}

// The module's file name in the build's folder; ZREPS_PRODUCERS_MODULE names
// another module to measure against the same corpus.
std::string moduleName() {
    if (const char* name = std::getenv("ZREPS_PRODUCERS_MODULE"); name != nullptr && *name != '\0') return name;
    return "ZREPSX32.DLL";
}

// The module, loaded once as a host loads it.
const ModuleLibrary& module() {
    static const std::unique_ptr<ModuleLibrary> library =
        std::make_unique<ModuleLibrary>(zreps::testing::binaryDir() + "/" + moduleName());
    return *library;
}

std::string modulePresence() {
    const ModuleLibrary& library = module();
    if (!library.loaded()) return moduleName() + " cannot be loaded from " + zreps::testing::binaryDir();
    const FilterEntries entries = library.entries();
    if (entries.info == nullptr || entries.load == nullptr) return moduleName() + " does not export fltInfo and fltLoad";
    return "";
}

// The delivered rows as grey or RGB values (the expected image's channels), in
// the order they arrived; an empty string when they match the expectation.
std::string compareRows(const LoadOutcome& loaded, const ExpectedImage& expected, int tolerance) {
    const int32_t bitsPerPixel = loaded.info.bitsPerPixel;
    const int32_t width = expected.width;
    if (static_cast<int32_t>(loaded.rows.size()) != expected.height)
        return "delivered " + std::to_string(loaded.rows.size()) + " rows, want " + std::to_string(expected.height);
    const int32_t paletteEntries = static_cast<int32_t>(loaded.palette.size() / 4);
    if (bitsPerPixel <= 8 && paletteEntries == 0) return std::to_string(bitsPerPixel) + "-bit rows without a palette";
    if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 24)
        return "rows of " + std::to_string(bitsPerPixel) + " bits a pixel";
    // Rows said to come bottom first (viewPerspective 2) are counted from the bottom.
    const bool bottomFirst = loaded.bitmap.viewPerspective == 2;
    for (int32_t delivered = 0; delivered < expected.height; ++delivered) {
        const zreps::testing::Row& row = loaded.rows[static_cast<size_t>(delivered)];
        if (row.index != delivered || row.count != 1)
            return "row " + std::to_string(delivered) + " delivered as index " + std::to_string(row.index) +
                   " count " + std::to_string(row.count);
        const int32_t y = bottomFirst ? expected.height - 1 - delivered : delivered;
        for (int32_t x = 0; x < width; ++x) {
            uint8_t rgb[3];
            if (bitsPerPixel == 24) {
                const size_t at = static_cast<size_t>(x) * 3;
                if (at + 2 >= row.bytes.size()) return "row " + std::to_string(y) + " is short";
                rgb[0] = row.bytes[at];
                rgb[1] = row.bytes[at + 1];
                rgb[2] = row.bytes[at + 2];
            } else {
                const int64_t bit = int64_t{x} * bitsPerPixel;
                const auto at = static_cast<size_t>(bit / 8);
                if (at >= row.bytes.size()) return "row " + std::to_string(y) + " is short";
                const int shift = 8 - bitsPerPixel - static_cast<int>(bit % 8);
                const int index = (row.bytes[at] >> shift) & ((1 << bitsPerPixel) - 1);
                if (index >= paletteEntries)
                    return "index " + std::to_string(index) + " beyond the palette's " + std::to_string(paletteEntries);
                const uint8_t* entry = &loaded.palette[static_cast<size_t>(index) * 4];  // blue, green, red, 0
                rgb[0] = entry[2];
                rgb[1] = entry[1];
                rgb[2] = entry[0];
            }
            for (int c = 0; c < 3; ++c) {
                const int channel = expected.channels == 1 ? 0 : c;
                const int want = expected.samples[(static_cast<size_t>(y) * width + x) * expected.channels + channel];
                if (std::abs(rgb[c] - want) > tolerance) {
                    char where[160];
                    std::snprintf(where, sizeof where, "pixel (%d, %d) is %02x%02x%02x, want %s%02x (within %d)", x, y,
                                  rgb[0], rgb[1], rgb[2], expected.channels == 1 ? "grey " : "", want, tolerance);
                    return where;
                }
            }
        }
    }
    return "";
}

// Odd and smaller than any producer's line or filter block.
constexpr int32_t kSmallBufferSize = 61;

// The module's reason for its last refusal on this thread, through its
// fltReason; "" when it has none or gave none.
std::string lastReason() {
    const auto entry = reinterpret_cast<FltReasonEntry>(reinterpret_cast<void (*)()>(module().symbol("fltReason")));
    if (entry == nullptr) return "";
    char text[FLT_REASON_SIZE] = {};
    entry(text, static_cast<int32_t>(sizeof text));
    return text;
}

// Every refusal of fltInfo or fltLoad must say why, in more than the words the
// evaluator falls back on when nothing more precise is known. Returns what is
// wrong with the reason ("" when it is fine) and keeps it in *reason.
std::string checkReason(int32_t result, std::string* reason) {
    if (result == FLT_OK) return "";
    *reason = lastReason();
    if (reason->empty()) return "result " + std::to_string(result) + " without a reason";
    if (reason->rfind("the evaluation stops", 0) == 0) return "result " + std::to_string(result) + " with the vague reason '" + *reason + "'";
    return "";
}

// Reads one corpus file through the module; an empty string when it loads exactly.
// `notRead` tells a file the module refused from one it read wrongly; every
// refusal's reason goes to *reason, and what is wrong with it to *reasonFault.
std::string compareWithExpectation(const CorpusFile& entry, bool* notRead, std::string* reason,
                                   std::string* reasonFault) {
    const FilterEntries entries = module().entries();
    const std::string path = corpusDir() + "/" + entry.file;
    *notRead = false;

    const zreps::testing::InfoOutcome identified = zreps::testing::identify(path, entries);
    *reasonFault = checkReason(identified.result, reason);
    if (!entry.holdsImage()) {
        const bool broken = entry.expected == "incomplete" || entry.expected.rfind("error:", 0) == 0;
        if (identified.result == FLT_NOT_RECOGNISED) return "";
        // data that ends early or that Ghostscript rejects: a load must not claim an image
        if (broken && identified.result != FLT_OK) return "";
        if (broken) {
            const int32_t result = zreps::testing::load(path, {}, entries).result;
            *reasonFault = checkReason(result, reason);
            if (result != FLT_OK) return "";
        }
        return "identified as " + std::to_string(identified.info.width) + " x " +
               std::to_string(identified.info.height) + " (result " + std::to_string(identified.result) +
               (broken ? ") and loaded, want an error for " : "), want not recognised for ") + entry.expected;
    }
    ExpectedImage expected;
    if (!readPnm(corpusDir() + "/" + entry.expected, &expected)) return "cannot read " + entry.expected;
    if (identified.result != FLT_OK) {
        *notRead = true;
        return "fltInfo returned " + std::to_string(identified.result) + ": " + *reason;
    }
    if (identified.info.format != FMT_EPS_RASTER || identified.info.width != expected.width ||
        identified.info.height != expected.height)
        return "identified as format " + std::to_string(identified.info.format) + ", " +
               std::to_string(identified.info.width) + " x " + std::to_string(identified.info.height) + ", want " +
               std::to_string(expected.width) + " x " + std::to_string(expected.height);

    const LoadOutcome loaded = zreps::testing::load(path, {}, entries);
    *reasonFault = checkReason(loaded.result, reason);
    if (loaded.result != FLT_OK) return "fltLoad returned " + std::to_string(loaded.result) + ": " + *reason;
    std::string difference = compareRows(loaded, expected, entry.tolerance);
    if (!difference.empty()) return difference;

    // A host may hand over a small buffer: reads then end at other places in the
    // data, and the rows must not change.
    zreps::testing::LoadOptions smallBuffer;
    smallBuffer.bufferSize = kSmallBufferSize;
    const LoadOutcome again = zreps::testing::load(path, smallBuffer, entries);
    if (again.result != FLT_OK)
        return "fltLoad with a " + std::to_string(kSmallBufferSize) + "-byte buffer returned " +
               std::to_string(again.result);
    if (again.rows.size() != loaded.rows.size() || again.palette != loaded.palette)
        return "a " + std::to_string(kSmallBufferSize) + "-byte buffer changes the rows or the palette";
    for (size_t y = 0; y < loaded.rows.size(); ++y)
        if (again.rows[y].bytes != loaded.rows[y].bytes)
            return "a " + std::to_string(kSmallBufferSize) + "-byte buffer changes row " + std::to_string(y);
    return "";
}

// The comparison, and on every path (refusals and errors too) nothing left behind.
std::string readThroughModule(const CorpusFile& entry, bool* notRead, std::string* reason, std::string* reasonFault) {
    zreps::testing::KernelScope kernel;
    const std::string difference = compareWithExpectation(entry, notRead, reason, reasonFault);
    if (!difference.empty()) return difference;
    if (kernel.leakedAllocations() != 0 || kernel.leakedHandles() != 0 || kernel.leakedPalettes() != 0)
        return "left " + std::to_string(kernel.leakedAllocations()) + " blocks, " +
               std::to_string(kernel.leakedHandles()) + " handles and " + std::to_string(kernel.leakedPalettes()) +
               " palettes behind";
    return "";
}

bool strict() {
    const char* value = std::getenv("ZREPS_PRODUCERS_STRICT");
    return value != nullptr && std::string(value) == "1";
}

class ProducerFile : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(ProducerFile, LoadsTheSamplesTheOracleRecorded) {
    const CorpusFile& entry = GetParam();
    FileResult& result = results()[entry.file];
    result.producer = entry.producer;
    const std::string missing = modulePresence();
    if (!missing.empty()) {
        result.outcome = Outcome::NotRead;
        result.detail = missing;
        FAIL() << missing;
    }
    bool notRead = false;
    std::string reasonFault;
    const std::string difference = readThroughModule(entry, &notRead, &result.reason, &reasonFault);
    // Whatever the module reads or refuses, a refusal always says why.
    EXPECT_EQ(reasonFault, "") << entry.file;
    if (!entry.holdsImage())
        result.outcome = difference.empty() ? Outcome::Refused : Outcome::Claimed;
    else
        result.outcome = difference.empty() ? Outcome::Exact : (notRead ? Outcome::NotRead : Outcome::Wrong);
    result.detail = difference;
    static const std::set<std::string> knownGood = readKnownGood();
    if (knownGood.count(entry.file) != 0 || strict()) {
        EXPECT_EQ(difference, "") << entry.file << " (" << entry.expected << ")";
    } else if (!difference.empty()) {
        GTEST_SKIP() << "not yet read exactly: " << difference;
    }
}

std::string testName(const ::testing::TestParamInfo<CorpusFile>& info) {
    std::string name = info.param.file.substr(info.param.file.find('/') + 1);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, ProducerFile, ::testing::ValuesIn(readManifest()), testName);

TEST(ProducerCorpus, IsPresentAndCoversTheKnownGoodFiles) {
    const std::vector<CorpusFile> files = readManifest();
    ASSERT_FALSE(files.empty()) << "no manifest.tsv in " << corpusDir();
    std::set<std::string> listed;
    for (const CorpusFile& entry : files) listed.insert(entry.file);
    for (const std::string& file : readKnownGood()) EXPECT_EQ(listed.count(file), 1u) << file << " is not in the manifest";
    EXPECT_EQ(modulePresence(), "");
}

// ZREPSF32, which --reader filter uses and --reader auto falls back on, reads
// few of these files; every one it refuses, at its identification or at its
// load, must say why through its fltReason too.
TEST(ProducerCorpus, EveryRefusalOfTheFilterReaderNamesAReason) {
    const ModuleLibrary filter(zreps::testing::binaryDir() + "/ZREPSF32.DLL");
    ASSERT_TRUE(filter.loaded());
    const FilterEntries entries = filter.entries();
    const auto reasonEntry = reinterpret_cast<FltReasonEntry>(reinterpret_cast<void (*)()>(filter.symbol("fltReason")));
    ASSERT_NE(reasonEntry, nullptr);
    auto reason = [&] {
        char text[FLT_REASON_SIZE] = {};
        reasonEntry(text, static_cast<int32_t>(sizeof text));
        return std::string(text);
    };
    std::map<std::string, int> byReason;
    int refused = 0, read = 0;
    for (const CorpusFile& entry : readManifest()) {
        const std::string path = corpusDir() + "/" + entry.file;
        const zreps::testing::InfoOutcome identified = zreps::testing::identify(path, entries);
        int32_t result = identified.result;
        std::string why = reason();
        if (result == FLT_OK) {
            EXPECT_EQ(why, "") << entry.file << ": a recognised file keeps a reason";
            result = zreps::testing::load(path, {}, entries).result;
            why = reason();
        }
        if (result == FLT_OK) {
            EXPECT_EQ(why, "") << entry.file << ": a loaded file keeps a reason";
            ++read;
            continue;
        }
        ++refused;
        EXPECT_NE(why, "") << entry.file << ": result " << result << " without a reason";
        // Counted by kind: every number stands as N (the digits of a name stay).
        std::string kind;
        for (size_t at = 0; at < why.size(); ++at) {
            const auto c = static_cast<unsigned char>(why[at]);
            const auto before = at == 0 ? ' ' : static_cast<unsigned char>(why[at - 1]);
            if (!std::isdigit(c) || std::isalpha(before))
                kind += why[at];
            else if (!std::isdigit(before))
                kind += 'N';
        }
        ++byReason[kind];
    }
    std::printf("\nZREPSF32: %d files read, %d refused\n%6s  %s\n", read, refused, "files", "refused because");
    for (const auto& [why, count] : byReason) std::printf("%6d  %s\n", count, why.c_str());
}

// Prints the table by producer once every file has run, and writes the
// per-file lines that report.sh reads.
class CorpusReport : public ::testing::Environment {
public:
    void TearDown() override {
        struct Counts { int files = 0, exact = 0, wrong = 0, notRead = 0, refused = 0, claimed = 0; };
        std::map<std::string, Counts> byProducer;
        for (const auto& [file, result] : results()) {
            Counts& counts = byProducer[result.producer];
            switch (result.outcome) {
            case Outcome::Exact: ++counts.files; ++counts.exact; break;
            case Outcome::Wrong: ++counts.files; ++counts.wrong; break;
            case Outcome::NotRead: ++counts.files; ++counts.notRead; break;
            case Outcome::Refused: ++counts.refused; break;
            case Outcome::Claimed: ++counts.claimed; break;
            }
        }
        if (byProducer.empty()) return;
        // files: those with an image; no-img: the others, refused/claimed by the module
        std::printf("\n%-16s %6s %6s %6s %6s %8s %15s\n", "producer", "files", "exact", "wrong", "unread", "%",
                    "no-img ref/clm");
        int files = 0, exact = 0;
        double weighted = 0;
        int producers = 0;
        for (const auto& [producer, counts] : byProducer) {
            const double share = counts.files ? 100.0 * counts.exact / counts.files : 0.0;
            std::printf("%-16s %6d %6d %6d %6d %7.1f%% %11d/%d\n", producer.c_str(), counts.files, counts.exact,
                        counts.wrong, counts.notRead, share, counts.refused, counts.claimed);
            files += counts.files;
            exact += counts.exact;
            if (counts.files) {
                weighted += share;
                ++producers;
            }
        }
        std::printf("%-16s %6d %6d %22.1f%%\n", "all files", files, exact, files ? 100.0 * exact / files : 0.0);
        std::printf("%-16s %6d %29.1f%%\n\n", "by producer", producers, producers ? weighted / producers : 0.0);
        // The refusals by reason, the byte offsets left out, so that the
        // commonest causes show.
        std::map<std::string, int> byReason;
        for (const auto& [file, result] : results()) {
            if (result.reason.empty()) continue;
            const std::string reason = result.reason.substr(0, result.reason.find(" (byte "));
            ++byReason[reason.substr(0, reason.find(": the image's data ends at byte"))];
        }
        if (!byReason.empty()) std::printf("%6s  %s\n", "files", "refused because");
        for (const auto& [reason, count] : byReason) std::printf("%6d  %s\n", count, reason.c_str());
        if (!byReason.empty()) std::printf("\n");
        if (const char* path = std::getenv("ZREPS_PRODUCERS_REPORT"); path != nullptr && *path != '\0') {
            std::ofstream out(path);
            static const char* const names[] = {"exact", "wrong", "unread", "refused", "claimed"};
            for (const auto& [file, result] : results())
                out << file << '\t' << result.producer << '\t' << names[static_cast<int>(result.outcome)] << '\t'
                    << result.detail << '\t' << result.reason << '\n';
        }
    }
};

const ::testing::Environment* const report = ::testing::AddGlobalTestEnvironment(new CorpusReport);

}  // namespace
