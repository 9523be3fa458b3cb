// The floor under listing a large registry: a program that holds the names
// many_fixture registers (MANY_FIXTURE_CHECKS of them, default 100), made
// the same way, and writes them one a line as a listing does.
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

int main() {
    const char* text = std::getenv("MANY_FIXTURE_CHECKS");
    const std::size_t count = text == nullptr ? 100 : std::strtoul(text, nullptr, 10);
    std::deque<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        std::array<char, 32> name{};
        std::snprintf(name.data(), name.size(),
                      i % 1000 == 500 ? "many::rows::%06zu" : "many::%06zu", i);
        names.emplace_back(name.data());
    }
    for (const std::string& name : names) std::printf("%s: test\n", name.c_str());
    return 0;
}
