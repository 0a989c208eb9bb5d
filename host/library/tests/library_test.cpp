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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string sourceDir() {
    const char* dir = std::getenv("ZREPS_SOURCE_DIR");
    return dir != nullptr && *dir != '\0' ? dir : ZREPS_PRODUCERS_DIR "/../..";
}
std::string corpusDir() { return sourceDir() + "/tests/producers"; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string scratchDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/zreps-library-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir;
}

// The library of the build folder's modules, opened once for the program.
zreps_library* library() {
    static zreps_library* opened = [] {
        zreps_library* made = nullptr;
        char message[512] = "";
        const char* folder = std::getenv("ZREPS_BIN_DIR");
        const zreps_status status = zreps_library_open(folder, &made, message, sizeof message);
        if (status != ZREPS_OK) ADD_FAILURE() << "zreps_library_open: " << message;
        return made;
    }();
    return opened;
}

// Opened before the first case: loading the modules takes kernel blocks that
// live as long as the modules do, which no case should be charged with.
class OpenLibrary : public ::testing::Environment {
public:
    void SetUp() override { library(); }
};
const auto* const openLibrary = ::testing::AddGlobalTestEnvironment(new OpenLibrary);

class Image {
public:
    Image() = default;
    ~Image() { zreps_image_close(image_); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    zreps_status openPath(const std::string& path) { return zreps_image_open(library(), path.c_str(), &image_); }
    zreps_status openMemory(const std::string& bytes) {
        return zreps_image_open_memory(library(), bytes.data(), bytes.size(), &image_);
    }
    zreps_image* get() const { return image_; }
    zreps_info info() const {
        zreps_info info;
        info.size = sizeof info;
        EXPECT_EQ(zreps_image_info(image_, &info), ZREPS_OK);
        return info;
    }
    // The whole picture in a layout, through the row function.
    zreps_status read(zreps_layout layout, std::vector<unsigned char>& pixels) {
        pixels.clear();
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
                if (row != c.expectedRow++) c.inOrder = false;
                c.pixels->insert(c.pixels->end(), bytes, bytes + c.rowBytes);
                return 0;
            },
            &collect);
        EXPECT_TRUE(collect.inOrder);
        return status;
    }

private:
    zreps_image* image_ = nullptr;
};

// A picture of its own for the saves and the big reads.
std::vector<unsigned char> pattern(int width, int height, int channels, unsigned seed) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                unsigned v = (x * (3 + c) + y * (5 + 2 * c) + seed) % 256;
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
    zreps_status status;
    int width, height;
    const char* module;
    int channels;
    const char* reasonPart;  // a part of the refusal's reason
};

std::string madeFile(const std::string& name, const std::string& bytes) {
    const std::string path = scratchDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(LibraryOpen, SaysWhatEachFileHolds) {
    ASSERT_NE(library(), nullptr);
    const std::string clouds = sourceDir() + "/samples/clouds.eps";
    const std::string cloudsBytes = readFile(clouds);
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
        const zreps_status status = c.memory ? image.openMemory(readFile(c.path)) : image.openPath(c.path);
        EXPECT_EQ(status, c.status) << zreps_image_message(image.get());
        ASSERT_NE(image.get(), nullptr);
        const zreps_info info = image.info();
        EXPECT_EQ(info.recognised, c.status == ZREPS_OK ? 1 : 0);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_STREQ(info.module, c.module);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_NE(std::string(info.reason).find(c.reasonPart), std::string::npos) << info.reason;
        const std::string json = zreps_image_info_json(image.get());
        EXPECT_NE(json.find(c.status == ZREPS_OK ? "\"recognised\": true" : "\"recognised\": false"),
                  std::string::npos)
            << json;
        if (c.status != ZREPS_OK) {
            EXPECT_NE(std::string(zreps_image_message(image.get())).find(c.reasonPart), std::string::npos);
            std::vector<unsigned char> pixels;
            EXPECT_EQ(image.read(ZREPS_LAYOUT_RGB, pixels), c.status);
            EXPECT_TRUE(pixels.empty());
        }
    }
}

