// Prints "WIDTH HEIGHT INKED COLOURS" of a PNG: its size, the pixels that are not white and
// the number of distinct colours, so that a test can tell a drawn page from a blank one.
#include <png.h>

#include <cstdio>
#include <set>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: png_stats FILE.png\n");
        return 2;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, argv[1]) == 0) {
        std::fprintf(stderr, "png_stats: %s: %s\n", argv[1], image.message);
        return 1;
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
        std::fprintf(stderr, "png_stats: %s: %s\n", argv[1], image.message);
        return 1;
    }
    long inked = 0;
    std::set<unsigned> colours;
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
        unsigned rgb = pixels[i] << 16 | pixels[i + 1] << 8 | pixels[i + 2];
        inked += rgb != 0xffffff;
        colours.insert(rgb);
    }
    std::printf("%u %u %ld %zu\n", image.width, image.height, inked, colours.size());
    return 0;
}
