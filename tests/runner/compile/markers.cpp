// The table markers' optional arguments, compiled one case at a time by
// expect_compile.cmake: case 0 uses every accepted form and must compile;
// every other case is a mistake that must fail with its own message.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "talvo_runner/check.hpp"

#ifndef CASE
#define CASE 0
#endif

namespace marks {

constexpr std::array<int, 2> ROWS{1, 2};
std::string label_of(int row) {
    return std::to_string(row);
}
const auto lambda_label = [](int row) { return std::to_string(row); };
constexpr auto LIMIT = talvo_runner::timeout(std::chrono::seconds(2));

TALVO_CHECK_MODULE("marks");

#if CASE == 0
TALVO_CHECK_EACH(plain, ROWS, row) {}
TALVO_CHECK_EACH(labelled, ROWS, row, label_of) {}
TALVO_CHECK_EACH(set, ROWS, row, LIMIT, talvo_runner::retries(1)) {}
TALVO_CHECK_EACH(both, ROWS, row, label_of, LIMIT, talvo_runner::group("g", 2)) {}
TALVO_CHECK_EACH(lambda, ROWS, row, lambda_label, talvo_runner::threads(2)) {}
TALVO_CHECK_TYPES(types, T, int, std::uint8_t) {}
TALVO_CHECK_TYPES_WITH(types_set, T, (LIMIT, talvo_runner::retries(1)), int, std::uint8_t) {}
TALVO_CHECK_TYPES_WITH(types_none, T, (), int) {}
#elif CASE == 1
TALVO_CHECK_EACH(setting_first, ROWS, row, LIMIT, label_of) {}
#elif CASE == 2
TALVO_CHECK_EACH(two_labels, ROWS, row, label_of, label_of, LIMIT) {}
#elif CASE == 3
TALVO_CHECK_EACH(not_a_label, ROWS, row, 5) {}
#elif CASE == 4
TALVO_CHECK_TYPES_WITH(not_a_setting, T, (LIMIT, "serial-port"), int) {}
#endif

}  // namespace marks
