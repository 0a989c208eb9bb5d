// The near-limit figure for the standard writer's Flate data: the samples of
// a binary PGM or PPM deflated by zlib at one level, no predictor, no text
// encoding, nothing written. Prints the compressed size.
//
//   deflate_samples FILE.pnm [LEVEL]      (LEVEL 6 when not given)
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: deflate_samples FILE.pnm [LEVEL]\n");
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) return 1;
    // The header: magic, width, height, maxval, one white space.
    int width = 0, height = 0, maxval = 0;
    char magic[3] = {};
    if (std::fscanf(in, "%2s %d %d %d", magic, &width, &height, &maxval) != 4 || std::fgetc(in) == EOF) return 1;
    z_stream z{};
    if (deflateInit(&z, argc > 2 ? std::atoi(argv[2]) : 6) != Z_OK) return 1;
    std::vector<unsigned char> block(1 << 20), out(1 << 16);
    unsigned long long compressed = 0;
    for (;;) {
        size_t got = std::fread(block.data(), 1, block.size(), in);
        int flush = got < block.size() ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = block.data();
        z.avail_in = static_cast<uInt>(got);
        int result;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            result = deflate(&z, flush);
            compressed += out.size() - z.avail_out;
        } while (z.avail_out == 0);
        if (flush == Z_FINISH && result == Z_STREAM_END) break;
        if (flush == Z_FINISH) return 1;
    }
    deflateEnd(&z);
    std::fclose(in);
    std::printf("%llu\n", compressed);
    return 0;
}