TEST(LibraryOpen, JsonHasTheFieldsOfEpsfiltersInfo) {
    Image image;
    ASSERT_EQ(image.openPath(sourceDir() + "/samples/clouds.eps"), ZREPS_OK);
    EXPECT_STREQ(zreps_image_info_json(image.get()),
                 "{\"recognised\": true, \"format\": \"PostScript raster\", \"formatCode\": 16, \"width\": 96, "
                 "\"height\": 64, \"bitsPerPixel\": 8, \"imageSize\": 6144, \"compression\": \"None\", "
                 "\"colourSpace\": \"DeviceGray\", \"bitsPerComponent\": 8, \"module\": \"ZREPSX32\", \"images\": 1, "
                 "\"pieces\": 1}");
}

// ---- reading against Ghostscript -----------------------------------------------------

struct Expected {
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> samples;
};

bool readPnm(const std::string& path, Expected& image) {
    const std::string bytes = readFile(path);
    std::istringstream in(bytes);
    std::string magic;
    int maximum = 0;
    in >> magic >> image.width >> image.height >> maximum;
    if (!in || (magic != "P5" && magic != "P6") || maximum != 255) return false;
    in.get();
    image.channels = magic == "P5" ? 1 : 3;
    image.samples.resize(static_cast<size_t>(image.width) * image.height * image.channels);
    in.read(reinterpret_cast<char*>(image.samples.data()), static_cast<std::streamsize>(image.samples.size()));
    return static_cast<size_t>(in.gcount()) == image.samples.size();
}

struct CorpusEntry {
    std::string file, expected;
    int tolerance = 0;
    bool bottomUp = false;
};

// Every known-good file of the corpus that holds an image.
std::vector<CorpusEntry> corpusImages() {
    std::set<std::string> good;
    {
        std::ifstream in(corpusDir() + "/known_good.txt");
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line[0] != '#') good.insert(line);
    }
    std::vector<CorpusEntry> entries;
    std::ifstream in(corpusDir() + "/manifest.tsv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) fields.push_back(field);
        if (fields.size() < 5 || good.count(fields[0]) == 0) continue;
        if (fields[2].size() < 4 || fields[2].compare(fields[2].size() - 4, 4, ".pnm") != 0) continue;
        entries.push_back({fields[0], fields[2], std::atoi(fields[3].c_str()), fields[4] == "1"});
    }
    return entries;
}

// The Rec. 601 luma the library gives grey rows of colour pictures.
int luma(int red, int green, int blue) { return (299 * red + 587 * green + 114 * blue + 500) / 1000; }

TEST(LibraryRead, EveryLayoutGivesWhatGhostscriptReceived) {
    const std::vector<CorpusEntry> entries = corpusImages();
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
        for (size_t i = 0; expected.channels == 3 && i < expected.samples.size(); i += 3)
            colour = colour || expected.samples[i] != expected.samples[i + 1] ||
                     expected.samples[i + 1] != expected.samples[i + 2];
        // A palette of greys is grey, whatever the file calls it.
        if (colour) {
            EXPECT_EQ(image.info().channels, 3);
        }
        std::vector<unsigned char> rgb, grey, rgba;
        ASSERT_EQ(image.read(ZREPS_LAYOUT_RGB, rgb), ZREPS_OK) << zreps_image_message(image.get());
        ASSERT_EQ(image.read(ZREPS_LAYOUT_GREY, grey), ZREPS_OK);
        ASSERT_EQ(image.read(ZREPS_LAYOUT_RGBA, rgba), ZREPS_OK);
        const size_t pixels = static_cast<size_t>(expected.width) * expected.height;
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
                    const int sample = expected.samples[want + (expected.channels == 1 ? 0 : c)];
                    worst = std::max(worst, std::abs(rgb[3 * at + c] - sample));
                    ASSERT_EQ(rgba[4 * at + c], rgb[3 * at + c]);
                }
                ASSERT_EQ(rgba[4 * at + 3], 255);
                ASSERT_EQ(grey[at], luma(rgb[3 * at], rgb[3 * at + 1], rgb[3 * at + 2]));
            }
        }
        EXPECT_LE(worst, entry.tolerance);
    }
}

