// The lines of a project source file, for tests that check recorded spans.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

inline std::vector<std::string> source_lines(std::string_view path) {
    std::ifstream file(std::string(TALVO_SOURCE_DIR) + "/" + std::string(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}
