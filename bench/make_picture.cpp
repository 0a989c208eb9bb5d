// Writes a binary PPM (or with "grey" a PGM) of one of the kinds of picture
// the size benchmarks compare on, the same bytes for the same arguments:
//   photo       smooth colour fields with mild sensor noise and a few edges
//   screenshot  flat panels, rows of small glyphs and a gradient bar
//   noise       uniformly random samples
//   noise7      uniformly random samples of 7 bits, which the predictors make
//               less compressible (their differences take all 8 bits)
//   swirls      smooth swirls of colour (an RGBA picture's colour planes)
//
//   make_picture KIND SIZE OUT.ppm [grey]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Random {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
};

uint8_t clampByte(double value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

void photoRow(int y, int size, Random& random, uint8_t* row) {
    double fy = static_cast<double>(y) / size;
    for (int x = 0; x < size; ++x) {
        double fx = static_cast<double>(x) / size;
        double sky = 150 + 60 * std::sin(fx * 3.1 + fy * 1.7) + 30 * std::sin(fx * 11.3 - fy * 7.9);
        double ground = fy > 0.6 + 0.05 * std::sin(fx * 9) ? -70 : 0;  // a horizon
        int noise = static_cast<int>(random.next() % 9) - 4;
        row[x * 3 + 0] = clampByte(sky + ground + 20 * std::sin(fy * 13) + noise);
        row[x * 3 + 1] = clampByte(sky * 0.8 + ground * 0.5 + 25 * std::cos(fx * 17) + noise);
        row[x * 3 + 2] = clampByte(sky * 1.1 + ground * 1.2 - 30 * fy + noise);
    }
}

void screenshotRow(int y, int size, uint8_t* row) {
    for (int x = 0; x < size; ++x) {
        uint8_t r = 240, g = 240, b = 240;
        if (y % 512 < 28) {
            r = 40, g = 60, b = 110;  // a title bar
        } else if (x % 1024 < 180) {
            r = 220, g = 225, b = 232;  // a side panel
        } else if (y % 512 > 480) {
            uint8_t level = static_cast<uint8_t>(x * 255 / size);
            r = level, g = level, b = 255;  // a gradient bar
        }
        // Lines of glyphs: 7 x 12 cells with a pattern from the cell's number.
        int line = (y % 512 - 40) / 16, inCell = (y % 512 - 40) % 16;
        if (y % 512 >= 40 && y % 512 < 470 && x % 1024 >= 200 && inCell < 12) {
            int cell = (x % 1024 - 200) / 8, column = (x % 1024 - 200) % 8;
            uint32_t glyph = static_cast<uint32_t>(cell * 2654435761u + line * 40503u + (x / 1024) * 7 + (y / 512) * 13);
            bool ink = column < 7 && ((glyph >> ((inCell * 7 + column) % 29)) & 1) != 0 && (glyph % 11) != 0;
            if (ink) r = 20, g = 20, b = 30;
        }
        row[x * 3 + 0] = r;
        row[x * 3 + 1] = g;
        row[x * 3 + 2] = b;
    }
}

void swirlRow(int y, int size, uint8_t* row) {
    double cy = static_cast<double>(y) / size - 0.5;
    for (int x = 0; x < size; ++x) {
        double cx = static_cast<double>(x) / size - 0.5;
        double radius = std::sqrt(cx * cx + cy * cy), angle = std::atan2(cy, cx);
        double swirl = angle + radius * 18;
        row[x * 3 + 0] = clampByte(128 + 127 * std::sin(swirl));
        row[x * 3 + 1] = clampByte(128 + 127 * std::sin(swirl * 2 + 1));
        row[x * 3 + 2] = clampByte(128 + 127 * std::cos(swirl - radius * 5));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: make_picture photo|screenshot|noise|noise7|swirls SIZE OUT.ppm [grey]\n");
        return 2;
    }
    const char* kind = argv[1];
    int size = std::atoi(argv[2]);
    bool grey = argc > 4 && std::strcmp(argv[4], "grey") == 0;
    if (size < 1 || size > 65535) return 2;
    FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr) return 1;
    std::fprintf(out, "P%c\n%d %d\n255\n", grey ? '5' : '6', size, size);
    std::vector<uint8_t> row(static_cast<size_t>(size) * 3), greyRow(static_cast<size_t>(size));
    Random random{12345};
    for (int y = 0; y < size; ++y) {
        if (std::strcmp(kind, "photo") == 0) {
            photoRow(y, size, random, row.data());
        } else if (std::strcmp(kind, "screenshot") == 0) {
            screenshotRow(y, size, row.data());
        } else if (std::strcmp(kind, "swirls") == 0) {
            swirlRow(y, size, row.data());
        } else if (std::strcmp(kind, "noise7") == 0) {
            for (uint8_t& sample : row) sample = static_cast<uint8_t>(random.next() >> 24);
        } else {
            for (uint8_t& sample : row) sample = static_cast<uint8_t>(random.next() >> 23);
        }
        if (grey) {
            for (int x = 0; x < size; ++x)
                greyRow[static_cast<size_t>(x)] = static_cast<uint8_t>((row[x * 3] * 299 + row[x * 3 + 1] * 587 + row[x * 3 + 2] * 114 + 500) / 1000);
            if (std::fwrite(greyRow.data(), 1, greyRow.size(), out) != greyRow.size()) return 1;
        } else if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) {
            return 1;
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
