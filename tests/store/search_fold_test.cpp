// Folding: the exact output every text search compares.
#include <unicode/locid.h>

#include <gtest/gtest.h>

#include "store/domain.hpp"

namespace vexa {
namespace {

struct FoldCase {
  const char* name;
  const char* input;
  const char* folded;
};

const FoldCase kCases[] = {
    {"accents and ring", "Ångström", "angstrom"},
    {"capitals with acute", "ÉCOLE", "ecole"},
    {"sharp s stays", "Straße", "straße"},
    {"fi ligature stays", "\uFB01ne", "\uFB01ne"},
    {"full-width letters only lower", "\uFF21\uFF22", "\uFF41\uFF42"},
    {"greek final sigma", "ΟΔΟΣ", "οδος"},
    {"greek sigma inside and at end", "ΣΑΣ ΟΔΟΣ", "σας οδος"},
    {"separate combining acute", "Cafe\u0301", "cafe"},
    {"dotted capital I", "\u0130stanbul", "istanbul"},
    {"enclosing mark (Me)", "a\u20DDb", "ab"},
    {"spacing mark (Mc)", "\u0915\u0903", "\u0915"},
    {"hangul stays decomposed", "\uD55C", "\u1112\u1161\u11AB"},
    {"empty", "", ""},
    {"only marks", "\u0301\u0308", ""},
};

TEST(SearchFold, Table) {
  for (const auto& c : kCases) EXPECT_EQ(domain::search_fold(c.input), c.folded) << c.name;
}

TEST(SearchFold, TurkishLocaleChangesNothing) {
  // With a Turkish default, locale-sensitive lower-casing would give a
  // dotless i; the fold must not depend on the process locale.
  ::setenv("LANG", "tr_TR.UTF-8", 1);
  ::setenv("LC_ALL", "tr_TR.UTF-8", 1);
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(domain::search_fold("IRIS ISTANBUL"), "iris istanbul");
  EXPECT_EQ(domain::search_fold("\u0130"), "i");
}

}  // namespace
}  // namespace vexa
