// The --module=PATH argument of the benchmarks that load a module file: the
// path (default_path without one) and the other arguments, for
// benchmark::Initialize.
#pragma once

#include <cstring>
#include <string>
#include <vector>

inline std::string module_argument(int argc, char **argv, const char *default_path,
                                   std::vector<char *> &rest) {
    std::string path = default_path;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--module=", 9) == 0) {
            path = argv[i] + 9;
        } else {
            rest.push_back(argv[i]);
        }
    }
    return path;
}
