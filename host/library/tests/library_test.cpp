// libzreps through its C API: opening files and memory, what the info says,
// reading in every layout against what Ghostscript's image operators received
// (the producer corpus' expected rows), scaling, saving and reading back,
// bad arguments, and eight files read on eight threads at once.
#include <zreps/zreps.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string sourceDir() {
    const char* dir = std::getenv("ZREPS_SOURCE_DIR");
    // An unset or empty ZREPS_SOURCE_DIR falls back to the path built in at compile time. The
    // macro has to expand to a string literal, because "/../.." is joined to it by literal
    // concatenation.
    return dir != nullptr && *dir != '\0' ? dir : ZREPS_PRODUCERS_DIR "/../..";
}
std::string corpusDir() { return sourceDir() + "/tests/producers"; }

// Gives an empty string for a file that cannot be opened, without reporting it. readPnm turns that
// into false, since no header can be parsed from nothing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string scratchDir() {
    // The static is initialised by the first caller only, so every later call gets the same
    // folder, also from other threads.
    static const std::string dir = [] {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/zreps-library-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir;
}

// The library of the build folder's modules, opened once for the program.
zreps_library* library() {
    // One handle serves all the cases and all their threads. The lambda runs once, so a failed
    // open is reported once and later callers get whatever was left in made.
    static zreps_library* opened = [] {
        zreps_library* made = nullptr;
        char message[512] = "";
        // This pointer is null when the variable is unset, and it is handed to the library as it
        // is. binDir() below reads the same variable but falls back to the current directory.
        const char* folder = std::getenv("ZREPS_BIN_DIR");
        const zreps_status status = zreps_library_open(folder, &made, message, sizeof message);
        // ADD_FAILURE is used because it may stand in a function that returns a value, whereas the
        // ASSERT macros return without one.
        if (status != ZREPS_OK) ADD_FAILURE() << "zreps_library_open: " << message;
        return made;
    }();
    return opened;
}

// Opened before the first case: loading the modules takes kernel blocks that
// live as long as the modules do, which no case should be charged with.
class OpenLibrary : public ::testing::Environment {
public:
    // The result is dropped on purpose: the call is made for its side effect of filling the static
    // in library().
    void SetUp() override { library(); }
};
// Registration happens during static initialisation, before RUN_ALL_TESTS calls SetUp. GoogleTest
// takes ownership of the environment, so nothing here deletes it.
const auto* const openLibrary = ::testing::AddGlobalTestEnvironment(new OpenLibrary);

// Owns one image handle and closes it at the end of the scope, also when an ASSERT leaves a case
// early. The handle is kept after a refused open as well, because the refusal's message is read
// from it.
class Image {
public:
    Image() = default;
    ~Image() { zreps_image_close(image_); }
    // A copy would hold the same handle and close it a second time. Deleting the copies also
    // leaves the class without moves, so containers hold it through a pointer.
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    // Both open functions write straight into image_ and do not close an earlier handle, so each
    // object is opened once.
    zreps_status openPath(const std::string& path) { return zreps_image_open(library(), path.c_str(), &image_); }
    zreps_status openMemory(const std::string& bytes) {
        return zreps_image_open_memory(library(), bytes.data(), bytes.size(), &image_);
    }
    zreps_image* get() const { return image_; }
    zreps_info info() const {
        zreps_info info;
        // The size field has to be set before the call: a record whose size is one byte short is
        // refused, as LibraryArguments shows.
        info.size = sizeof info;
        EXPECT_EQ(zreps_image_info(image_, &info), ZREPS_OK);
        return info;
    }
    // The whole picture in a layout, through the row function.
    zreps_status read(zreps_layout layout, std::vector<unsigned char>& pixels) {
        // Cleared first, so that a read that delivers no rows leaves an empty vector, which the
        // refusal cases check for.
        pixels.clear();
        // The row function is a plain C callback, so its lambda can capture nothing, and all its
        // state travels through the user pointer in this record. A layout's value serves as its
        // bytes per pixel: a picture 96 wide read as RGB has rows of 96 * 3 = 288 bytes.
        struct Collect {
            std::vector<unsigned char>* pixels;
            size_t rowBytes;
            int expectedRow;
            bool inOrder;
        } collect{&pixels, static_cast<size_t>(info().width) * layout, 0, true};
        const zreps_status status = zreps_image_read_rows(
            image_, layout,
            [](void* user, int row, const unsigned char* bytes) {
                auto& c = *static_cast<Collect*>(user);
                // Rows have to arrive as 0, 1, 2 and so on. The flag is not set back, so a single
                // row out of place fails the read at the end, even if later ones match again.
                if (row != c.expectedRow++) c.inOrder = false;
                c.pixels->insert(c.pixels->end(), bytes, bytes + c.rowBytes);
                // Zero asks for the next row; a nonzero value would end the read with
                // ZREPS_ERR_STOPPED.
                return 0;
            },
            &collect);
        // This checks the order only, not that all rows came, so callers compare the size of
        // pixels with the one they expect.
        EXPECT_TRUE(collect.inOrder);
        return status;
    }

private:
    zreps_image* image_ = nullptr;
};

// A picture of its own for the saves and the big reads.
std::vector<unsigned char> pattern(int width, int height, int channels, unsigned seed) {
    // The cast comes first so that the whole product is computed in size_t and not in int.
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                // Each channel has its own slopes in x and y, so swapped channels, rows or columns
                // change the bytes. For x 2, y 1, channel 1 and seed 7 the value is 2 * 4 + 1 * 7
                // + 7 = 22. Sums past 255 wrap around.
                unsigned v = (x * (3 + c) + y * (5 + 2 * c) + seed) % 256;
                // Alpha has to be opaque, because RGBA reads give 255 for it and the save case
                // compares all four channels with what it wrote.
                if (channels == 4 && c == 3) v = 255;
                pixels[(static_cast<size_t>(y) * width + x) * channels + c] = static_cast<unsigned char>(v);
            }
    return pixels;
}

// ---- what opening says ------------------------------------------------------------

struct OpenCase {
    const char* name;
    std::string path;      // a file of the tree, or a made one
    bool memory;           // open its bytes instead
    // The status is expected from the open, and for a refused file from a later read as well.
    zreps_status status;
    // Width, height and channels are all 0 in the cases that are refused.
    int width, height;
    const char* module;
    int channels;
    const char* reasonPart;  // a part of the refusal's reason
};

