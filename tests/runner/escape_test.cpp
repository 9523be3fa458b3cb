// Escaping for the JSON-lines and JUnit reports, their seconds form, and the
// quoted rendering in the runner's messages.
#include "report/escape.hpp"

#include "support/utf8.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace talvo_runner::report {
namespace {

using namespace std::string_view_literals;

struct Row {
    std::string_view input;
    std::string_view expected;
};

TEST(Escape, Json) {
    const Row rows[] = {
        {"plain name::x", "plain name::x"},
        {R"(say "hi")", R"(say \"hi\")"},
        {R"(a\b)", R"(a\\b)"},
        {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
        {"\x00\x01\x1f"sv, R"(\u0000\u0001\u001f)"},
        {"\x1b[31m", R"(\u001b[31m)"},
        {"\x7f", R"(\u007f)"},
        {"\x0b", R"(\u000b)"},
        {"a/b é ✓", "a/b é ✓"},
        {"fixture::weird \"q\" \\ \t é/", R"(fixture::weird \"q\" \\ \t é/)"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(json_escape(row.input), row.expected);
    }
}

TEST(Escape, XmlAttribute) {
    const Row rows[] = {
        {"memory::tests", "memory::tests"},
        {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
        {R"(say "hi")", "say &quot;hi&quot;"},
        {"'single'", "'single'"},
        // Attribute normalisation would turn these into spaces.
        {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
        {"fixture::weird \"q\" \\ \t é/", "fixture::weird &quot;q&quot; \\ &#x9; é/"},
        // Not representable in XML at all, and not UTF-8: replaced.
        {"a\x01z\x1b", "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
        {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},
        {"bad \xff", "bad \xEF\xBF\xBD"},
        {"\x7f", "\x7f"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(xml_escape_attribute(row.input), row.expected);
    }
}

TEST(Escape, Cdata) {
    const Row rows[] = {
        {"hello", "<![CDATA[hello]]>"},
        {"a]]>b\n", "<![CDATA[a]]]]><![CDATA[>b]]>&#xA;<![CDATA[]]>"},
        {"x\n\ny", "<![CDATA[x]]>&#xA;&#xA;<![CDATA[y]]>"},
        {"<?", "<![CDATA[<]]><![CDATA[?]]>"},
        {"a<?x?>b", "<![CDATA[a<]]><![CDATA[?x?>b]]>"},
        {"]]>", "<![CDATA[]]]]><![CDATA[>]]>"},
        {"]]]>>", "<![CDATA[]]]]]><![CDATA[>>]]>"},
        {"\n", "<![CDATA[]]>&#xA;<![CDATA[]]>"},
        {"\n\n\n", "<![CDATA[]]>&#xA;&#xA;&#xA;<![CDATA[]]>"},
        {"\nx", "<![CDATA[]]>&#xA;<![CDATA[x]]>"},
        // What fixture::prints_xml_specials prints.
        {"a]]>b\n<?x\n\nend",
         "<![CDATA[a]]]]><![CDATA[>b]]>&#xA;<![CDATA[<]]><![CDATA[?x]]>&#xA;&#xA;"
         "<![CDATA[end]]>"},
        // Output that itself holds an empty section's opening before a line
        // end keeps it: only sections made by the splitting are dropped.
        {"a<![CDATA[\nb", "<![CDATA[a<![CDATA[]]>&#xA;<![CDATA[b]]>"},
        {"<![CDATA[]]>", "<![CDATA[<![CDATA[]]]]><![CDATA[>]]>"},
        // Invalid UTF-8 and characters XML cannot hold become U+FFFD.
        {"bad \xff\xfe bytes\n", "<![CDATA[bad \xEF\xBF\xBD\xEF\xBF\xBD bytes]]>&#xA;<![CDATA[]]>"},
        {"\x1b[31mred\x1b[0m\tok\r",
         "<![CDATA[\xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m\tok]]>&#xD;<![CDATA[]]>"},
        // A carriage return leaves the section, or a reader would read a line feed.
        {"a\r\nb", "<![CDATA[a]]>&#xD;&#xA;<![CDATA[b]]>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(write_cdata(row.input), row.expected);
    }
}

// Output read back in pieces, cut anywhere, repairs and escapes exactly as
// the whole does: a character, "]]>", "<?" or a line end across a cut.
TEST(Escape, PiecesCutAnywhereGiveTheWhole) {
    const std::string_view inputs[] = {
        "a]]>b\n<?x\n\nend",
        "]]]>>",
        "x\r\n\n<?]]",
        "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E!",
        "cut \xE2\x82x \xF0\x9D\x84 \xff\xfe \xC0\xAF \xED\xA0\x80 \xEF\xBF\xBE",
        "ends cut \xF0\x9D\x84",
        "\x1b<\n",
    };
    // The writers' way: repair each piece, then escape what comes out.
    auto in_pieces = [](const std::vector<std::string_view>& pieces) {
        Utf8Repair repair;
        CdataWriter cdata;
        std::string repaired;
        std::string sections;
        for (std::string_view piece : pieces) {
            std::string valid;
            repair.feed(piece, valid);
            repaired += valid;
            cdata.feed(valid, sections);
        }
        std::string valid;
        repair.finish(valid);
        repaired += valid;
        cdata.feed(valid, sections);
        cdata.finish(sections);
        return std::pair{repaired, sections};
    };
    for (std::string_view input : inputs) {
        const std::string repaired = replace_invalid_utf8(input);
        const std::string sections = write_cdata(input);
        for (std::size_t first = 0; first <= input.size(); ++first) {
            for (std::size_t second = first; second <= input.size(); ++second) {
                SCOPED_TRACE(testing::Message() << input << " cut at " << first << ", " << second);
                const auto [got_repaired, got_sections] =
                    in_pieces({input.substr(0, first), input.substr(first, second - first),
                               input.substr(second)});
                EXPECT_EQ(got_repaired, repaired);
                EXPECT_EQ(got_sections, sections);
            }
        }
    }
}

TEST(Escape, DebugQuote) {
    const Row rows[] = {
        {"", R"("")"},
        {"plain name::x é ✓ 😀", R"("plain name::x é ✓ 😀")"},
        {R"(say "hi" \ there)", R"("say \"hi\" \\ there")"},
        {"\t\n\r", R"("\t\n\r")"},
        // Every other control character by its code point: C0, DEL and C1.
        {"\x1b[31mred", R"("\u{1b}[31mred")"},
        {"\x00\x01\x1f"sv, R"("\u{0}\u{1}\u{1f}")"},
        {"\b\f\x0b", R"("\u{8}\u{c}\u{b}")"},
        {"\x7f", R"("\u{7f}")"},
        {"\xc2\x80\xc2\x9b\xc2\x9f", R"("\u{80}\u{9b}\u{9f}")"},
        {"\xc2\xa0\xc2\xbf", "\"\xc2\xa0\xc2\xbf\""},
        // Bytes that are not UTF-8, one escape each, whatever they would mean.
        {"ok\xff", R"("ok\xFF")"},
        {"\xff\x1b", R"("\xFF\u{1b}")"},
        {"\x80\x9b", R"("\x80\x9B")"},
        {"\xe2\x82", R"("\xE2\x82")"},
        {"\xe2\x82x\xe2\x82\xac", R"("\xE2\x82x€")"},
        {"\xc0\x9b", R"("\xC0\x9B")"},
        {"\xed\xa0\x80", R"("\xED\xA0\x80")"},
        {"\xf4\x90\x80\x80", R"("\xF4\x90\x80\x80")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(debug_quote(row.input), row.expected);
    }
}

TEST(Escape, JsonSeconds) {
    using std::chrono::nanoseconds;
    const struct {
        nanoseconds input;
        std::string_view expected;
    } rows[] = {
        {nanoseconds{0}, "0"},
        {nanoseconds{2'000'000'000}, "2"},
        {nanoseconds{123'000}, "0.000123"},
        {nanoseconds{1'500'000'000}, "1.5"},
        {nanoseconds{1}, "0.000000001"},
        {nanoseconds{312'345'678}, "0.312345678"},
        {nanoseconds{100'000'000}, "0.1"},
        {nanoseconds{61'000'000'007}, "61.000000007"},
        {nanoseconds{3'600'000'000'000}, "3600"},
        {nanoseconds{-5}, "0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input.count());
        EXPECT_EQ(format_json_seconds(row.input), row.expected);
    }
}

}  // namespace
}  // namespace talvo_runner::report
