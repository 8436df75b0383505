#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "views/gig_list.hpp"
#include "views/task_list.hpp"

namespace vexa {
namespace {

tz::Zone zone(const char* name) {
  auto found = tz::zone(name);
  EXPECT_TRUE(found) << name;
  return found.value_or(nullptr);
}

std::string day_text(const std::optional<tz::Day>& day) { return day ? tz::text(*day) : "absent"; }

TEST(Tz, ZonesComeFromTheSystemDatabase) {
  for (const char* name : {"UTC", "Europe/Paris", "America/New_York", "Pacific/Apia", "Asia/Kolkata"})
    EXPECT_TRUE(tz::zone(name)) << name;
  for (const char* name : {"localtime", "", "Mars/Olympus", "europe/paris", "../etc/passwd", "Europe/Paris "})
    EXPECT_FALSE(tz::zone(name)) << name;
}

TEST(Tz, DayArithmeticStaysInsideTheRange) {
  EXPECT_EQ(tz::serial({1970, 1, 1}), 0);
  EXPECT_EQ(tz::serial({1969, 12, 31}), -1);
  EXPECT_EQ(tz::text({1, 1, 1}), "0001-01-01");
  EXPECT_EQ(day_text(tz::from_serial(tz::serial({1, 1, 1}))), "0001-01-01");
  EXPECT_EQ(day_text(tz::from_serial(tz::serial({1, 1, 1}) - 1)), "absent");
  EXPECT_EQ(day_text(tz::from_serial(tz::serial({9999, 12, 31}) + 1)), "absent");
  EXPECT_EQ(day_text(tz::add_days({2024, 2, 28}, 1)), "2024-02-29");
  EXPECT_EQ(day_text(tz::add_days({2023, 2, 28}, 1)), "2023-03-01");
  EXPECT_EQ(day_text(tz::add_days({9999, 12, 30}, 1)), "9999-12-31");
  EXPECT_EQ(day_text(tz::add_days({9999, 12, 31}, 1)), "absent");
  EXPECT_EQ(day_text(tz::add_days({1, 1, 1}, -1)), "absent");
  EXPECT_EQ(day_text(tz::add_days({1, 1, 1}, INT64_MAX)), "absent");
  EXPECT_EQ(day_text(tz::add_days({9999, 12, 31}, INT64_MIN)), "absent");
  EXPECT_EQ(tz::weekday({2024, 5, 1}), 3u);   // Wednesday
  EXPECT_EQ(tz::weekday({2024, 5, 5}), 7u);   // Sunday
  EXPECT_EQ(tz::weekday({1, 1, 1}), 1u);      // Monday, proleptic
}

TEST(Tz, LocalDayFloorsBefore1970AndBoundsTheRange) {
  auto utc = zone("UTC");
  EXPECT_EQ(day_text(tz::local_day(-1, utc)), "1969-12-31");
  EXPECT_EQ(day_text(tz::local_day(0, utc)), "1970-01-01");
  int64_t first = tz::serial({1, 1, 1}) * 86'400'000;
  EXPECT_EQ(day_text(tz::local_day(first, utc)), "0001-01-01");
  EXPECT_EQ(day_text(tz::local_day(first - 1, utc)), "absent");
  int64_t end = (tz::serial({9999, 12, 31}) + 1) * 86'400'000;
  EXPECT_EQ(day_text(tz::local_day(end - 1, utc)), "9999-12-31");
  EXPECT_EQ(day_text(tz::local_day(end, utc)), "absent");
  EXPECT_EQ(day_text(tz::local_day(INT64_MIN, utc)), "absent");
  EXPECT_EQ(day_text(tz::local_day(INT64_MAX, utc)), "absent");
}

TEST(Tz, LocalNoon) {
  auto ny = zone("America/New_York");
  // 2024-05-01 12:00 EDT is 16:00Z.
  EXPECT_EQ(tz::local_noon_ms({2024, 5, 1}, ny), (tz::serial({2024, 5, 1}) * 24 + 16) * 3'600'000LL);
  // Apia skipped 2011-12-30 entirely.
  EXPECT_EQ(tz::local_noon_ms({2011, 12, 30}, zone("Pacific/Apia")), std::nullopt);
  EXPECT_TRUE(tz::local_noon_ms({2011, 12, 31}, zone("Pacific/Apia")));
  EXPECT_TRUE(tz::local_noon_ms({1, 1, 1}, ny));
  EXPECT_TRUE(tz::local_noon_ms({9999, 12, 31}, ny));
}

// Zone files list transitions only up to 2037; later years follow the rule
// the file ends with, daylight saving time included.
TEST(Tz, DaylightTimeContinuesAfterTheListedYears) {
  struct Case {
    const char* instant;
    const char* zone;
    const char* day;
  } cases[] = {
      {"2038-07-02T03:30:00Z", "America/New_York", "2038-07-01"},  // 23:30 EDT
      {"2038-07-02T04:30:00Z", "America/New_York", "2038-07-02"},  // 00:30 EDT
      {"2038-01-15T04:30:00Z", "America/New_York", "2038-01-14"},  // 23:30 EST
      {"9999-07-01T04:30:00Z", "America/New_York", "9999-07-01"},
      {"2040-01-01T13:30:00Z", "Australia/Sydney", "2040-01-02"},  // 00:30 AEDT
      {"2040-07-01T13:30:00Z", "Australia/Sydney", "2040-07-01"},  // 23:30 AEST
      {"2040-07-15T23:30:00Z", "Europe/Dublin", "2040-07-16"},     // summer is standard time there
      {"2040-01-15T23:30:00Z", "Europe/Dublin", "2040-01-15"},
      {"2050-07-15T22:30:00Z", "Antarctica/Troll", "2050-07-16"},  // +02 in the southern winter
      {"2050-01-15T22:30:00Z", "Antarctica/Troll", "2050-01-15"},
  };
  for (const auto& c : cases) {
    auto point = gig_list::point(c.instant, zone(c.zone));
    EXPECT_EQ(point ? tz::text(point->day) : "absent", c.day) << c.instant << " " << c.zone;
  }
  auto ny = zone("America/New_York");
  EXPECT_EQ(tz::local_noon_ms({2045, 7, 1}, ny), (tz::serial({2045, 7, 1}) * 24 + 16) * 3'600'000LL);
  EXPECT_EQ(tz::local_noon_ms({2045, 1, 1}, ny), (tz::serial({2045, 1, 1}) * 24 + 17) * 3'600'000LL);
}

TEST(LocalDates, Days) {
  struct Case {
    const char* text;
    const char* day;
  } cases[] = {
      {"2024-02-29", "2024-02-29"}, {"2000-02-29", "2000-02-29"}, {"0001-01-01", "0001-01-01"},
      {"9999-12-31", "9999-12-31"}, {"2023-02-29", "absent"},     {"1900-02-29", "absent"},
      {"0000-01-01", "absent"},     {"2024-13-01", "absent"},     {"2024-00-10", "absent"},
      {"2024-04-31", "absent"},     {"2024-05-00", "absent"},     {"2024-5-01", "absent"},
      {"2024/05/01", "absent"},     {" 2024-05-01", "absent"},    {"2024-05-01 ", "absent"},
      {"", "absent"},               {"+024-05-01", "absent"},     {"2024-05-01T10:00Z", "absent"},
  };
  for (const auto& c : cases) EXPECT_EQ(day_text(gig_list::day(c.text)), c.day) << c.text;
}

TEST(LocalDates, Instants) {
  const int64_t may1 = tz::serial({2024, 5, 1}) * 86'400'000;
  const int64_t hour = 3'600'000;
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
    int offset;
  } cases[] = {
      {"2024-05-01T10:00Z", may1 + 10 * hour, 0},
      {"2024-05-01T10:00:00Z", may1 + 10 * hour, 0},
      {"2024-05-01T10:00+02:00", may1 + 8 * hour, 120},
      {"2024-05-01T10:00:30.5Z", may1 + 10 * hour + 30'500, 0},
      {"2024-05-01T10:00:30.123456789-05:30", may1 + 15 * hour + 30 * 60'000 + 30'123, -330},
      {"2024-05-01T00:00:00-00:00", may1, 0},
      {"1969-12-31T23:59:59.999Z", -1, 0},
      {"0001-01-01T00:00:00Z", tz::serial({1, 1, 1}) * 86'400'000, 0},
      {"9999-12-31T23:59:59.999Z", (tz::serial({9999, 12, 31}) + 1) * 86'400'000 - 1, 0},
      {"2024-05-01T24:00:00Z", std::nullopt, 0},
      {"2024-05-01T10:60Z", std::nullopt, 0},
      {"2024-05-01T10:00:60Z", std::nullopt, 0},
      {"2024-05-01t10:00:00Z", std::nullopt, 0},
      {"2024-05-01 10:00:00Z", std::nullopt, 0},
      {"2024-05-01T10:00:00", std::nullopt, 0},
      {"2024-05-01T10:00", std::nullopt, 0},
      {"2024-05-01T10:00:00.Z", std::nullopt, 0},
      {"2024-05-01T10:00:00+2:00", std::nullopt, 0},
      {"2024-05-01T10:00:00+24:00", std::nullopt, 0},
      {"2024-05-01T10:00:00+02:60", std::nullopt, 0},
      {"2024-05-01T10:00:00Z ", std::nullopt, 0},
      {"2024-05-01T1:00:00Z", std::nullopt, 0},
      {"2023-02-29T10:00:00Z", std::nullopt, 0},
      {"0000-01-01T10:00:00Z", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = gig_list::instant(c.text);
    ASSERT_EQ(got.has_value(), c.ms.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->epoch_ms, *c.ms) << c.text;
    EXPECT_EQ(got->offset_minutes, c.offset) << c.text;
  }
}

TEST(LocalDates, PointsReadTheInstantInTheZone) {
  auto paris = gig_list::point("2024-05-01T23:30:00Z", zone("Europe/Paris"));
  auto new_york = gig_list::point("2024-05-01T23:30:00Z", zone("America/New_York"));
  ASSERT_TRUE(paris && new_york);
  EXPECT_EQ(tz::text(paris->day), "2024-05-02");
  EXPECT_EQ(tz::text(new_york->day), "2024-05-01");
  EXPECT_EQ(paris->epoch_ms, new_york->epoch_ms);
  auto plain = gig_list::point("2024-05-01", zone("Pacific/Apia"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->epoch_ms, std::nullopt);
  // Local days past either end of the range are absent.
  EXPECT_FALSE(gig_list::point("0001-01-01T00:30:00+00:00", zone("America/New_York")));
  EXPECT_FALSE(gig_list::point("9999-12-31T23:30:00Z", zone("Europe/Paris")));
  EXPECT_TRUE(gig_list::point("9999-12-31T23:30:00Z", zone("America/New_York")));
  EXPECT_FALSE(gig_list::point("someday", zone("UTC")));

  EXPECT_EQ(day_text(task_list::day(json("2024-05-01T23:30:00Z"), zone("Europe/Paris"))), "2024-05-02");
  EXPECT_EQ(day_text(task_list::day(json("2024-05-01"), zone("Europe/Paris"))), "2024-05-01");
  EXPECT_EQ(day_text(task_list::day(json(20240501), zone("UTC"))), "absent");
  EXPECT_EQ(day_text(task_list::day(json(nullptr), zone("UTC"))), "absent");
}

TEST(LocalDates, Timing) {
  const int64_t at_22 = (tz::serial({2024, 5, 1}) * 24 + 22) * 3'600'000LL;
  struct Case {
    const char* date;
    bool all_day;
    const char* zone;
    const char* start;  // nullptr: absent
    const char* last;
    int64_t sort_key;
  } cases[] = {
      {"2024-05-01", false, "UTC", "2024-05-01", "2024-05-01", INT64_MAX},
      {"2024-05-01", true, "UTC", "2024-05-01", "2024-05-01", INT64_MIN},
      {"2024-05-01/2024-05-03", false, "UTC", "2024-05-01", "2024-05-02", INT64_MAX},
      {"2024-05-01/2024-05-01", false, "UTC", "2024-05-01", "2024-05-01", INT64_MAX},
      {"2024-05-01T22:00:00Z/2024-05-02T01:00:00Z", false, "UTC", "2024-05-01", "2024-05-02", at_22},
      {"2024-05-01T22:00:00Z/2024-05-02T01:00:00Z", true, "UTC", "2024-05-01", "2024-05-01", INT64_MIN},
      {"2024-05-01T22:00:00Z/2024-05-02T01:00:00Z", false, "America/New_York", "2024-05-01", "2024-05-01", at_22},
      {"2024-05-01/2024-05-02T09:00:00Z", false, "UTC", "2024-05-01", "2024-05-02", INT64_MAX},
      {"2024-05-01T18:00:00Z/2024-05-01", false, "UTC", nullptr, nullptr, 0},
      {"2024-05-03/2024-05-01", false, "UTC", nullptr, nullptr, 0},
      {"2024-05-01/2024-05-02/2024-05-03", false, "UTC", nullptr, nullptr, 0},
      {"2024-05-01/", false, "UTC", nullptr, nullptr, 0},
      {"/2024-05-01", false, "UTC", nullptr, nullptr, 0},
      {"", false, "UTC", nullptr, nullptr, 0},
      // A plain day alone never needs its noon; a range through a skipped noon does.
      {"2011-12-30", false, "Pacific/Apia", "2011-12-30", "2011-12-30", INT64_MAX},
      {"2011-12-30/2011-12-31", false, "Pacific/Apia", nullptr, nullptr, 0},
      {"2011-12-29/2011-12-31", false, "Pacific/Apia", "2011-12-29", "2011-12-30", INT64_MAX},
      {"0001-01-01/9999-12-31", false, "UTC", "0001-01-01", "9999-12-30", INT64_MAX},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.date) + (c.all_day ? " all-day " : " ") + c.zone;
    auto got = gig_list::timing(c.date, c.all_day, zone(c.zone));
    ASSERT_EQ(got.has_value(), c.start != nullptr) << name;
    if (!got) continue;
    EXPECT_EQ(tz::text(got->start), c.start) << name;
    EXPECT_EQ(tz::text(got->last_day), c.last) << name;
    EXPECT_EQ(got->sort_key, c.sort_key) << name;
  }
}

TEST(LocalDates, CriterionFinishedAndDigests) {
  json null_criterion = nullptr, paid = "paid", number = 3;
  EXPECT_TRUE(gig_list::criterion(nullptr, "anything"));
  EXPECT_TRUE(gig_list::criterion(&null_criterion, "  "));
  EXPECT_TRUE(gig_list::criterion(&null_criterion, ""));
  EXPECT_FALSE(gig_list::criterion(&null_criterion, "Paid"));
  EXPECT_FALSE(gig_list::criterion(&paid, "Paid"));
  EXPECT_FALSE(gig_list::criterion(&paid, " paid"));
  EXPECT_TRUE(gig_list::criterion(&paid, "paid"));
  EXPECT_FALSE(gig_list::criterion(&number, "3"));

  for (const char* status : {" Done ", "ARCHIVED", "complete", "Cancelled", "canceled", "\u3000Completed\u00a0"})
    EXPECT_TRUE(task_list::finished(status)) << status;
  for (const char* status : {"closed", "waiting", "", "done!", "d one", "DONE\u0301"})
    EXPECT_FALSE(task_list::finished(status)) << status;

  EXPECT_EQ(gig_list::digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(task_list::digest(json::parse(R"({"b":1,"a":[1.0,"x"]})")), gig_list::digest(R"({"a":[1.0,"x"],"b":1})"));
}

}  // namespace
}  // namespace vexa
