// Release versions: a date and time written as YY.MMDD.HHMM.
#include "updates/updates.h"

namespace tovrix::updates {

namespace {

constexpr std::string_view kShape = "00.0000.0000";  // '0' stands for a digit

int twoDigits(std::string_view text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

bool leapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool VersionValid(std::string_view version) {
  if (version.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = version[i] >= '0' && version[i] <= '9';
    if (kShape[i] == '0' ? !digit : version[i] != kShape[i]) return false;
  }
  // Two-digit years stand for 1969 to 2068; for leap years that is the same
  // as every year divisible by four, 2000 included.
  int yy = twoDigits(version, 0);
  int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  int month = twoDigits(version, 3), day = twoDigits(version, 5);
  int hour = twoDigits(version, 8), minute = twoDigits(version, 10);
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year)) return false;
  return hour <= 23 && minute <= 59;
}

}  // namespace tovrix::updates
