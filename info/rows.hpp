// Tables of records as text (left-aligned columns two spaces apart, one token
// per cell, the last column unpadded) or CSV, written row by row: the widths
// come from the header and the widest value each column can hold, so nothing
// has to be measured first.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "output.hpp"

namespace talvo_info {

struct Column {
    std::string_view header;  // one token: snake_case
    std::size_t widest = 0;   // the widest value the column holds
};

class RowWriter {
public:
    RowWriter(Output& out, bool csv, std::initializer_list<Column> columns) : out_(out), csv_(csv) {
        std::vector<std::string> header;
        for (const Column& column : columns) {
            widths_.push_back(std::max(column.header.size(), column.widest));
            header.emplace_back(column.header);
        }
        row(header);
    }

    void row(const std::vector<std::string>& cells) {
        line_.clear();
        for (std::size_t i = 0; i < cells.size(); ++i) {
            line_ += cells[i];
            if (i + 1 == cells.size()) break;
            if (csv_) {
                line_ += ',';
            } else {
                line_.append(widths_[i] - std::min(widths_[i], cells[i].size()) + 2, ' ');
            }
        }
        line_ += '\n';
        out_.write(line_);
    }

private:
    Output& out_;
    bool csv_;
    std::vector<std::size_t> widths_;
    std::string line_;
};

}  // namespace talvo_info