TEST(LibraryRead, MemoryAndBufferReadsEqualTheFileRead) {
    const std::vector<CorpusEntry> entries = corpusImages();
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
        std::vector<unsigned char> buffer(stride * (info.height - 1) + rowBytes, 0xEE);
        ASSERT_EQ(zreps_image_read(fromMemory.get(), ZREPS_LAYOUT_RGB, buffer.data(), stride, buffer.size()),
                  ZREPS_OK);
        for (int y = 0; y < info.height; ++y) {
            ASSERT_TRUE(std::equal(a.begin() + y * rowBytes, a.begin() + (y + 1) * rowBytes,
                                   buffer.begin() + y * stride));
            if (y + 1 < info.height) {
                ASSERT_EQ(buffer[y * stride + rowBytes], 0xEE);
            }
        }
    }
}

// A picture from a pipe reads as it comes, once, with the pixels of its file.
TEST(LibraryRead, DescriptorsReadAPipeOnce) {
    std::signal(SIGPIPE, SIG_IGN);  // a failed read closes the pipe under the writer
    const std::vector<CorpusEntry> entries = corpusImages();
    std::vector<std::string> paths;
    for (size_t i = 0; i < entries.size(); i += 97) paths.push_back(corpusDir() + "/" + entries[i].file);
    const std::vector<unsigned char> big = pattern(2000, 1500, 3, 5);
    char message[256];
    const std::string bigPath = scratchDir() + "/piped.eps";
    zreps_save_options hex;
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
        ASSERT_EQ(fromFile.read(ZREPS_LAYOUT_RGB, want), ZREPS_OK);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const std::string bytes = readFile(path);
        std::thread writer([&] {
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t wrote = write(ends[1], bytes.data() + done, bytes.size() - done);
                if (wrote <= 0) break;
                done += static_cast<size_t>(wrote);
            }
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
            got.resize(want.size());
            EXPECT_EQ(zreps_image_read(raw, ZREPS_LAYOUT_RGB, got.data(), 3 * static_cast<size_t>(info.width),
                                       got.size()),
                      ZREPS_OK)
                << zreps_image_message(raw);
            EXPECT_TRUE(got == want);
            EXPECT_EQ(zreps_image_read(raw, ZREPS_LAYOUT_RGB, got.data(), 3 * static_cast<size_t>(info.width),
                                       got.size()),
                      ZREPS_ERR_READ);
            EXPECT_NE(std::string(zreps_image_message(raw)).find("reads once"), std::string::npos);
            zreps_image_close(raw);
        }
        close(ends[0]);  // a writer still writing ends on the closed pipe
        writer.join();
    }
    zreps_image* none = nullptr;
    EXPECT_EQ(zreps_image_open_descriptor(library(), -1, &none), ZREPS_ERR_ARGUMENT);
    EXPECT_EQ(none, nullptr);
}

// ---- bad arguments ---------------------------------------------------------------------