// Replaces a file of the same name in the scratch folder. The temporary stream is destroyed at the
// end of its statement, so the bytes are flushed and the file is closed before the path is
// returned. Zero bytes inside the string are written too.
std::string madeFile(const std::string& name, const std::string& bytes) {
    const std::string path = scratchDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(LibraryOpen, SaysWhatEachFileHolds) {
    // Nothing below can run without the library, so this stops the case instead of failing on each
    // row.
    ASSERT_NE(library(), nullptr);
    const std::string clouds = sourceDir() + "/samples/clouds.eps";
    const std::string cloudsBytes = readFile(clouds);
    // The byte numbers in the reasons follow from the made texts. The first line is 15 bytes and
    // "/x 1 def" with its newline is 9, so the short text is 24 bytes long and setfancyscreen
    // begins at byte 24; with its own 14 letters and newline that file ends at byte 39. The last
    // string is given its length because it holds zero bytes, at which a plain C string would end.
    const OpenCase cases[] = {
        {"grey sample", clouds, false, ZREPS_OK, 96, 64, "ZREPSX32", 1, ""},
        {"grey sample from memory", clouds, true, ZREPS_OK, 96, 64, "ZREPSX32", 1, ""},
        {"colour producer file", corpusDir() + "/fixtures/cairo/pal24x17-rgb24-level2.eps", false, ZREPS_OK, 24, 17,
         "ZREPSX32", 3, ""},
        {"missing file", scratchDir() + "/missing.eps", false, ZREPS_ERR_OPEN, 0, 0, "", 0, "cannot open"},
        {"text", madeFile("notes.txt", "just words\n"), false, ZREPS_NOT_RECOGNISED, 0, 0, "", 0,
         "not recognised: the file begins neither with %!PS nor with a DOS EPS header"},
        {"text from memory", madeFile("notes2.txt", "%!PS-Adobe-3.0\n/x 1 def\n"), true, ZREPS_NOT_RECOGNISED, 0,
         0, "", 0,
         "not recognised: ZREPSX32: no image is painted; ZREPSF32: the file is only 24 bytes long; an EPS file has at "
         "least 30"},
        {"unknown name from memory", madeFile("notes3.txt", "%!PS-Adobe-3.0\n/x 1 def\nsetfancyscreen\n"), true,
         ZREPS_NOT_RECOGNISED, 0, 0, "", 0,
         "not recognised: ZREPSX32: setfancyscreen is not evaluated (byte 24); ZREPSF32: no statement ends in image or "
         "colorimage before the file ends (byte 39)"},
        {"empty memory", madeFile("empty.eps", ""), true, ZREPS_NOT_RECOGNISED, 0, 0, "", 0, "not recognised"},
        {"DOS EPS whose TIFF preview is cut",
         madeFile("dos.eps", std::string("\xC5\xD0\xD3\xC6\x1E\0\0\0\x10\0\0\0\0\0\0\0\0\0\0\0\x2E\0\0\0\x08\0\0\0\xFF\xFF"
                                          "%!PS\n%%EOF\nII*\0",
                                          46)),
         false, ZREPS_NOT_RECOGNISED, 0, 0, "", 0, "not recognised"},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        // The string from readFile is destroyed when this statement ends. The info, message and
        // read calls below come after that, so the memory cases also require the handle to work
        // without the caller's bytes.
        const zreps_status status = c.memory ? image.openMemory(readFile(c.path)) : image.openPath(c.path);
        EXPECT_EQ(status, c.status) << zreps_image_message(image.get());
        // A refused file still has to yield a handle, since the calls below ask it for the reason.
        ASSERT_NE(image.get(), nullptr);
        const zreps_info info = image.info();
        EXPECT_EQ(info.recognised, c.status == ZREPS_OK ? 1 : 0);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_STREQ(info.module, c.module);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_NE(std::string(info.reason).find(c.reasonPart), std::string::npos) << info.reason;
        const std::string json = zreps_image_info_json(image.get());
        // The JSON has to agree with the record's recognised field, so both are tested from the
        // same expected status.
        EXPECT_NE(json.find(c.status == ZREPS_OK ? "\"recognised\": true" : "\"recognised\": false"),
                  std::string::npos)
            << json;
        if (c.status != ZREPS_OK) {
            EXPECT_NE(std::string(zreps_image_message(image.get())).find(c.reasonPart), std::string::npos);
            std::vector<unsigned char> pixels;
            // Reading a refused handle returns the same status as opening it did, and the row
            // function must not be called at all.
            EXPECT_EQ(image.read(ZREPS_LAYOUT_RGB, pixels), c.status);
            EXPECT_TRUE(pixels.empty());
        }
    }
}

TEST(LibraryOpen, JsonHasTheFieldsOfEpsfiltersInfo) {
    Image image;
    ASSERT_EQ(image.openPath(sourceDir() + "/samples/clouds.eps"), ZREPS_OK);
    // Compared as a whole string, so the order of the fields, the spacing and the spelling are all
    // fixed here. The image size is 96 * 64 pixels at one byte each, 6144.
    EXPECT_STREQ(zreps_image_info_json(image.get()),
                 "{\"recognised\": true, \"format\": \"PostScript raster\", \"formatCode\": 16, \"width\": 96, "
                 "\"height\": 64, \"bitsPerPixel\": 8, \"imageSize\": 6144, \"compression\": \"None\", "
                 "\"colourSpace\": \"DeviceGray\", \"bitsPerComponent\": 8, \"module\": \"ZREPSX32\", \"images\": 1, "
                 "\"pieces\": 1}");
}

// ---- reading against Ghostscript -----------------------------------------------------

struct Expected {
    // Samples lie row by row with the channels of a pixel side by side, and channels is 1 or 3
    // once readPnm has succeeded.
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> samples;
};

// Reads a binary PNM file with one byte per sample into image. A false return may leave image
// partly filled, so callers use it only after true. A header with comment lines is refused,
// because a number is expected where the comment stands.
bool readPnm(const std::string& path, Expected& image) {
    const std::string bytes = readFile(path);
    std::istringstream in(bytes);
    std::string magic;
    int maximum = 0;
    in >> magic >> image.width >> image.height >> maximum;
    // A maximum above 255 would mean two bytes per sample, and a smaller one would need scaling,
    // so only 255 is accepted. The stream test also covers an empty file and one that could not be
    // opened.
    if (!in || (magic != "P5" && magic != "P6") || maximum != 255) return false;
    // Exactly one whitespace byte separates the header from the samples. Skipping whitespace in
    // general would also swallow first samples with values such as 10 or 32.
    in.get();
    image.channels = magic == "P5" ? 1 : 3;
    image.samples.resize(static_cast<size_t>(image.width) * image.height * image.channels);
    in.read(reinterpret_cast<char*>(image.samples.data()), static_cast<std::streamsize>(image.samples.size()));
    // A file with fewer samples than its header promises is refused; bytes after the last sample
    // are ignored.
    return static_cast<size_t>(in.gcount()) == image.samples.size();
}

struct CorpusEntry {
    std::string file, expected;
    // The largest difference allowed between any one sample and the expected one; 0 asks for
    // equality.
    int tolerance = 0;
    bool bottomUp = false;
};

// Every known-good file of the corpus that holds an image.
std::vector<CorpusEntry> corpusImages() {
    // Names are compared as whole lines with the manifest's first column. Blank lines and lines
    // that begin with # are left out.
    std::set<std::string> good;
    {
        std::ifstream in(corpusDir() + "/known_good.txt");
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line[0] != '#') good.insert(line);
    }
    // Entries keep the order of the manifest, so the cases that take every 37th or 97th entry pick
    // the same files on every run with the same corpus.
    std::vector<CorpusEntry> entries;
    std::ifstream in(corpusDir() + "/manifest.tsv");
    std::string line;
    // The manifest's first line is dropped before the loop, so it is not taken for an entry.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) fields.push_back(field);
        // Columns 0, 2, 3 and 4 are used below, so five fields are needed before any is indexed.
        // An empty last column yields no field, so such a line counts as shorter.
        if (fields.size() < 5 || good.count(fields[0]) == 0) continue;
        // The length is tested first, because size() - 4 is unsigned and would wrap around for a
        // shorter name. Entries whose expected result is not a .pnm file are passed over.
        if (fields[2].size() < 4 || fields[2].compare(fields[2].size() - 4, 4, ".pnm") != 0) continue;
        entries.push_back({fields[0], fields[2], std::atoi(fields[3].c_str()), fields[4] == "1"});
    }
    return entries;
}

// The Rec. 601 luma the library gives grey rows of colour pictures.
int luma(int red, int green, int blue) { return (299 * red + 587 * green + 114 * blue + 500) / 1000; }

