// Escaping for the machine-read report formats (JSON string text, XML
// attribute values and CDATA sections, and the seconds form both use), and
// the quoted rendering of outside text in the runner's own messages.
//
//   json_escape("a\"b\n")          -> a\"b\n (backslash escapes)
//   xml_escape_attribute("a<b")    -> a&lt;b
//   write_cdata("x\n")             -> <![CDATA[x]]>&#xA;<![CDATA[]]>
//   format_json_seconds(1500ms)    -> 1.5
//   debug_quote("ok\x1b\xff")      -> "ok\u{1b}\xFF"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace talvo_runner::report {

// The text of a JSON string without its quotes. Short escapes for " \ and
// b t n f r, \u00xx for the other control characters and DEL; every other
// byte, "/" and non-ASCII included, is copied.
std::string json_escape(std::string_view text);

// The text of an XML attribute value without its quotes: & < > " and the
// white space that attribute normalisation would flatten (tab, line feed,
// carriage return) as references. Bytes that are not UTF-8, and characters
// XML cannot hold at all, become U+FFFD so the document stays well-formed.
std::string xml_escape_attribute(std::string_view text);

// Captured output as CDATA sections on one line: "]]>" and "<?" split across
// sections, each line end as "&#xA;" between sections, no empty section
// between two line ends. Bytes that are not UTF-8, and characters XML cannot
// hold at all, become U+FFFD.
std::string write_cdata(std::string_view output);

// write_cdata over output that comes in pieces: the sections, line ends and
// splits come out as for the whole, wherever the pieces are cut.
class CdataWriter {
public:
    // Appends to `out` what `piece` (whole characters of valid UTF-8) gives so far.
    void feed(std::string_view piece, std::string& out);
    // The end of the output: closes the last section.
    void finish(std::string& out);

private:
    void start(std::string& out);
    void open_section(std::string& out);
    void write_held(std::string& out);

    bool started_ = false;
    bool open_ = false;         // a section is open
    std::size_t brackets_ = 0;  // "]" held back: they may begin "]]>"
    bool angle_ = false;        // "<" held back: it may begin "<?"
};

// `text` in double quotes, safe to show on a terminal, for a message about
// outside text such as an argument that is not UTF-8. `"`, `\` and tab, line
// feed and carriage return get their letter escapes (\" \\ \t \n \r); every
// other control character (C0, DEL and C1, U+0080 to U+009F) is `\u{...}`
// with its code point in lowercase hex without leading zeros (ESC: \u{1b});
// each byte that is not part of well-formed UTF-8 is `\x` and two uppercase
// hex digits (\xFF). Every other character is copied.
std::string debug_quote(std::string_view text);

// Seconds as the shortest decimal that reads back as the same double, never
// with an exponent: "0", "2", "0.000123", "1.5".
std::string format_json_seconds(std::chrono::nanoseconds elapsed);

}  // namespace talvo_runner::report
