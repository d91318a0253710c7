// Linked into every test program that runs under wine. Before any other
// code of the program's own, it creates the file that CHACHA20_LAUNCH_MARKER
// names: the launcher (cmake/wine-run.sh) can then tell a program that wine
// never started, which it may start again, from one that ran and failed.
#include <cstdio>
#include <cstdlib>

namespace {

struct LaunchMarker {
    LaunchMarker() {
        const char *path = std::getenv("CHACHA20_LAUNCH_MARKER");
        if (path == nullptr) return;
        if (std::FILE *file = std::fopen(path, "wb")) std::fclose(file);
    }
};

// The lowest priority a program may use: constructed before the program's
// other static objects, GoogleTest's registrations among them.
const LaunchMarker marker __attribute__((init_priority(101)));

} // namespace