// RGB is compared with the expected rows within the entry's tolerance. RGBA and grey are then
// compared exactly with the RGB just read, so the layouts must agree with each other even where a
// tolerance is allowed.
TEST(LibraryRead, EveryLayoutGivesWhatGhostscriptReceived) {
    const std::vector<CorpusEntry> entries = corpusImages();
    // An empty list would let the loop pass without reading anything, for instance when the corpus
    // folder is wrong.
    ASSERT_GT(entries.size(), 500u);
    for (const CorpusEntry& entry : entries) {
        SCOPED_TRACE(entry.file);
        Expected expected;
        ASSERT_TRUE(readPnm(corpusDir() + "/" + entry.expected, expected));
        Image image;
        ASSERT_EQ(image.openPath(corpusDir() + "/" + entry.file), ZREPS_OK) << zreps_image_message(image.get());
        ASSERT_EQ(image.info().width, expected.width);
        ASSERT_EQ(image.info().height, expected.height);
        bool colour = false;
        // The channel test stands in the loop condition, so one-channel rows skip the loop and
        // leave colour false. One pixel with unequal channels is enough to set it.
        for (size_t i = 0; expected.channels == 3 && i < expected.samples.size(); i += 3)
            colour = colour || expected.samples[i] != expected.samples[i + 1] ||
                     expected.samples[i + 1] != expected.samples[i + 2];
        // A palette of greys is grey, whatever the file calls it.
        if (colour) {
            // Checked in this direction only: a picture whose expected pixels are all grey may
            // report either channel count.
            EXPECT_EQ(image.info().channels, 3);
        }
        std::vector<unsigned char> rgb, grey, rgba;
        ASSERT_EQ(image.read(ZREPS_LAYOUT_RGB, rgb), ZREPS_OK) << zreps_image_message(image.get());
        ASSERT_EQ(image.read(ZREPS_LAYOUT_GREY, grey), ZREPS_OK);
        ASSERT_EQ(image.read(ZREPS_LAYOUT_RGBA, rgba), ZREPS_OK);
        const size_t pixels = static_cast<size_t>(expected.width) * expected.height;
        // The sizes are checked before the loops, which index all three vectors without further
        // tests.
        ASSERT_EQ(rgb.size(), 3 * pixels);
        ASSERT_EQ(grey.size(), pixels);
        ASSERT_EQ(rgba.size(), 4 * pixels);
        int worst = 0;
        for (int y = 0; y < expected.height; ++y) {
            // The corpus keeps the picture as the page shows it, and the library hands it top first.
            for (int x = 0; x < expected.width; ++x) {
                const size_t at = static_cast<size_t>(y) * expected.width + x;
                const size_t want = (static_cast<size_t>(y) * expected.width + x) * expected.channels;
                for (int c = 0; c < 3; ++c) {
                    // One-channel rows have a single sample per pixel, which all three RGB
                    // channels must match.
                    const int sample = expected.samples[want + (expected.channels == 1 ? 0 : c)];
                    // Both operands are promoted to int, so the difference can be negative before
                    // abs. Only the largest is kept, which gives one report for each file and not
                    // one for each pixel.
                    worst = std::max(worst, std::abs(rgb[3 * at + c] - sample));
                    ASSERT_EQ(rgba[4 * at + c], rgb[3 * at + c]);
                }
                ASSERT_EQ(rgba[4 * at + 3], 255);
                // The weights in luma add up to 1000, so equal channels come back unchanged and
                // grey pictures pass through the same test. Red 200, green 100, blue 50 gives
                // (124200 + 500) / 1000 = 124.
                ASSERT_EQ(grey[at], luma(rgb[3 * at], rgb[3 * at + 1], rgb[3 * at + 2]));
            }
        }
        EXPECT_LE(worst, entry.tolerance);
    }
}

TEST(LibraryRead, MemoryAndBufferReadsEqualTheFileRead) {
    const std::vector<CorpusEntry> entries = corpusImages();
    // A sample of the corpus is enough here, since the case above reads each file in full. 501
    // entries would give 14 files.
    for (size_t i = 0; i < entries.size(); i += 37) {
        SCOPED_TRACE(entries[i].file);
        const std::string path = corpusDir() + "/" + entries[i].file;
        Image fromFile, fromMemory;
        ASSERT_EQ(fromFile.openPath(path), ZREPS_OK);
        ASSERT_EQ(fromMemory.openMemory(readFile(path)), ZREPS_OK);
        std::vector<unsigned char> a, b;
        ASSERT_EQ(fromFile.read(ZREPS_LAYOUT_RGB, a), ZREPS_OK);
        ASSERT_EQ(fromMemory.read(ZREPS_LAYOUT_RGB, b), ZREPS_OK);
        EXPECT_EQ(a, b);
        // Into a buffer with a stride of its own; the padding is left alone.
        const zreps_info info = fromFile.info();
        const size_t rowBytes = 3 * static_cast<size_t>(info.width), stride = rowBytes + 5;
        // The last row needs no padding, so the buffer ends right after its pixels and the library
        // has to accept that size. For a picture of 24 by 17 the rows take 72 bytes and the stride
        // is 77, so the buffer is 77 * 16 + 72 = 1304 bytes. The fill value makes a write into the
        // padding visible.
        std::vector<unsigned char> buffer(stride * (info.height - 1) + rowBytes, 0xEE);
        ASSERT_EQ(zreps_image_read(fromMemory.get(), ZREPS_LAYOUT_RGB, buffer.data(), stride, buffer.size()),
                  ZREPS_OK);
        for (int y = 0; y < info.height; ++y) {
            ASSERT_TRUE(std::equal(a.begin() + y * rowBytes, a.begin() + (y + 1) * rowBytes,
                                   buffer.begin() + y * stride));
            // The last row has no padding byte, and looking for one would read past the end of the
            // buffer.
            if (y + 1 < info.height) {
                ASSERT_EQ(buffer[y * stride + rowBytes], 0xEE);
            }
        }
    }
}

// A picture from a pipe reads as it comes, once, with the pixels of its file.
TEST(LibraryRead, DescriptorsReadAPipeOnce) {
    // The setting belongs to the process and stays in force after this case. With the signal
    // ignored, write returns an error instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);  // a failed read closes the pipe under the writer
    const std::vector<CorpusEntry> entries = corpusImages();
    std::vector<std::string> paths;
    // The corpus files may fit into a pipe at once; the big one added below makes the reader and
    // the writer take turns.
    for (size_t i = 0; i < entries.size(); i += 97) paths.push_back(corpusDir() + "/" + entries[i].file);
    const std::vector<unsigned char> big = pattern(2000, 1500, 3, 5);
    char message[256];
    const std::string bigPath = scratchDir() + "/piped.eps";
    zreps_save_options hex;
    // Zeroed first, so that every option not set below has a defined value.
    std::memset(&hex, 0, sizeof hex);
    hex.size = sizeof hex;
    hex.level = 1;  // 18 MB of hexadecimal text, far more than a pipe holds
    ASSERT_EQ(zreps_save(library(), bigPath.c_str(), ZREPS_LAYOUT_RGB, 2000, 1500, big.data(), 6000, &hex, message,
                         sizeof message),
              ZREPS_OK);
    paths.push_back(bigPath);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        Image fromFile;
        ASSERT_EQ(fromFile.openPath(path), ZREPS_OK);
        std::vector<unsigned char> want, got;
        // The same file read by its path is the reference for what comes through the pipe.
        ASSERT_EQ(fromFile.read(ZREPS_LAYOUT_RGB, want), ZREPS_OK);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const std::string bytes = readFile(path);
        // The writer needs a thread of its own: once the pipe is full, write blocks until the
        // reader below has taken some bytes, and one thread doing both would wait for itself.
        std::thread writer([&] {
            size_t done = 0;
            while (done < bytes.size()) {
                // A write to a pipe may take only part of the bytes, so the loop goes on from
                // where the last one ended.
                const ssize_t wrote = write(ends[1], bytes.data() + done, bytes.size() - done);
                if (wrote <= 0) break;
                done += static_cast<size_t>(wrote);
            }
            // Closing the write end is what gives the reader its end of file; while it stays open,
            // a reader that wants more bytes keeps waiting.
            close(ends[1]);
        });
        {
            zreps_image* raw = nullptr;
            EXPECT_EQ(zreps_image_open_descriptor(library(), ends[0], &raw), ZREPS_OK);
            ASSERT_NE(raw, nullptr);
            zreps_info info;
            info.size = sizeof info;
            EXPECT_EQ(zreps_image_info(raw, &info), ZREPS_OK);
            EXPECT_EQ(info.width, fromFile.info().width);
            // The buffer has the size of the file read and the stride is the row without padding,
            // so the two vectors can be compared whole.
            got.resize(want.size());
            EXPECT_EQ(zreps_image_read(raw, ZREPS_LAYOUT_RGB, got.data(), 3 * static_cast<size_t>(info.width),
                                       got.size()),
                      ZREPS_OK)
                << zreps_image_message(raw);
            EXPECT_TRUE(got == want);
            // The same call again has to fail, because the bytes of a pipe are gone once they are
            // read. The message must name that reason.
            EXPECT_EQ(zreps_image_read(raw, ZREPS_LAYOUT_RGB, got.data(), 3 * static_cast<size_t>(info.width),
                                       got.size()),
                      ZREPS_ERR_READ);
            EXPECT_NE(std::string(zreps_image_message(raw)).find("reads once"), std::string::npos);
            zreps_image_close(raw);
        }
        // This comes before the join: a writer blocked on a full pipe gets an error from write
        // once no read end is open, and the join can then finish.
        close(ends[0]);  // a writer still writing ends on the closed pipe
        writer.join();
    }
    zreps_image* none = nullptr;
    // A descriptor that cannot be valid is refused as an argument, and the slot must stay null.
    EXPECT_EQ(zreps_image_open_descriptor(library(), -1, &none), ZREPS_ERR_ARGUMENT);
    EXPECT_EQ(none, nullptr);
}

// ---- bad arguments ---------------------------------------------------------------------

