/*
 * Builds the text of failed assertions and hands it to the fatal or the nonfatal report. Each
 * entry point starts a string with what was asserted, lets the small append helpers add the
 * caller's message and the values or the exception, and ends in fail or fail_nonfatal with the
 * caller's source location. For exception assertions thrown_other runs first, inside a handler,
 * and its Thrown is what the two throw reports later describe. No state is kept between calls.
 */
#include "talvo_base/assert.hpp"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

namespace talvo_base::detail {
namespace {

std::string_view operator_text(Relation relation) {
    switch (relation) {
        case Relation::Eq:
            return "==";
        case Relation::Ne:
            return "!=";
        case Relation::Lt:
            return "<";
        case Relation::Le:
            return "<=";
        case Relation::Gt:
            return ">";
        case Relation::Ge:
            return ">=";
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // still warn about an enumerator left out.
    return "?";
}

void raise(bool fatal, std::string_view text, std::source_location where) {
    // Counts on fail not returning; otherwise a fatal failure would go on to the nonfatal report
    // as well.
    if (fatal) fail(text, where);
    fail_nonfatal(text, where);
}

// "...failed" and the assertion's own message after it.
void append_message(std::string& text, std::string_view message) {
    if (message.empty()) return;
    text += ": ";
    text += message;
}

// "\n  left: VALUE". A rendering of several lines starts on the next one,
// each of its lines indented, so that the labels stay in their column.
void append_value(std::string& text, std::string_view label, std::string_view value) {
    text += '\n';
    text += label;
    if (value.find('\n') == std::string_view::npos) {
        text += ' ';
        text += value;
        return;
    }
    // Traced for "a\nb": the first pass writes "\n    a" and drops two bytes, the second finds no
    // line end, writes "\n    b" and stops. A value ending in '\n' gets a last line of four spaces
    // only.
    while (true) {
        const std::size_t end = value.find('\n');
        text += "\n    ";
        text += value.substr(0, end);
        if (end == std::string_view::npos) break;
        value.remove_prefix(end + 1);
    }
}

// Where two different texts first differ: the index, and its line and column.
void append_first_difference(std::string& text, std::string_view left, std::string_view right) {
    // mismatch stops at the end of the shorter text, so for "ab" and "abc" the index is 2, one
    // past the last byte of "ab".
    const auto [at_left, at_right] = std::ranges::mismatch(left, right);
    const auto index = static_cast<std::size_t>(at_left - left.begin());
    const std::string_view before = left.substr(0, index);
    const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column =
        1 + index - (line_start == std::string_view::npos ? 0 : line_start + 1);
    text += "\n  diff: first difference at index " + std::to_string(index) + " (line " +
            std::to_string(line) + ", column " + std::to_string(column) + ")";
}

void append_stated(std::string& text, std::string_view statement) {
    text += "assertion failed: `";
    text += statement;
    text += '`';
}

}  // namespace

void fail_relation(bool fatal, Relation relation, std::string_view message, const std::string& left,
                   const std::string& right, std::optional<std::string_view> left_text,
                   std::optional<std::string_view> right_text, std::source_location where) {
    std::string text = "assertion `left ";
    text += operator_text(relation);
    text += " right` failed";
    append_message(text, message);
    append_value(text, "  left:", left);
    append_value(text, " right:", right);
    // Equal texts, as when `!=` fails, have no first difference to point at.
    if (left_text && right_text && *left_text != *right_text)
        append_first_difference(text, *left_text, *right_text);
    raise(fatal, text, where);
}

void assertion_failed(std::string_view condition, std::source_location where,
                      std::string_view message) {
    std::string text(condition);
    append_message(text, message);
    fail(text, where);
}

void expectation_failed(std::string_view condition, std::source_location where,
                        std::string_view message) {
    std::string text(condition);
    append_message(text, message);
    fail_nonfatal(text, where);
}

void fail_near(bool fatal, const std::string& left, const std::string& right,
               const std::string& tolerance, std::source_location where, std::string_view message) {
    std::string text = "assertion `|left - right| <= tolerance` failed";
    append_message(text, message);
    append_value(text, "  left:", left);
    append_value(text, " right:", right);
    append_value(text, " tolerance:", tolerance);
    raise(fatal, text, where);
}

void fail_float_eq(bool fatal, const std::string& left, const std::string& right,
                   std::source_location where, std::string_view message) {
    std::string text = "assertion `left == right` (within 4 ULPs) failed";
    append_message(text, message);
    append_value(text, "  left:", left);
    append_value(text, " right:", right);
    raise(fatal, text, where);
}

// Call only while an exception is being handled: the bare rethrow below ends the process through
// std::terminate when there is none.
Thrown thrown_other() {
    Thrown thrown;
    thrown.other = true;
    try {
        throw;
    } catch (const Failure&) {
        throw;  // an assertion in the statement failed: it goes on unwinding
#if __has_include(<cxxabi.h>)
    } catch (abi::__forced_unwind&) {
        // Thread cancellation in glibc unwinds this way and must run to its end; the catch-all
        // below would swallow it, and the process would be aborted.
        throw;
#endif
    } catch (const std::exception& exception) {
        thrown.type = current_exception_type();
        thrown.what = exception.what();
    } catch (...) {
        // Such an exception has no text to ask for, so `what` stays empty and append_thrown leaves
        // out the colon.
        thrown.type = current_exception_type();
    }
    return thrown;
}

namespace {
void append_thrown(std::string& text, const Thrown& thrown) {
    text += "it threw `";
    text += thrown.type;
    text += '`';
    if (!thrown.what.empty()) {
        text += ": ";
        text += thrown.what;
    }
}
}  // namespace

void fail_throws(bool fatal, std::string_view statement, std::string_view type,
                 const Thrown& thrown, std::source_location where, std::string_view message) {
    std::string text;
    append_stated(text, statement);
    text += " throws `";
    text += type;
    text += "`; ";
    // Unset means that the statement ended without an exception; set, that it threw one of another
    // type than `type`.
    if (thrown.other) {
        append_thrown(text, thrown);
    } else {
        text += "it threw nothing";
    }
    append_message(text, message);
    raise(fatal, text, where);
}

void fail_no_throw(bool fatal, std::string_view statement, const Thrown& thrown,
                   std::source_location where, std::string_view message) {
    std::string text;
    append_stated(text, statement);
    text += " throws nothing; ";
    // Does not look at `other`: the caller must pass a Thrown that describes a real exception, or
    // the type between the backquotes is empty.
    append_thrown(text, thrown);
    append_message(text, message);
    raise(fatal, text, where);
}

}  // namespace talvo_base::detail
