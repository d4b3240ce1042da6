// ferrowisp-gui: the program entry.
#include <cstdio>
#include <string>
#include <vector>

#include "core/version.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-V" || args[0] == "--version")) {
        std::printf("Ferrowisp %.*s\n", static_cast<int>(core::version.size()), core::version.data());
        return 0;
    }
    std::fputs("Ferrowisp could not start: this build offers only --version so far\n", stderr);
    return 1;
}