TEST(LibraryArguments, AreRefusedWithACode) {
    Image image;
    ASSERT_EQ(image.openPath(sourceDir() + "/samples/clouds.eps"), ZREPS_OK);
    // Large enough for the picture in any layout, so the buffer errors below come from the sizes
    // passed to the calls and not from the memory behind them.
    std::vector<unsigned char> buffer(96 * 64 * 4);
    auto noRow = [](void*, int, const unsigned char*) { return 0; };
    // The calls are made while the table is being built, in its order, and the loop below only
    // compares the codes they returned.
    struct Case {
        const char* name;
        zreps_status got, want;
    };
    // The refused opens share this slot, so one check after the loop shows that none of them
    // stored a handle.
    zreps_image* null = nullptr;
    zreps_info shortInfo;
    // One byte less than the record needs, which is enough to be refused.
    shortInfo.size = sizeof shortInfo - 1;
    // The sizes sit just past the limits of a picture of 96 by 64. A stride of 95 * 3 = 285 is
    // short of the 288 bytes of a row, and 18431 bytes are one short of the 18432 for all rows.
    // Half of SIZE_MAX times the rows does not fit into size_t, so a plain product would wrap
    // around and could look small enough. The last call stops at row 3 by returning 1.
    const Case cases[] = {
        {"open without a library", zreps_image_open(nullptr, "x", &null), ZREPS_ERR_ARGUMENT},
        {"open without a path", zreps_image_open(library(), nullptr, &null), ZREPS_ERR_ARGUMENT},
        {"open without a slot", zreps_image_open(library(), "x", nullptr), ZREPS_ERR_ARGUMENT},
        {"memory without bytes", zreps_image_open_memory(library(), nullptr, 10, &null), ZREPS_ERR_ARGUMENT},
        {"info of no image", zreps_image_info(nullptr, &shortInfo), ZREPS_ERR_ARGUMENT},
        {"info record too short", zreps_image_info(image.get(), &shortInfo), ZREPS_ERR_ARGUMENT},
        {"unknown layout", zreps_image_read_rows(image.get(), static_cast<zreps_layout>(2), noRow, nullptr),
         ZREPS_ERR_ARGUMENT},
        {"no row function", zreps_image_read_rows(image.get(), ZREPS_LAYOUT_GREY, nullptr, nullptr),
         ZREPS_ERR_ARGUMENT},
        {"stride shorter than a row", zreps_image_read(image.get(), ZREPS_LAYOUT_RGB, buffer.data(), 95 * 3, buffer.size()),
         ZREPS_ERR_BUFFER},
        {"buffer one byte short", zreps_image_read(image.get(), ZREPS_LAYOUT_RGB, buffer.data(), 96 * 3, 96 * 64 * 3 - 1),
         ZREPS_ERR_BUFFER},
        {"huge stride", zreps_image_read(image.get(), ZREPS_LAYOUT_GREY, buffer.data(), SIZE_MAX / 2, buffer.size()),
         ZREPS_ERR_BUFFER},
        {"scaled to nothing", zreps_image_read_scaled(image.get(), ZREPS_LAYOUT_GREY, 0, 10, noRow, nullptr),
         ZREPS_ERR_ARGUMENT},
        {"save without rows", zreps_save(library(), "x.eps", ZREPS_LAYOUT_GREY, 4, 4, nullptr, 4, nullptr, nullptr, 0),
         ZREPS_ERR_ARGUMENT},
        {"save of no width", zreps_save(library(), "x.eps", ZREPS_LAYOUT_GREY, 0, 4, buffer.data(), 4, nullptr, nullptr, 0),
         ZREPS_ERR_ARGUMENT},
        {"read stopped by the caller",
         zreps_image_read_rows(image.get(), ZREPS_LAYOUT_GREY, [](void*, int row, const unsigned char*) { return row == 3 ? 1 : 0; },
                               nullptr),
         ZREPS_ERR_STOPPED},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(null, nullptr);
    // The handle still reads after every refusal.
    std::vector<unsigned char> grey;
    // The same handle went through the refused reads and the stopped one, and has to deliver all
    // its rows from the start.
    EXPECT_EQ(image.read(ZREPS_LAYOUT_GREY, grey), ZREPS_OK);
    EXPECT_EQ(grey.size(), 96u * 64u);
}

// ---- which picture, and how it is turned ----------------------------------------------

std::string binDir() {
    // Used to find the epsfilter program, with the current directory as the fallback.
    const char* dir = std::getenv("ZREPS_BIN_DIR");
    return dir != nullptr && *dir != '\0' ? dir : ".";
}

std::string picturesDir() { return sourceDir() + "/host/library/tests/pictures"; }

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so each
// one closes the quoting, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What `epsfilter convert` gives with the options, as RGB rows (P6).
bool epsfilterConverts(const std::string& options, const std::string& path, Expected& image) {
    const std::string out = scratchDir() + "/epsfilter-out.ppm";
    // Every call writes to the same output name, so an earlier result is removed first and cannot
    // be taken for this one. For the same reason the function must not run on two threads at once.
    std::remove(out.c_str());
    // The options go in unquoted so that the shell splits them into words; the paths are quoted
    // because they have to stay whole.
    const std::string command = shellQuote(binDir() + "/epsfilter") + " " + options + " convert " + shellQuote(path) +
                                " " + shellQuote(out) + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return false;
    // One-channel output counts as a failure, as the callers compare it byte for byte with RGB
    // reads.
    return readPnm(out, image) && image.channels == 3;
}

// The values are not checked here, so the refusal cases can use it to build records that are out
// of range.
zreps_picture_options pictureOptions(int orientation, int image) {
    zreps_picture_options options;
    options.size = sizeof options;
    options.orientation = orientation;
    options.image = image;
    return options;
}

// Returns the handle's counts together with its current choice. The record's size is set first,
// because the library refuses one that is too short.
zreps_pictures picturesOf(zreps_image* image) {
    zreps_pictures pictures;
    pictures.size = sizeof pictures;
    EXPECT_EQ(zreps_image_pictures(image, &pictures), ZREPS_OK);
    return pictures;
}

struct ChoiceCase {
    const char* what;
    std::string file;
    int images;  // the pictures the file paints
    int pieces;  // the pieces of the first
};

// Producers' files that paint several pictures, or turn, flip or mirror their
// one picture on the page: each picture in each orientation, from a file and
// from memory, gives what epsfilter convert gives with the same options, and
// the page orientation of the first picture what Ghostscript shows.
TEST(LibraryPictures, EachPictureInEachOrientationAsEpsfilterGivesIt) {
    const std::string corpus = corpusDir() + "/fixtures/";
    const ChoiceCase cases[] = {
        {"gnuplot multiplot of three images", picturesDir() + "/gnuplot-three-images.eps", 3, 1},
        {"pnmtops turns a landscape picture (rgb)", corpus + "netpbm/rgb101x67-default.eps", 1, 1},
        {"pnmtops turns a landscape picture (grey)", corpus + "netpbm/grey101x67-default.eps", 1, 1},
        {"pnmtops turns a landscape picture (bilevel)", corpus + "netpbm/bit101x67-default.eps", 1, 1},
        {"GIMP: bottom-up data under a flipping CTM", corpus + "gimp/rgb13x7-level2-eps.eps", 1, 1},
        {"GIMP level 1 grey", corpus + "gimp/grey13x7-level1-eps.eps", 1, 1},
        {"gnuplot landscape page", corpus + "gnuplot/rgb13x7-postscript-color.eps", 1, 1},
        {"matplotlib flips the CTM", corpus + "matplotlib/rgb13x7-rgb-none.eps", 1, 1},
        {"Octave through gl2ps", corpus + "octave/rgb24x17-image-fltk-depsc.eps", 1, 1},
        {"Asymptote writes its images transposed", corpus + "asymptote/image-pens-24x17.eps", 1, 1},
        {"psnup turns the page", corpus + "psutils/pnm-rgb24x17-flate-psnup2.ps", 1, 1},
        {"pdftocairo landscape", corpus + "pdftocairo/rgb24x17-jpeg-ps.ps", 1, 1},
        {"tiff2ps strips joined", corpus + "tiff2ps/rgb101x67-strips-lzw-e3.eps", 1, 9},
    };
    // Keyed by full path, so a case's file can be looked up directly. Files from the pictures
    // folder are not found there and are compared with epsfilter only.
    std::map<std::string, CorpusEntry> ghostscript;
    for (const CorpusEntry& entry : corpusImages()) ghostscript[corpusDir() + "/" + entry.file] = entry;
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (int number = 1; number <= c.images; ++number)
            for (const int orientation : {ZREPS_ORIENTATION_PAGE, ZREPS_ORIENTATION_STORED}) {
                const std::string options = "--image " + std::to_string(number) + " --orientation " +
                                            (orientation == ZREPS_ORIENTATION_PAGE ? "page" : "stored");
                SCOPED_TRACE(options);
                Expected want;
                // epsfilter runs once for each picture and orientation, and both the file read and
                // the memory read are compared with its result.
                ASSERT_TRUE(epsfilterConverts(options, c.file, want));
                for (const bool memory : {false, true}) {
                    Image image;
                    ASSERT_EQ(memory ? image.openMemory(readFile(c.file)) : image.openPath(c.file), ZREPS_OK);
                    const zreps_picture_options chosen = pictureOptions(orientation, number);
                    // The choice is made before anything is asked of the handle, so the sizes, the
                    // info and the rows below all belong to the chosen picture.
                    ASSERT_EQ(zreps_image_choose(image.get(), &chosen), ZREPS_OK) << zreps_image_message(image.get());
                    const zreps_pictures pictures = picturesOf(image.get());
                    EXPECT_EQ(pictures.images, c.images);
                    // The table gives the number of pieces for the first picture only.
                    if (number == 1) {
                        EXPECT_EQ(pictures.pieces, c.pieces);
                    }
                    EXPECT_EQ(pictures.image, number);
                    EXPECT_EQ(pictures.orientation, orientation);
                    // The expected size comes from epsfilter's output, since the stored
                    // orientation of a turned picture swaps width and height.
                    EXPECT_EQ(image.info().width, want.width);
                    EXPECT_EQ(image.info().height, want.height);
                    std::vector<unsigned char> rgb;
                    ASSERT_EQ(image.read(ZREPS_LAYOUT_RGB, rgb), ZREPS_OK) << zreps_image_message(image.get());
                    EXPECT_TRUE(rgb == want.samples);
                    // The whole-buffer read takes the chosen picture's size.
                    std::vector<unsigned char> whole(want.samples.size());
                    ASSERT_EQ(zreps_image_read(image.get(), ZREPS_LAYOUT_RGB, whole.data(),
                                               static_cast<size_t>(want.width) * 3, whole.size()),
                              ZREPS_OK);
                    EXPECT_TRUE(whole == want.samples);
                }
                const auto known = ghostscript.find(c.file);
                // The corpus rows show the first picture as it appears on the page, so they fit no
                // other choice.
                if (number == 1 && orientation == ZREPS_ORIENTATION_PAGE && known != ghostscript.end()) {
                    // What the page shows, by Ghostscript's image operators.
                    Expected shown;
                    ASSERT_TRUE(readPnm(corpusDir() + "/" + known->second.expected, shown));
                    ASSERT_EQ(shown.width, want.width);
                    ASSERT_EQ(shown.height, want.height);
                    int worst = 0;
                    for (size_t i = 0; i < want.samples.size(); ++i) {
                        // The converted rows hold three samples per pixel. Against one-channel
                        // rows the index is divided by 3, so samples 6, 7 and 8 are all compared
                        // with pixel 2.
                        const int sample = shown.samples[shown.channels == 1 ? i / 3 : i];
                        worst = std::max(worst, std::abs(want.samples[i] - sample));
                    }
                    EXPECT_LE(worst, known->second.tolerance);
                }
            }
    }
}

