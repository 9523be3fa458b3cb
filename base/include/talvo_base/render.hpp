// Debug renderings used by failure reports: integers in decimal, booleans as
// true/false, sets as "{a, b}", and for a type's own operator<< the unit form
// ("InvalidMapping"), tuple form ("Tile(1472)") and record form
// ("MemoryElement { interleaved: false, index: 19 }").
#pragma once

#include <charconv>
#include <concepts>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace talvo_base {

template <class T>
void render(std::string& out, const T& value);

namespace detail {
template <class T>
struct is_set : std::false_type {};
template <class T, class C, class A>
struct is_set<std::set<T, C, A>> : std::true_type {};
}  // namespace detail

// Appends the debug rendering of `value` to `out`.
template <class T>
void render(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        char digits[24];
        auto result = std::to_chars(digits, digits + sizeof digits, value);
        out.append(digits, result.ptr);
    } else if constexpr (detail::is_set<T>::value) {
        out += '{';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            render(out, element);
        }
        out += '}';
    } else {
        std::ostringstream stream;
        stream << value;
        out += stream.view();
    }
}

template <class T>
std::string rendered(const T& value) {
    std::string out;
    render(out, value);
    return out;
}

// Writes "Name(payload)".
template <class T>
void write_tuple_form(std::ostream& os, std::string_view name, const T& payload) {
    os << name << '(' << rendered(payload) << ')';
}

// Writes "Type { a: 1, b: true }" one field at a time:
//   RecordForm(os, "MemoryElement").field("interleaved", e.interleaved).field("index", e.index);
class RecordForm {
public:
    RecordForm(std::ostream& os, std::string_view type) : os_(os) { os_ << type << " { "; }
    RecordForm(const RecordForm&) = delete;
    RecordForm& operator=(const RecordForm&) = delete;
    ~RecordForm() { os_ << " }"; }

    template <class T>
    RecordForm& field(std::string_view name, const T& value) {
        if (!first_) os_ << ", ";
        first_ = false;
        os_ << name << ": " << rendered(value);
        return *this;
    }

private:
    std::ostream& os_;
    bool first_ = true;
};

}  // namespace talvo_base
