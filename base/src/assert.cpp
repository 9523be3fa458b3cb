/*
 * Builds the text of a failed comparison and passes it to fail, so control never returns to the
 * assertion.
 */
#include "talvo_base/assert.hpp"

namespace talvo_base::detail {

void fail_comparison(std::string_view op, std::string_view message, const std::string& left,
                     const std::string& right, std::source_location where) {
    std::string text = "assertion `left ";
    text += op;
    text += " right` failed";
    if (!message.empty()) {
        text += ": ";
        text += message;
    }
    // Labels are padded so that both colons line up.
    text += "\n  left: ";
    text += left;
    text += "\n right: ";
    text += right;
    fail(text, where);
}

}  // namespace talvo_base::detail