// The default is the first picture as the page shows it; a turned picture's
// stored rows are its page's columns; choosing again goes back.
TEST(LibraryPictures, ChoosingAgainChangesTheHandlesPicture) {
    const std::string file = picturesDir() + "/gnuplot-three-images.eps";
    Image image;
    ASSERT_EQ(image.openPath(file), ZREPS_OK);
    // Read before any choice is made, so these are the defaults of a fresh handle.
    const zreps_pictures first = picturesOf(image.get());
    EXPECT_EQ(first.images, 3);
    EXPECT_EQ(first.image, 1);
    EXPECT_EQ(first.orientation, ZREPS_ORIENTATION_PAGE);
    EXPECT_EQ(image.info().width, 101);
    EXPECT_NE(std::string(zreps_image_info_json(image.get())).find("\"images\": 3, \"pieces\": 1}"),
              std::string::npos);
    std::vector<unsigned char> before, third, after;
    ASSERT_EQ(image.read(ZREPS_LAYOUT_RGB, before), ZREPS_OK);
    const zreps_picture_options pickThird = pictureOptions(ZREPS_ORIENTATION_PAGE, 3);
    ASSERT_EQ(zreps_image_choose(image.get(), &pickThird), ZREPS_OK);
    // The third picture differs in size from the first, which is 101 wide, so a choice that left
    // the size alone would show here.
    EXPECT_EQ(image.info().width, 24);
    EXPECT_EQ(image.info().height, 17);
    EXPECT_EQ(image.info().channels, 3);
    ASSERT_EQ(image.read(ZREPS_LAYOUT_RGB, third), ZREPS_OK);
    EXPECT_EQ(third.size(), 24u * 17u * 3u);
    const zreps_picture_options pickFirst = pictureOptions(ZREPS_ORIENTATION_PAGE, 1);
    ASSERT_EQ(zreps_image_choose(image.get(), &pickFirst), ZREPS_OK);
    ASSERT_EQ(image.read(ZREPS_LAYOUT_RGB, after), ZREPS_OK);
    // Going back has to give the same bytes as before the first choice, with nothing kept from the
    // third picture.
    EXPECT_TRUE(after == before);

    // pnmtops' turned picture: the stored rows are the page's columns, the
    // page's last row its first column.
    Image turned;
    ASSERT_EQ(turned.openPath(corpusDir() + "/fixtures/netpbm/grey101x67-default.eps"), ZREPS_OK);
    std::vector<unsigned char> page, stored;
    ASSERT_EQ(turned.read(ZREPS_LAYOUT_GREY, page), ZREPS_OK);
    // Kept in variables because info() follows the choice and reports the swapped size after the
    // next step.
    const int pageWidth = turned.info().width, pageHeight = turned.info().height;
    EXPECT_EQ(pageWidth, 67);
    EXPECT_EQ(pageHeight, 101);
    const zreps_picture_options keepStored = pictureOptions(ZREPS_ORIENTATION_STORED, 1);
    ASSERT_EQ(zreps_image_choose(turned.get(), &keepStored), ZREPS_OK);
    ASSERT_EQ(turned.info().width, pageHeight);
    ASSERT_EQ(turned.info().height, pageWidth);
    ASSERT_EQ(turned.read(ZREPS_LAYOUT_GREY, stored), ZREPS_OK);
    ASSERT_EQ(stored.size(), page.size());
    // The same samples, rearranged by a quarter turn (one way or the other).
    bool clockwise = true, counter = true;
    // Stored rows are as long as the page is high, hence the factor pageHeight. For the page of 67
    // by 101, its top left pixel is looked for at row 66, column 0 for the one turn and at row 0,
    // column 100 for the other. Each flag stays true only if all pixels agree, and one of the two
    // has to.
    for (int y = 0; y < pageHeight; ++y)
        for (int x = 0; x < pageWidth; ++x) {
            const unsigned char shown = page[static_cast<size_t>(y) * pageWidth + x];
            clockwise = clockwise && shown == stored[static_cast<size_t>(pageWidth - 1 - x) * pageHeight + y];
            counter = counter && shown == stored[static_cast<size_t>(x) * pageHeight + (pageHeight - 1 - y)];
        }
    EXPECT_TRUE(clockwise || counter);
}

