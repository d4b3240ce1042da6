// A stand-in for a media player or a desktop opener in the plugin tests: it
// writes the arguments it was started with, each followed by a NUL byte, to the
// file named by FW_RECORD_TO (whole, through a rename, so that a reader never
// sees half of it), and ends.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* target = std::getenv("FW_RECORD_TO");
    if (target == nullptr) {
        return 2;
    }
    const std::string partial = std::string(target) + ".part";
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    if (f == nullptr) {
        return 3;
    }
    for (int i = 1; i < argc; ++i) {
        std::fputs(argv[i], f);
        std::fputc('\0', f);
    }
    std::fclose(f);
    return std::rename(partial.c_str(), target) == 0 ? 0 : 4;
}
