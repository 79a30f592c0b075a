/*
 * Formats floating-point values as plain decimal text. shortest() first handles NaN, infinities
 * and zero, then takes the shortest round-trip scientific form from std::to_chars and hands it to
 * layout(), which moves the decimal point by the exponent. fmt_fixed rounds to a chosen number of
 * places.
 */
#include "platform/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vardle {

namespace {

// Lays out "d.ddddde±x" (the shortest scientific form) as plain decimal.
std::string layout(std::string_view sci) {
  std::string_view sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  const std::string_view mant = sci.substr(0, epos);
  const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // digits d0 d1 ... with the decimal point after d0, shifted by exp.
  const int point = 1 + exp;  // position of the decimal point in digits
  std::string out(sign);
  // For example, "1e-07" gives digits "1" and point -6, so the output is "0.", six zeros and "1":
  // "0.0000001".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // For example, "1.6e+01" gives digits "16" and point 2, which is "16"; "1e+02" gets two zeros
    // appended, which is "100".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // For example, "1.25e+00" gives point 1, which is "1.25".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

template <typename F>
std::string shortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layout(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

std::string fmt_shortest(double v) { return shortest(v); }
std::string fmt_shortest(float v) { return shortest(v); }

std::string fmt_fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // to_chars fails when the fixed form does not fit in the 512-byte buffer; the shortest form is
  // returned then.
  if (r.ec != std::errc{}) return shortest(v);
  return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace vardle
