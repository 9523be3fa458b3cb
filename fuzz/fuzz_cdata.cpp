// CDATA wrapping of captured output for the JUnit report: the result stays on
// one line, is valid UTF-8, and a conforming XML reader gets back the output
// as the writer promises it (invalid bytes and characters XML cannot hold as
// U+FFFD, everything else unchanged).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "report/escape.hpp"
#include "support/utf8.hpp"

namespace {

constexpr std::string_view OPEN = "<![CDATA[";
constexpr std::string_view CLOSE = "]]>";
constexpr std::string_view LINE_FEED = "&#xA;";
constexpr std::string_view CARRIAGE_RETURN = "&#xD;";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

void require(bool condition) {
    if (!condition) std::abort();
}

// What the writer promises to keep: valid UTF-8 without the characters XML
// 1.0 cannot hold (C0 controls other than tab, LF and CR; U+FFFE, U+FFFF).
std::string xml_text(std::string_view bytes) {
    const std::string valid = talvo_runner::replace_invalid_utf8(bytes);
    std::string out;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(valid[i]);
        const std::string_view rest = std::string_view(valid).substr(i, 3);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            out += REPLACEMENT;
        } else if (rest == "\xEF\xBF\xBE" || rest == "\xEF\xBF\xBF") {
            out += REPLACEMENT;
            i += 2;
        } else {
            out += valid[i];
        }
    }
    return out;
}

// Character data as an XML reader reports it: line ends in the raw document
// ("\r\n" and a lone "\r") read as "\n", inside CDATA sections too.
void append_normalised(std::string& out, std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            out += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            out += raw[i];
        }
    }
}

// Reads a run of CDATA sections and line-end references back into text.
// Only the first and the last section may be empty.
std::optional<std::string> read_back(std::string_view wrapped) {
    std::string out;
    for (bool first = true; !wrapped.empty(); first = false) {
        if (wrapped.starts_with(LINE_FEED)) {
            out += '\n';
            wrapped.remove_prefix(LINE_FEED.size());
        } else if (wrapped.starts_with(CARRIAGE_RETURN)) {
            out += '\r';
            wrapped.remove_prefix(CARRIAGE_RETURN.size());
        } else if (wrapped.starts_with(OPEN)) {
            wrapped.remove_prefix(OPEN.size());
            const std::size_t close = wrapped.find(CLOSE);
            if (close == std::string_view::npos) return std::nullopt;
            append_normalised(out, wrapped.substr(0, close));
            wrapped.remove_prefix(close + CLOSE.size());
            if (close == 0 && !first && !wrapped.empty()) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string wrapped = talvo_runner::report::write_cdata(bytes);
    require(wrapped.find('\n') == std::string::npos);
    require(wrapped.find('\r') == std::string::npos);
    require(talvo_runner::is_valid_utf8(wrapped));
    require(wrapped.starts_with(OPEN) && wrapped.ends_with(CLOSE));
    const std::optional<std::string> back = read_back(wrapped);
    require(back.has_value() && *back == xml_text(bytes));

    // Read back from disk in pieces, the output gives the same sections
    // wherever it is cut: here where the first byte says, and in the middle.
    const std::size_t first = size == 0 ? 0 : data[0] % (size + 1);
    const std::size_t second = std::max(first, size / 2);
    talvo_runner::Utf8Repair repair;
    talvo_runner::report::CdataWriter cdata;
    std::string in_pieces;
    for (const std::string_view piece :
         {bytes.substr(0, first), bytes.substr(first, second - first), bytes.substr(second)}) {
        std::string valid;
        repair.feed(piece, valid);
        cdata.feed(valid, in_pieces);
    }
    std::string valid;
    repair.finish(valid);
    cdata.feed(valid, in_pieces);
    cdata.finish(in_pieces);
    require(in_pieces == wrapped);
    return 0;
}
