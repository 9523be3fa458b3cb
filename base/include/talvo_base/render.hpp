// Debug renderings used by failure reports. Any value renders; the first rule
// that applies:
//   talvo_render(std::string&, const T&) found by argument-dependent lookup,
//   bool and integers (decimal), char ('a', '\n'), floating point (shortest
//   round trip: 0.30000000000000004, 1.0), strings ("ab \"x\"\n"),
//   optional (Some(3), None), variant (what it holds), pair and tuple
//   ((1, "a")), maps ({1: "a"}), sets ({1, 2}), other ranges ([1, 2, 3]),
//   pointers (0x7ffd..., nullptr), a type's own operator<<, enumerations by
//   value, and for anything else its bytes (<8 bytes: 02 00 00 00 03 00 00 00>).
// The helpers below give a type's operator<< the unit form
// ("InvalidMapping"), tuple form ("Tile(1472)") and record form
// ("MemoryElement { interleaved: false, index: 19 }").
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ostream>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace talvo_base {

template <class T>
void render(std::string& out, const T& value);

namespace detail {

void render_char(std::string& out, char value);
// In double quotes, escaped; bytes that are not UTF-8 as \x and two hex digits.
void render_text(std::string& out, std::string_view text);
void render_floating(std::string& out, float value);
void render_floating(std::string& out, double value);
void render_floating(std::string& out, long double value);
void render_address(std::string& out, const void* address);
void render_bytes(std::string& out, const unsigned char* bytes, std::size_t size);

template <class T>
concept custom_rendered = requires(std::string& out, const T& value) {
    talvo_render(out, value);
};

template <class T>
concept streamable = requires(std::ostream& os, const T& value) {
    os << value;
};

template <class T>
struct TextType : std::false_type {};
template <class Traits, class Alloc>
struct TextType<std::basic_string<char, Traits, Alloc>> : std::true_type {};
template <class Traits>
struct TextType<std::basic_string_view<char, Traits>> : std::true_type {};
template <class T>
concept text_type = TextType<T>::value;

template <class T>
concept c_string = std::same_as<T, const char*> || std::same_as<T, char*> ||
    (std::is_array_v<T>&& std::same_as<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
struct OptionalType : std::false_type {};
template <class T>
struct OptionalType<std::optional<T>> : std::true_type {};

template <class T>
struct VariantType : std::false_type {};
template <class... T>
struct VariantType<std::variant<T...>> : std::true_type {};

template <class T>
struct TupleType : std::false_type {};
template <class A, class B>
struct TupleType<std::pair<A, B>> : std::true_type {};
template <class... T>
struct TupleType<std::tuple<T...>> : std::true_type {};

// A range whose elements are not of its own type (a path's are paths).
template <class T>
concept element_range = std::ranges::input_range<const T> &&
    !std::same_as<std::remove_cvref_t<std::ranges::range_value_t<const T>>, T>;

template <class T>
concept map_like = element_range<T> && requires {
    typename T::key_type;
    typename T::mapped_type;
};

template <class T>
concept set_like = element_range<T> && requires {
    typename T::key_type;
};

template <class T>
void render_elements(std::string& out, const T& range, char open, char close) {
    out += open;
    bool first = true;
    for (const auto& element : range) {
        if (!first) out += ", ";
        first = false;
        if constexpr (map_like<T>) {
            render(out, element.first);
            out += ": ";
            render(out, element.second);
        } else {
            render(out, element);
        }
    }
    out += close;
}

// The text of a C string; a null pointer has none.
template <c_string T>
constexpr std::optional<std::string_view> text_of(const T& value) {
    if constexpr (std::is_array_v<T>) {
        const std::string_view whole(value, std::extent_v<T>);
        return whole.substr(0, whole.find('\0'));
    } else {
        if (value == nullptr) return std::nullopt;
        return std::string_view(value);
    }
}

}  // namespace detail

// Appends the debug rendering of `value` to `out`.
template <class T>
void render(std::string& out, const T& value) {
    using namespace detail;
    if constexpr (custom_rendered<T>) {
        talvo_render(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        render_char(out, value);
    } else if constexpr (std::is_integral_v<T>) {
        // Wide character types have no to_chars of their own: their code value.
        using Number =
            std::conditional_t<std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
                                   std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>,
                               std::uint_least32_t, T>;
        char digits[40];
        auto result = std::to_chars(digits, digits + sizeof digits, static_cast<Number>(value));
        out.append(digits, result.ptr);
    } else if constexpr (std::is_floating_point_v<T>) {
        render_floating(out, value);
    } else if constexpr (text_type<T>) {
        render_text(out, value);
    } else if constexpr (c_string<T>) {
        const std::optional<std::string_view> text = text_of(value);
        if (text) {
            render_text(out, *text);
        } else {
            out += "nullptr";
        }
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        out += "nullptr";
    } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
        out += "None";
    } else if constexpr (OptionalType<T>::value) {
        if (value) {
            out += "Some(";
            render(out, *value);
            out += ')';
        } else {
            out += "None";
        }
    } else if constexpr (VariantType<T>::value) {
        if (value.valueless_by_exception()) {
            out += "<valueless>";
        } else {
            std::visit([&out](const auto& held) { render(out, held); }, value);
        }
    } else if constexpr (TupleType<T>::value) {
        out += '(';
        std::apply(
            [&out](const auto&... element) {
                bool first = true;
                ((out += first ? "" : ", ", first = false, render(out, element)), ...);
            },
            value);
        out += ')';
    } else if constexpr (map_like<T> || set_like<T>) {
        render_elements(out, value, '{', '}');
    } else if constexpr (element_range<T>) {
        render_elements(out, value, '[', ']');
    } else if constexpr (std::is_pointer_v<T>) {
        if (value == nullptr) {
            out += "nullptr";
        } else if constexpr (std::is_function_v<std::remove_pointer_t<T>>) {
            render_address(out, reinterpret_cast<const void*>(value));
        } else {
            render_address(out, const_cast<const void*>(static_cast<const volatile void*>(value)));
        }
    } else if constexpr (streamable<T>) {
        std::ostringstream stream;
        stream << value;
        out += stream.view();
    } else if constexpr (std::is_enum_v<T>) {
        render(out, static_cast<std::conditional_t<std::is_same_v<std::underlying_type_t<T>, char>,
                                                   int, std::underlying_type_t<T>>>(value));
    } else {
        render_bytes(out, reinterpret_cast<const unsigned char*>(std::addressof(value)), sizeof(T));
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