TEST(LibraryArguments, AreRefusedWithACode) {
    Image image;
    ASSERT_EQ(image.openPath(sourceDir() + "/samples/clouds.eps"), ZREPS_OK);
    std::vector<unsigned char> buffer(96 * 64 * 4);
    auto noRow = [](void*, int, const unsigned char*) { return 0; };
    struct Case {
        const char* name;
        zreps_status got, want;
    };
    zreps_image* null = nullptr;
    zreps_info shortInfo;
    shortInfo.size = sizeof shortInfo - 1;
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
    EXPECT_EQ(image.read(ZREPS_LAYOUT_GREY, grey), ZREPS_OK);
    EXPECT_EQ(grey.size(), 96u * 64u);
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
        ASSERT_EQ(source.read(c.layout, full), ZREPS_OK);
        const zreps_info info = source.info();
        const int channels = c.layout;
        struct Collect {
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
            const int y0 = y * info.height / c.height, y1 = std::max(y0 + 1, (y + 1) * info.height / c.height);
            for (int x = 0; x < c.width; ++x) {
                const int x0 = x * info.width / c.width, x1 = std::max(x0 + 1, (x + 1) * info.width / c.width);
                for (int k = 0; k < channels; ++k) {
                    long sum = 0, count = 0;
                    for (int sy = y0; sy < y1; ++sy)
                        for (int sx = x0; sx < x1; ++sx, ++count)
                            sum += full[(static_cast<size_t>(sy) * info.width + sx) * channels + k];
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
        EXPECT_EQ(back, pixels);
        const std::string head = readFile(path).substr(0, 4);
        EXPECT_EQ(head, c.preview ? std::string("\xC5\xD0\xD3\xC6") : std::string("%!PS"));
    }
}

TEST(LibrarySave, FailureLeavesTheOldFile) {
    const std::string path = scratchDir() + "/kept.eps";
    std::ofstream(path) << "old contents";
    const std::vector<unsigned char> pixels = pattern(300, 200, 1, 3);
    struct Rows {
        const unsigned char* pixels;
        int calls;
    } rows{pixels.data(), 0};
    char message[256];
    EXPECT_EQ(zreps_save_rows(
                  library(), path.c_str(), ZREPS_LAYOUT_GREY, 300, 200,
                  [](void* user, int index, unsigned char* row) {
                      auto& r = *static_cast<Rows*>(user);
                      if (++r.calls > 150) return 1;  // the file is being written
                      std::memcpy(row, r.pixels + 300 * static_cast<size_t>(index), 300);
                      return 0;
                  },
                  &rows, nullptr, message, sizeof message),
              ZREPS_ERR_STOPPED);
    EXPECT_EQ(readFile(path), "old contents");
    EXPECT_EQ(zreps_save(library(), (scratchDir() + "/no/such/folder.eps").c_str(), ZREPS_LAYOUT_GREY, 300, 200,
                         pixels.data(), 300, nullptr, message, sizeof message),
              ZREPS_ERR_CREATE);
    EXPECT_NE(std::string(message).find("no/such"), std::string::npos) << message;
}

// ---- threads -------------------------------------------------------------------------------

TEST(LibraryThreads, EightFilesOnEightThreadsReadAsAlone) {
    const std::vector<CorpusEntry> entries = corpusImages();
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
    ASSERT_EQ(paths.size(), 8u);

    std::vector<std::vector<unsigned char>> alone(paths.size()), together(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        Image image;
        ASSERT_EQ(image.openPath(paths[i]), ZREPS_OK);
        ASSERT_EQ(image.read(ZREPS_LAYOUT_RGB, alone[i]), ZREPS_OK);
    }
    std::vector<zreps_status> statuses(paths.size(), ZREPS_ERR_STOPPED);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < paths.size(); ++i)
            threads.emplace_back([&, i] {
                Image image;
                // Half from memory, half from their files.
                zreps_status status = i % 2 == 0 ? image.openPath(paths[i]) : image.openMemory(readFile(paths[i]));
                if (status == ZREPS_OK) status = image.read(ZREPS_LAYOUT_RGB, together[i]);
                statuses[i] = status;
            });
        for (std::thread& thread : threads) thread.join();
        for (size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(statuses[i], ZREPS_OK) << paths[i];
            EXPECT_TRUE(together[i] == alone[i]) << paths[i];
        }
    }
}

}  // namespace