// Two handles on one thread, and handles on threads of their own, each read
// the picture it chose: the choice belongs to the handle.
TEST(LibraryPictures, EachHandleKeepsItsOwnChoice) {
    const std::string file = picturesDir() + "/gnuplot-three-images.eps";
    // Each choice is first read by a handle that is alone, and these four results are what the
    // later reads are compared with.
    std::vector<std::vector<unsigned char>> alone(4);
    // Pictures 1, 2 and 3 as the page shows them, and picture 1 as stored.
    auto choiceOf = [](size_t i) {
        // Indices 0 to 2 are pictures 1 to 3 on the page, and index 3 is picture 1 as stored.
        return i == 3 ? pictureOptions(ZREPS_ORIENTATION_STORED, 1)
                      : pictureOptions(ZREPS_ORIENTATION_PAGE, static_cast<int>(i) + 1);
    };
    for (size_t i = 0; i < alone.size(); ++i) {
        Image image;
        ASSERT_EQ(image.openPath(file), ZREPS_OK);
        const zreps_picture_options chosen = choiceOf(i);
        ASSERT_EQ(zreps_image_choose(image.get(), &chosen), ZREPS_OK);
        ASSERT_EQ(image.read(ZREPS_LAYOUT_RGB, alone[i]), ZREPS_OK);
    }
    // Interleaved on one thread: open all, then read in turn.
    {
        // Image can be neither copied nor moved, so the vector holds pointers. All four handles
        // stay open until the block ends.
        std::vector<std::unique_ptr<Image>> images;
        for (size_t i = 0; i < alone.size(); ++i) {
            images.push_back(std::make_unique<Image>());
            ASSERT_EQ(images.back()->openPath(file), ZREPS_OK);
            const zreps_picture_options chosen = choiceOf(i);
            ASSERT_EQ(zreps_image_choose(images.back()->get(), &chosen), ZREPS_OK);
        }
        // Reading starts only after all the choices are made, so a choice shared between handles
        // would give every one of them the last. The index is unsigned, so it is tested before it
        // is decremented.
        for (size_t i = alone.size(); i-- > 0;) {
            std::vector<unsigned char> rgb;
            ASSERT_EQ(images[i]->read(ZREPS_LAYOUT_RGB, rgb), ZREPS_OK);
            EXPECT_TRUE(rgb == alone[i]) << i;
        }
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<unsigned char>> together(8);
        // Starts as a failure, so a slot counts as good only if its thread stored ZREPS_OK.
        std::vector<zreps_status> statuses(8, ZREPS_ERR_STOPPED);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < together.size(); ++i)
            threads.emplace_back([&, i] {
                // Each thread has its own handle and writes only to its own slots of the two
                // vectors. These have their full size before the threads start, so no element
                // moves. The index is captured by value because the loop goes on changing it.
                Image image;
                zreps_status status = i % 2 == 0 ? image.openPath(file) : image.openMemory(readFile(file));
                const zreps_picture_options chosen = choiceOf(i % 4);
                // Each step runs only if the one before it succeeded, so the stored status is that
                // of the first failure.
                if (status == ZREPS_OK) status = zreps_image_choose(image.get(), &chosen);
                if (status == ZREPS_OK) status = image.read(ZREPS_LAYOUT_RGB, together[i]);
                statuses[i] = status;
            });
        // All threads are joined before the results are compared and before the vectors they refer
        // to go out of scope.
        for (std::thread& thread : threads) thread.join();
        for (size_t i = 0; i < together.size(); ++i) {
            EXPECT_EQ(statuses[i], ZREPS_OK) << i;
            EXPECT_TRUE(together[i] == alone[i % 4]) << i;
        }
    }
}

