/*
 * Formats numbers with a decimal unit prefix and forwards plain hex dumps to hexdump. The number
 * is scaled into 1 to 999 first, and rounding may then move it one prefix further.
 */
#include "vo/core/text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vo/core/sys.h"

namespace vo {

std::string num2unitStr(double value, u32 decimals) {
    static const char* const prefixes[] = {"p", "n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
    constexpr int NONE = 4;
    if (value == 0) return "0";
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (decimals > 9) decimals = 9;
    double a = std::fabs(value);
    int p = NONE;
    // 94300000 is divided twice, giving 94.3 with p = 6, "M". Beyond "E" the number just grows
    // longer.
    while (a >= 1000 && p < 10) {
        a /= 1000;
        p++;
    }
    while (a < 1 && p > 0) {
        a *= 1000;
        p--;
    }
    char buf[64];
    int digits = int(decimals);
    if (decimals == 0) {
        // One decimal, unless it is 0 or the number has three digits.
        digits = (a >= 100 || std::fabs(a - std::round(a)) < 0.05) ? 0 : 1;
    }
    snprintf(buf, sizeof buf, "%.*f", digits, a);
    // Rounding may reach the next step ("1000k" -> "1M").
    if (std::atof(buf) >= 1000 && p < 10) {
        a /= 1000;
        p++;
        if (decimals == 0) digits = std::fabs(a - std::round(a)) < 0.05 ? 0 : 1;
        snprintf(buf, sizeof buf, "%.*f", digits, a);
    }
    return std::string(value < 0 ? "-" : "") + buf + prefixes[p];
}

std::string niceHexDump(const void* data, size_t len) { return hexdump(data, len, 0); }

}  // namespace vo
