// Numbers inside message texts: shortest round-trip decimal without an
// exponent and without a fraction when integral (16.0 -> "16",
// 1e-7 -> "0.0000001", -0.0 -> "-0"), "NaN", "inf", "-inf".
#pragma once

#include <string>

namespace vardle {

std::string fmt_shortest(double value);
std::string fmt_shortest(float value);
// Rounded to `decimals` places, exact ties to even ("%.*f" semantics without
// the sign of NaN).
std::string fmt_fixed(double value, int decimals);

}  // namespace vardle
