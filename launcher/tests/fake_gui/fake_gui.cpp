// Stands in for ferrowisp-gui in the launcher's tests. Told by its environment:
//   FAKE_GUI_RECORD   file to write what it was given into (written last)
//   FAKE_GUI_STARTED  file created as soon as it runs
//   FAKE_GUI_RELEASE  file it waits for (up to a minute) before it records and ends
//   FAKE_GUI_EXIT     exit code, or "signal" to end by SIGKILL
//   FAKE_GUI_SAY      text written to standard output
// The record holds one entry per line, each "<kind> <length> <bytes>" so that any
// byte survives: "arg" for each argument (argv[0] first), "env" for each
// environment entry, "sigint" and "sigquit" with "default" or "ignored".
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

void entry(std::string& out, std::string_view kind, std::string_view value) {
    out += kind;
    out += ' ';
    out += std::to_string(value.size());
    out += ' ';
    out += value;
    out += '\n';
}

std::string_view disposition(int sig) {
    struct sigaction current {};
    ::sigaction(sig, nullptr, &current);
    return current.sa_handler == SIG_IGN ? "ignored" : "default";
}

const char* variable(const char* name) { return std::getenv(name); }

}  // namespace

int main(int argc, char** argv) {
    if (const char* started = variable("FAKE_GUI_STARTED")) {
        std::ofstream(started) << "started\n";
    }
    if (const char* release = variable("FAKE_GUI_RELEASE")) {
        for (int i = 0; i < 6000 && !std::filesystem::exists(release); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (const char* say = variable("FAKE_GUI_SAY")) {
        std::fputs(say, stdout);
        std::fflush(stdout);
    }

    std::string record;
    for (int i = 0; i < argc; ++i) {
        entry(record, "arg", argv[i]);
    }
    for (char** e = environ; *e != nullptr; ++e) {
        entry(record, "env", *e);
    }
    entry(record, "sigint", disposition(SIGINT));
    entry(record, "sigquit", disposition(SIGQUIT));
    if (const char* path = variable("FAKE_GUI_RECORD")) {
        // Written under another name and renamed, so a reader never sees half of it.
        const std::string partial = std::string(path) + ".part";
        std::ofstream(partial, std::ios::binary) << record;
        std::filesystem::rename(partial, path);
    }

    const char* code = variable("FAKE_GUI_EXIT");
    if (code != nullptr && std::string_view(code) == "signal") {
        ::kill(::getpid(), SIGKILL);
    }
    return code != nullptr ? std::atoi(code) : 0;
}