// A picture of real size that pnmtops turns onto a portrait page: the page
// shows it a quarter turned, as epsfilter gives it, and the stored rows are
// the source's own.
TEST(LibraryPictures, PnmtopsTurnsARealSizePicture) {
    const int width = 640, height = 480;
    const std::vector<unsigned char> source = pattern(width, height, 3, 5);
    const std::string ppm = scratchDir() + "/landscape.ppm", eps = scratchDir() + "/landscape.eps";
    {
        // The stream has its own block so that the file is flushed and closed before pnmtops reads
        // it.
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        out.write(reinterpret_cast<const char*>(source.data()), static_cast<std::streamsize>(source.size()));
    }
    // Any nonzero result of the command skips the case, so it needs no pnmtops to pass.
    if (std::system(("pnmtops -quiet " + shellQuote(ppm) + " > " + shellQuote(eps) + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "pnmtops is not installed";
    Image image;
    ASSERT_EQ(image.openPath(eps), ZREPS_OK) << zreps_image_message(image.get());
    // The page is 480 wide and 640 high, so the source's width and height change places here and
    // in the loops below.
    ASSERT_EQ(image.info().width, height);
    ASSERT_EQ(image.info().height, width);
    std::vector<unsigned char> page, stored;
    ASSERT_EQ(image.read(ZREPS_LAYOUT_RGB, page), ZREPS_OK);
    Expected shown;
    ASSERT_TRUE(epsfilterConverts("", eps, shown));
    EXPECT_TRUE(page == shown.samples);
    // A quarter turn of the source, one way or the other.
    bool clockwise = true, counter = true;
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < height; ++x)
            for (int c = 0; c < 3; ++c) {
                const unsigned char sample = page[(static_cast<size_t>(y) * height + x) * 3 + c];
                // Pixel x, y of the page is looked up in the source at row height - 1 - x, column
                // y, so the top left one comes from row 479, column 0. The other turn takes it
                // from row 0, column 639.
                clockwise = clockwise && sample == source[(static_cast<size_t>(height - 1 - x) * width + y) * 3 + c];
                counter = counter && sample == source[(static_cast<size_t>(x) * width + (width - 1 - y)) * 3 + c];
            }
    EXPECT_TRUE(clockwise || counter);
    const zreps_picture_options keepStored = pictureOptions(ZREPS_ORIENTATION_STORED, 1);
    ASSERT_EQ(zreps_image_choose(image.get(), &keepStored), ZREPS_OK);
    EXPECT_EQ(image.info().width, width);
    EXPECT_EQ(image.info().height, height);
    ASSERT_EQ(image.read(ZREPS_LAYOUT_RGB, stored), ZREPS_OK);
    // The stored orientation has to undo nothing: it must be the bytes written to the PPM file,
    // without any tolerance.
    EXPECT_TRUE(stored == source);
    Expected kept;
    ASSERT_TRUE(epsfilterConverts("--orientation stored", eps, kept));
    EXPECT_TRUE(stored == kept.samples);
}

// Wrong choices say why, and leave the handle with the picture it had.
TEST(LibraryPictures, WrongChoicesAreRefusedAndChangeNothing) {
    const std::string file = picturesDir() + "/gnuplot-three-images.eps";
    Image image;
    ASSERT_EQ(image.openPath(file), ZREPS_OK);
    // The second picture is chosen because it is not the default, so a refusal that put the handle
    // back to picture 1 would be noticed.
    const zreps_picture_options second = pictureOptions(ZREPS_ORIENTATION_PAGE, 2);
    ASSERT_EQ(zreps_image_choose(image.get(), &second), ZREPS_OK);
    std::vector<unsigned char> before;
    ASSERT_EQ(image.read(ZREPS_LAYOUT_RGB, before), ZREPS_OK);
    // A copy of a choice that was just accepted, with only the size changed, so that nothing but
    // the size can be the cause of the refusal.
    zreps_picture_options shortRecord = second;
    shortRecord.size = sizeof shortRecord - 1;
    struct Case {
        const char* name;
        // A pointer, so that the table can also pass no record at all. The records are locals that
        // live as long as the table.
        const zreps_picture_options* options;
        zreps_status status;
        const char* message;
    };
    const zreps_picture_options zero = pictureOptions(ZREPS_ORIENTATION_PAGE, 0);
    const zreps_picture_options negative = pictureOptions(ZREPS_ORIENTATION_STORED, -5);
    const zreps_picture_options fourth = pictureOptions(ZREPS_ORIENTATION_PAGE, 4);
    const zreps_picture_options far = pictureOptions(ZREPS_ORIENTATION_STORED, 2147483647);
    const zreps_picture_options sideways = pictureOptions(2, 1);
    const zreps_picture_options minus = pictureOptions(-1, 1);
    // The first two kinds of refusal differ in their code: a number below 1 is a bad argument for
    // any file, while one above the count depends on this file and has its own status. The wrong
    // orientations come with image 1, which is valid.
    const Case cases[] = {
        {"no options", nullptr, ZREPS_ERR_ARGUMENT, "the picture options are missing or of the wrong size"},
        {"a short record", &shortRecord, ZREPS_ERR_ARGUMENT, "the picture options are missing or of the wrong size"},
        {"image 0", &zero, ZREPS_ERR_ARGUMENT, "image 0: pictures are counted from 1"},
        {"image -5", &negative, ZREPS_ERR_ARGUMENT, "image -5: pictures are counted from 1"},
        {"image 4 of 3", &fourth, ZREPS_ERR_NO_SUCH_IMAGE, "the file paints 3 images, not 4"},
        {"the largest image number", &far, ZREPS_ERR_NO_SUCH_IMAGE, "the file paints 3 images, not 2147483647"},
        {"orientation 2", &sideways, ZREPS_ERR_ARGUMENT, "unknown orientation 2 (page 0 or stored 1)"},
        {"orientation -1", &minus, ZREPS_ERR_ARGUMENT, "unknown orientation -1 (page 0 or stored 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zreps_image_choose(image.get(), c.options), c.status);
        EXPECT_NE(std::string(zreps_image_message(image.get())).find(c.message), std::string::npos)
            << zreps_image_message(image.get());
        const zreps_pictures pictures = picturesOf(image.get());
        // The handle is asked again after each refusal, and its choice, size and rows must still
        // be those of the second picture. The checks run inside the loop, so a change is reported
        // under the case that caused it.
        EXPECT_EQ(pictures.image, 2);
        EXPECT_EQ(pictures.orientation, ZREPS_ORIENTATION_PAGE);
        EXPECT_EQ(image.info().width, 24);
        EXPECT_EQ(image.info().recognised, 1);
        std::vector<unsigned char> rgb;
        ASSERT_EQ(image.read(ZREPS_LAYOUT_RGB, rgb), ZREPS_OK);
        EXPECT_TRUE(rgb == before);
    }
    EXPECT_EQ(zreps_image_choose(nullptr, &second), ZREPS_ERR_ARGUMENT);
    zreps_pictures shortPictures;
    shortPictures.size = sizeof shortPictures - 1;
    EXPECT_EQ(zreps_image_pictures(image.get(), &shortPictures), ZREPS_ERR_ARGUMENT);
    EXPECT_EQ(zreps_image_pictures(nullptr, &shortPictures), ZREPS_ERR_ARGUMENT);
    // The status has a fixed text of its own, apart from the message with the numbers that the
    // handle gives.
    EXPECT_STREQ(zreps_status_text(ZREPS_ERR_NO_SUCH_IMAGE), "the file paints fewer pictures");

    // A file of one picture, and a descriptor's picture once its read began.
    Image single;
    ASSERT_EQ(single.openPath(sourceDir() + "/samples/clouds.eps"), ZREPS_OK);
    const zreps_picture_options secondOfOne = pictureOptions(ZREPS_ORIENTATION_PAGE, 2);
    // With a single picture the message has to use the singular.
    EXPECT_EQ(zreps_image_choose(single.get(), &secondOfOne), ZREPS_ERR_NO_SUCH_IMAGE);
    EXPECT_NE(std::string(zreps_image_message(single.get())).find("the file paints 1 image, not 2"),
              std::string::npos)
        << zreps_image_message(single.get());

    // A file without a picture stays refused, for its own reason, whichever
    // picture is asked for.
    Image text;
    ASSERT_EQ(text.openPath(madeFile("words.txt", "just words, no picture\n")), ZREPS_NOT_RECOGNISED);
    // Number 2 would be too high for a file that paints nothing, yet the refusal must stay
    // ZREPS_NOT_RECOGNISED and not turn into ZREPS_ERR_NO_SUCH_IMAGE.
    for (const int number : {1, 2}) {
        SCOPED_TRACE(number);
        const zreps_picture_options chosen = pictureOptions(ZREPS_ORIENTATION_STORED, number);
        EXPECT_EQ(zreps_image_choose(text.get(), &chosen), ZREPS_NOT_RECOGNISED);
        EXPECT_NE(std::string(zreps_image_message(text.get())).find("not recognised: the file begins neither"),
                  std::string::npos)
            << zreps_image_message(text.get());
        // The default choice follows on the same handle, to show that the first attempt did not
        // replace the reason.
        const zreps_picture_options first = pictureOptions(ZREPS_ORIENTATION_PAGE, 1);
        EXPECT_EQ(zreps_image_choose(text.get(), &first), ZREPS_NOT_RECOGNISED);
        EXPECT_NE(std::string(zreps_image_message(text.get())).find("not recognised: the file begins neither"),
                  std::string::npos)
            << zreps_image_message(text.get());
        EXPECT_EQ(picturesOf(text.get()).images, 0);
    }
}

// A descriptor's picture may be chosen before its one read, from the bytes
// identification kept.
TEST(LibraryPictures, ADescriptorsPictureIsChosenBeforeItsRead) {
    const std::string file = picturesDir() + "/gnuplot-three-images.eps";
    Image fromFile;
    ASSERT_EQ(fromFile.openPath(file), ZREPS_OK);
    const zreps_picture_options third = pictureOptions(ZREPS_ORIENTATION_PAGE, 3);
    // The same choice on the file itself gives the expected rows.
    ASSERT_EQ(zreps_image_choose(fromFile.get(), &third), ZREPS_OK);
    std::vector<unsigned char> want;
    ASSERT_EQ(fromFile.read(ZREPS_LAYOUT_RGB, want), ZREPS_OK);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string bytes = readFile(file);
    // The bytes are written by a second thread, so a full pipe can be drained by the calls below
    // while it waits.
    std::thread writer([&] {
        std::signal(SIGPIPE, SIG_IGN);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = write(ends[1], bytes.data() + done, bytes.size() - done);
            if (wrote <= 0) break;
            done += static_cast<size_t>(wrote);
        }
        close(ends[1]);
    });
    zreps_image* piped = nullptr;
    EXPECT_EQ(zreps_image_open_descriptor(library(), ends[0], &piped), ZREPS_OK);
    // The choice comes between the open and the read; after the read it is refused, as the end of
    // the case shows.
    EXPECT_EQ(zreps_image_choose(piped, &third), ZREPS_OK) << zreps_image_message(piped);
    std::vector<unsigned char> got(want.size());
    // The third picture is 24 pixels wide, so this stride is its row without padding.
    EXPECT_EQ(zreps_image_read(piped, ZREPS_LAYOUT_RGB, got.data(), 24 * 3, got.size()), ZREPS_OK)
        << zreps_image_message(piped);
    EXPECT_TRUE(got == want);
    const zreps_picture_options first = pictureOptions(ZREPS_ORIENTATION_PAGE, 1);
    // Even a picture that exists cannot be chosen once the pipe has been read, and the status is
    // the one a second read would give.
    EXPECT_EQ(zreps_image_choose(piped, &first), ZREPS_ERR_READ);
    EXPECT_NE(std::string(zreps_image_message(piped)).find("reads once"), std::string::npos);
    zreps_image_close(piped);
    writer.join();
    close(ends[0]);
}

// ---- scaling -----------------------------------------------------------------------------

TEST(LibraryScale, AveragesEachOutputPixelsArea) {
    Image image;
    ASSERT_EQ(image.openPath(corpusDir() + "/fixtures/cairo/bit13x7-rgb24-level2.eps"), ZREPS_OK);
    const std::string big = sourceDir() + "/samples/clouds.eps";
    struct Case {
        std::string path;
        zreps_layout layout;
        int width, height;
    };
    // The sizes cover shrinking on both axes, one pixel for the whole picture, the picture's own
    // size, shrinking on one axis only, and enlarging.
    const Case cases[] = {
        {big, ZREPS_LAYOUT_GREY, 10, 7},  {big, ZREPS_LAYOUT_RGB, 1, 1},   {big, ZREPS_LAYOUT_GREY, 96, 64},
        {big, ZREPS_LAYOUT_RGBA, 33, 64}, {big, ZREPS_LAYOUT_GREY, 200, 100},
        {corpusDir() + "/fixtures/cairo/bit13x7-rgb24-level2.eps", ZREPS_LAYOUT_RGB, 5, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " to " + std::to_string(c.width) + "x" + std::to_string(c.height));
        Image source;
        ASSERT_EQ(source.openPath(c.path), ZREPS_OK);
        std::vector<unsigned char> full;
        // The expected averages are computed from a read at full size in the same layout, through
        // the same handle that is then scaled.
        ASSERT_EQ(source.read(c.layout, full), ZREPS_OK);
        const zreps_info info = source.info();
        const int channels = c.layout;
        struct Collect {
            // Rows are appended as they come and their index is not looked at, so rows in the
            // wrong order show up as wrong pixels below.
            std::vector<unsigned char> pixels;
            size_t rowBytes;
        } collect{{}, static_cast<size_t>(c.width) * channels};
        ASSERT_EQ(zreps_image_read_scaled(
                      source.get(), c.layout, c.width, c.height,
                      [](void* user, int, const unsigned char* row) {
                          auto& k = *static_cast<Collect*>(user);
                          k.pixels.insert(k.pixels.end(), row, row + k.rowBytes);
                          return 0;
                      },
                      &collect),
                  ZREPS_OK);
        ASSERT_EQ(collect.pixels.size(), static_cast<size_t>(c.width) * c.height * channels);
        for (int y = 0; y < c.height; ++y) {
            // An output pixel covers the source pixels from its rounded-down start up to the next
            // pixel's start. From 96 to 10 columns, pixel 3 covers 28 to 37. When enlarging, both
            // ends can be equal, and max then keeps one source pixel: from 96 to 200, pixel 1
            // covers only source pixel 0.
            const int y0 = y * info.height / c.height, y1 = std::max(y0 + 1, (y + 1) * info.height / c.height);
            for (int x = 0; x < c.width; ++x) {
                const int x0 = x * info.width / c.width, x1 = std::max(x0 + 1, (x + 1) * info.width / c.width);
                for (int k = 0; k < channels; ++k) {
                    long sum = 0, count = 0;
                    for (int sy = y0; sy < y1; ++sy)
                        for (int sx = x0; sx < x1; ++sx, ++count)
                            sum += full[(static_cast<size_t>(sy) * info.width + sx) * channels + k];
                    // Adding half the count rounds to the nearest value, with halves going up: a
                    // sum of 10 over 4 pixels gives (10 + 2) / 4 = 3.
                    ASSERT_EQ(collect.pixels[(static_cast<size_t>(y) * c.width + x) * channels + k],
                              (sum + count / 2) / count)
                        << "pixel " << x << "," << y;
                }
            }
        }
    }
}

// ---- saving ------------------------------------------------------------------------------

TEST(LibrarySave, WritesWhatReadsBack) {
    struct Case {
        const char* name;
        zreps_layout layout;
        int width, height, level, binary, preview;
    };
    // The rows vary the level, the binary and preview options and the layout, at widths and
    // heights that are mostly not round numbers.
    const Case cases[] = {
        {"grey level 3", ZREPS_LAYOUT_GREY, 640, 480, 3, 0, 0},
        {"grey level 1", ZREPS_LAYOUT_GREY, 301, 17, 1, 0, 0},
        {"colour level 2", ZREPS_LAYOUT_RGB, 257, 300, 2, 0, 0},
        {"colour binary", ZREPS_LAYOUT_RGB, 1000, 120, 3, 1, 0},
        {"colour with preview", ZREPS_LAYOUT_RGB, 600, 90, 0, 0, 1},
        {"RGBA shown as RGB", ZREPS_LAYOUT_RGBA, 130, 140, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> pixels = pattern(c.width, c.height, c.layout, 7);
        // All rows save to the same name, so each save after the first also has to replace an
        // existing file.
        const std::string path = scratchDir() + "/saved.eps";
        zreps_save_options options;
        std::memset(&options, 0, sizeof options);
        options.size = sizeof options;
        options.level = c.level;
        options.binary = c.binary;
        options.tiff_preview = c.preview;
        char message[256];
        ASSERT_EQ(zreps_save(library(), path.c_str(), c.layout, c.width, c.height, pixels.data(),
                             static_cast<size_t>(c.width) * c.layout, &options, message, sizeof message),
                  ZREPS_OK)
            << message;
        Image image;
        ASSERT_EQ(image.openPath(path), ZREPS_OK);
        std::vector<unsigned char> back;
        ASSERT_EQ(image.read(c.layout, back), ZREPS_OK);
        // The comparison is exact, so each combination in the table has to store the pixels
        // without loss. The RGBA row can match because pattern makes its alpha 255.
        EXPECT_EQ(back, pixels);
        // A file with a preview begins with the DOS EPS signature, and one without it begins
        // directly with the PostScript header.
        const std::string head = readFile(path).substr(0, 4);
        EXPECT_EQ(head, c.preview ? std::string("\xC5\xD0\xD3\xC6") : std::string("%!PS"));
    }
}

TEST(LibrarySave, FailureLeavesTheOldFile) {
    const std::string path = scratchDir() + "/kept.eps";
    // The temporary stream is closed at the end of the statement, so the old contents are on disk
    // before the save begins.
    std::ofstream(path) << "old contents";
    const std::vector<unsigned char> pixels = pattern(300, 200, 1, 3);
    // The row source gets its pixels and its call counter through the user pointer, as its lambda
    // cannot capture.
    struct Rows {
        const unsigned char* pixels;
        int calls;
    } rows{pixels.data(), 0};
    char message[256];
    EXPECT_EQ(zreps_save_rows(
                  library(), path.c_str(), ZREPS_LAYOUT_GREY, 300, 200,
                  [](void* user, int index, unsigned char* row) {
                      auto& r = *static_cast<Rows*>(user);
                      // The first 150 calls supply rows and call 151 returns 1, which ends the
                      // save with ZREPS_ERR_STOPPED while 50 of the 200 rows are still to come.
                      if (++r.calls > 150) return 1;  // the file is being written
                      std::memcpy(row, r.pixels + 300 * static_cast<size_t>(index), 300);
                      return 0;
                  },
                  &rows, nullptr, message, sizeof message),
              ZREPS_ERR_STOPPED);
    // The path must still hold what was there before, with nothing of the 150 rows that were
    // handed over.
    EXPECT_EQ(readFile(path), "old contents");
    EXPECT_EQ(zreps_save(library(), (scratchDir() + "/no/such/folder.eps").c_str(), ZREPS_LAYOUT_GREY, 300, 200,
                         pixels.data(), 300, nullptr, message, sizeof message),
              ZREPS_ERR_CREATE);
    // The message has to name the path, so that a caller can tell which file could not be created.
    EXPECT_NE(std::string(message).find("no/such"), std::string::npos) << message;
}

// ---- threads -------------------------------------------------------------------------------

TEST(LibraryThreads, EightFilesOnEightThreadsReadAsAlone) {
    const std::vector<CorpusEntry> entries = corpusImages();
    // Seven corpus files are taken at even steps. The limit in the loop is needed because the step
    // is rounded down: 510 entries give a step of 72, and an eighth index, 504, would still be
    // inside the list.
    std::vector<std::string> paths;
    // Different producers and shapes, the larger files of the corpus among them.
    for (size_t i = 0; paths.size() < 7 && i < entries.size(); i += entries.size() / 7)
        paths.push_back(corpusDir() + "/" + entries[i].file);
    // One big picture of our own, so that the reads overlap for a while.
    const std::vector<unsigned char> big = pattern(1500, 1200, 3, 11);
    const std::string bigPath = scratchDir() + "/big.eps";
    char message[256];
    ASSERT_EQ(zreps_save(library(), bigPath.c_str(), ZREPS_LAYOUT_RGB, 1500, 1200, big.data(), 4500, nullptr, message,
                         sizeof message),
              ZREPS_OK)
        << message;
    paths.push_back(bigPath);
    // Checked because the corpus could have supplied fewer than seven, and the case is meant to
    // run eight reads at once.
    ASSERT_EQ(paths.size(), 8u);

    // The vectors in alone are filled one file after the other and are the reference for all
    // rounds; those in together are cleared and filled anew by each round's reads.
    std::vector<std::vector<unsigned char>> alone(paths.size()), together(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        Image image;
        ASSERT_EQ(image.openPath(paths[i]), ZREPS_OK);
        ASSERT_EQ(image.read(ZREPS_LAYOUT_RGB, alone[i]), ZREPS_OK);
    }
    // Every slot starts as a failure; a thread replaces its own with the result of its open or
    // read.
    std::vector<zreps_status> statuses(paths.size(), ZREPS_ERR_STOPPED);
    // The reads are repeated because the way the threads overlap differs from run to run.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < paths.size(); ++i)
            threads.emplace_back([&, i] {
                // The handle is local to the thread, while the library behind it is shared by all
                // eight.
                Image image;
                // Half from memory, half from their files.
                zreps_status status = i % 2 == 0 ? image.openPath(paths[i]) : image.openMemory(readFile(paths[i]));
                if (status == ZREPS_OK) status = image.read(ZREPS_LAYOUT_RGB, together[i]);
                statuses[i] = status;
            });
        // The join makes the threads' writes visible here, so the vectors can be compared without
        // a lock.
        for (std::thread& thread : threads) thread.join();
        for (size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(statuses[i], ZREPS_OK) << paths[i];
            EXPECT_TRUE(together[i] == alone[i]) << paths[i];
        }
    }
}

}  // namespace
