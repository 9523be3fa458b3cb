// The tables' rows as checks: their names, kept for the life of the process.
#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "checks/table_fault.hpp"
#include "support/exception_type.hpp"
#include "talvo_base/failure.hpp"
#include "talvo_runner/skip.hpp"
#include "talvo_runner/table.hpp"

namespace talvo_runner {
namespace {

// Turns the entries of one table into registered checks. register_table names each row from the
// table's base and its label, keeps that name in the process-wide Tables object and passes a
// filled-in descriptor to register_check. Repeated labels, and label functions that throw, don't
// stop registration: the first such problem is kept as the fault that table_fault hands out. One
// mutex guards both the names and the fault.
struct Tables {
    std::mutex mutex;
    std::deque<std::string> names;  // a deque keeps its elements in place
    std::optional<TableFault> fault;
};

// Never destroyed, like the registry that points into it.
Tables& tables() {
    static Tables* const instance = new Tables;
    return *instance;
}

}  // namespace

namespace detail {

TableRegistered register_table(std::string_view base, const CheckSite& site,
                               const std::vector<TableEntry>& entries, std::string_view kind,
                               const CheckDescriptor& settings) {
    Tables& all = tables();
    {
        const std::scoped_lock lock(all.mutex);
        std::vector<std::string_view> labels;
        labels.reserve(entries.size());
        for (const TableEntry& entry : entries) labels.emplace_back(entry.label);
        // Sorting puts equal labels side by side: `b`, `a`, `b` becomes `a`, `b`, `b`, and the
        // fault names `b`. Only this vector of views is reordered, so the rows still register in
        // their written order.
        std::ranges::sort(labels);
        const auto twice = std::ranges::adjacent_find(labels);
        if (twice != labels.end() && !all.fault) {
            const std::string what = kind == "type" ? "are written" : "are labelled";
            all.fault = TableFault{"two " + std::string(kind) + "s of `" + std::string(base) +
                                       "` " + what + " `" + std::string(*twice) + "`",
                                   site};
        }
    }
    for (const TableEntry& entry : entries) {
        std::string_view name;
        {
            // Held only while the name is added: register_check below takes the registry's own
            // mutex, and the two are never held together here.
            const std::scoped_lock lock(all.mutex);
            name = all.names.emplace_back(std::string(base) + "::" + entry.label);
        }
        // Whatever is not overwritten below comes from the table's settings and is the same for
        // every row.
        CheckDescriptor check = settings;
        check.name = name;
        check.site = site;
        check.check_fn = entry.check_fn;
        // A view, not a copy: the text behind `base` has to outlive the registered checks, unlike
        // the row names, which are kept here.
        check.table = base;
        register_check(check);
    }
    return {};
}

// Call it only from inside a catch handler, since the bare rethrow below ends the process when no
// exception is active. A Failure passes through to the caller with no fault recorded; anything
// else becomes the fault, and the row gets its index as label.
std::string label_failed(std::string_view base, const CheckSite& site, std::size_t index,
                         std::size_t count) {
    std::string message = "the label function of `" + std::string(base) + "` threw for row " +
                          std::to_string(index) + ": uncaught exception of type `" +
                          current_exception_type() + "`";
    try {
        throw;
    } catch (const talvo_base::Failure&) {
        throw;
    } catch (const std::exception& exception) {
        message += ": ";
        message += exception.what();
    } catch (...) {
    }
    Tables& all = tables();
    const std::scoped_lock lock(all.mutex);
    if (!all.fault) all.fault = TableFault{std::move(message), site};
    return index_label(index, count);
}

std::string index_label(std::size_t index, std::size_t count) {
    // The width is that of the highest index, so names sort in row order: with 12 rows the highest
    // is 11, and row 3 becomes `03`. The test for zero keeps the subtraction from wrapping round.
    const std::size_t width = std::to_string(count == 0 ? 0 : count - 1).size();
    std::string text = std::to_string(index);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

std::vector<std::string> split_type_list(std::string_view list) {
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = type_text_end(list, start);
        std::string_view text = list.substr(start, end - start);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        texts.emplace_back(text);
        // Tested after the text is stored, so the last one, which has no separator behind it, is
        // kept too.
        if (end == list.size()) return texts;
        start = end + 1;
    }
}

}  // namespace detail

std::optional<TableFault> table_fault() {
    Tables& all = tables();
    const std::scoped_lock lock(all.mutex);
    return all.fault;
}

void skip(std::string_view reason) {
    throw Skipped{std::string(reason)};
}

}  // namespace talvo_runner
