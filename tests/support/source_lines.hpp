// The lines of a project source file, for tests that check recorded spans.
#pragma once

#include <gtest/gtest.h>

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

// The text a check's recorded span covers in its source: one line, inside it.
// Empty (after a test failure) when the span does not fit the file.
template <class Descriptor>
std::string spanned_text(const Descriptor& check) {
    const auto& site = check.site;
    const auto lines = source_lines(site.source_path);
    EXPECT_EQ(site.start_line, site.end_line);
    if (site.start_line < 1 || site.start_line > lines.size()) {
        ADD_FAILURE() << "line " << site.start_line << " is not in " << site.source_path;
        return {};
    }
    const std::string& line = lines[site.start_line - 1];
    if (site.start_col < 1 || site.end_col < site.start_col || site.end_col - 1 > line.size()) {
        ADD_FAILURE() << "columns " << site.start_col << "-" << site.end_col << " are not in line "
                      << site.start_line;
        return {};
    }
    return line.substr(site.start_col - 1, site.end_col - site.start_col);
}
