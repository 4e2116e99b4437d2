/*
 * Checks compile_glob and paths::matches_entries against fixed expectations, exact error text,
 * timing-sensitive patterns and a brute-force reference. The shown behaviour folds only ASCII
 * letter case and keeps * and ? inside one path component. A whole-component ** spans directories,
 * empty brace alternatives are dropped, and the whole subject must match. Compiled globs keep
 * their source text. For matches_entries, an empty list accepts every name, and an unparsable
 * pattern matches nothing without stopping the others.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/glob.hpp"

using quorvex::config::compile_glob;

namespace {

struct MatchCase {
  const char* pattern;
  const char* subject;
  bool expected;
};

class GlobMatch : public ::testing::TestWithParam<MatchCase> {};

// Every pattern in the table must compile; a failure reports the compile error before any match is
// tried.
TEST_P(GlobMatch, Matches) {
  const auto& c = GetParam();
  auto g = compile_glob(c.pattern);
  ASSERT_TRUE(g.has_value()) << c.pattern << ": " << g.error().to_string();
  EXPECT_EQ(g->matches(c.subject), c.expected) << "pattern " << c.pattern << " subject " << c.subject;
}

// Class ranges fold case both ways, [A-Z] taking q. "[^a-c]" negates like "[!a-c]", and folding
// keeps B out. A leading ] or a - at either end is literal, and a backslash inside a class is
// literal. Outside a class, an escaped ordinary letter stands for itself: "a\\b" matches "ab".
const MatchCase kMatchCases[] = {
    // Letter case: only ASCII letters fold.
    {"*.png", "a.png", true},
    {"*.png", "A.PNG", true},
    {"*.PNG", "a.png", true},
    {"\xC3\xA9.png", "\xC3\x89.png", false},  // é vs É
    {"\xC3\xA9.png", "\xC3\xA9.png", true},
    // `*` and `?` never cross "/".
    {"*.png", "dir/a.png", false},
    {"*", "a/b", false},
    {"*", "", true},
    {"?.png", "b.png", true},
    {"?.png", "/.png", false},
    {"?.png", "ab.png", false},
    {"?.png", ".png", false},
    {"?.png", "\xC3\xA9.png", true},  // one character, two bytes
    {"a*b*c", "aXXbYYc", true},
    {"a*b*c", "aXXbYY/c", false},
    {"ui/*", "ui/a.png", true},
    {"ui/*", "ui/sub/a.png", false},
    {"ui/*.png", "UI/A.PNG", true},
    // `**` forms.
    {"**/*.png", "a.png", true},
    {"**/*.png", "dir/sub/a.png", true},
    {"**/a.png", "x/y/a.png", true},
    {"**/a.png", "xa.png", false},
    {"dir/**", "dir/a.png", true},
    {"dir/**", "dir/x/y.png", true},
    {"dir/**", "dir", false},
    {"dir/**", "dirx/a", false},
    {"a/**/b", "a/b", true},
    {"a/**/b", "a/x/y/b", true},
    {"a/**/b", "a/xb", false},
    {"a/**/b", "ab", false},
    {"**", "", true},
    {"**", "a", true},
    {"**", "a/b/c.png", true},
    {"**/**", "a/b", true},
    {"a/**/**/b", "a/x/b", true},
    {"a**", "abc", true},   // not a whole component: a plain star
    {"a**", "ab/c", false},
    {"**a", "xa", true},
    {"**a", "x/a", false},
    // Escapes.
    {"\\*.png", "*.png", true},
    {"\\*.png", "a.png", false},
    {"\\?", "?", true},
    {"a\\{b", "a{b", true},
    // Classes.
    {"[abc].png", "b.png", true},
    {"[abc].png", "d.png", false},
    {"[abc].png", "B.png", true},
    {"[a-z]x", "qx", true},
    {"[a-z]x", "Qx", true},
    {"[A-Z]x", "qx", true},
    {"[a-z]x", "1x", false},
    {"[!a-c]x", "dx", true},
    {"[!a-c]x", "bx", false},
    {"[^a-c]x", "Bx", false},
    {"[]]", "]", true},
    {"[-a]", "-", true},
    {"[a-]", "-", true},
    {"[a-]", "a", true},
    {"[\\]", "\\", true},
    // Braces, with empty alternatives dropped.
    {"{a,b}.png", "a.png", true},
    {"{a,b}.png", "b.png", true},
    {"{a,b}.png", "c.png", false},
    {"{,a}.png", "a.png", true},
    {"{,a}.png", ".png", false},
    {"{a,}.png", ".png", false},
    {"{a,,b}.png", "b.png", true},
    {"x{,}y", "xy", true},
    {"{*.png,*.jpg}", "a.JPG", true},
    {"{*.png,*.jpg}", "d/a.jpg", false},
    {"{a,b/**}", "b/c/d", true},
    {"{**/x,y}", "p/q/x", true},
    {"{a,{b,c}}d", "cd", true},
    {"a,b", "a,b", true},
    // Literal text and whole-subject matching.
    {"a.png", "a.png", true},
    {"a.png", "xa.png", false},
    {"a.png", "a.pngx", false},
    {"", "", true},
    {"", "a", false},
    {"a\\b", "ab", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, GlobMatch, ::testing::ValuesIn(kMatchCases));

struct ErrorCase {
  const char* pattern;
  const char* message;
};

TEST(Glob, CompileErrors) {
  const ErrorCase cases[] = {
      {"[abc", "invalid configuration: invalid glob \"[abc\": error parsing glob '[abc': unclosed character class; missing ']'"},
      {"a\\", "invalid configuration: invalid glob \"a\\\\\": error parsing glob 'a\\': dangling '\\'"},
      {"{a,b", "invalid configuration: invalid glob \"{a,b\": error parsing glob '{a,b': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"a}b", "invalid configuration: invalid glob \"a}b\": error parsing glob 'a}b': unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"[z-a]", "invalid configuration: invalid glob \"[z-a]\": error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
      {"x\"[", "invalid configuration: invalid glob \"x\\\"[\": error parsing glob 'x\"[': unclosed character class; missing ']'"},
      {"\t[", "invalid configuration: invalid glob \"\\t[\": error parsing glob '\t[': unclosed character class; missing ']'"},
  };
  for (const auto& c : cases) {
    auto g = compile_glob(c.pattern);
    ASSERT_FALSE(g.has_value()) << c.pattern;
    EXPECT_EQ(g.error().kind(), quorvex::error::Kind::InvalidConfiguration);
    EXPECT_EQ(g.error().to_string(), c.message);
  }
}

TEST(Glob, KeepsPatternText) {
  auto g = compile_glob("Ui/*.PNG");
  ASSERT_TRUE(g);
  // The text is kept as written, with no case folding.
  EXPECT_EQ(g->pattern(), "Ui/*.PNG");
}

TEST(Glob, LongSubjectsAgainstBacktrackingPatterns) {
  // Patterns that make a backtracking matcher explode must still answer at once.
  const std::string name(10000, 'a');
  auto g = compile_glob("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->matches(name));
  auto h = compile_glob("**/*a*a*a*a*a*a*a*a*a*a*a*a");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->matches(name));
}

TEST(Glob, InvalidUtf8SubjectOnlyMatchesWildcards) {
  auto g = compile_glob("?.png");
  ASSERT_TRUE(g);
  // The 0xff byte counts as one character for ?, yet it never equals the literal a.
  EXPECT_TRUE(g->matches("\xff.png"));
  auto h = compile_glob("a.png");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->matches("\xff.png"));
}

// Plain backtracking reference for patterns made of literals, `?` and `*`.
bool reference_match(std::string_view p, std::string_view s) {
  if (p.empty()) return s.empty();
  if (p[0] == '*') {
    for (size_t k = 0; k <= s.size(); ++k) {
      if (reference_match(p.substr(1), s.substr(k))) return true;
      if (k < s.size() && s[k] == '/') break;
    }
    return false;
  }
  if (s.empty()) return false;
  if (p[0] == '?') return s[0] != '/' && reference_match(p.substr(1), s.substr(1));
  return p[0] == s[0] && reference_match(p.substr(1), s.substr(1));
}

TEST(Glob, AgreesWithBacktrackingReference) {
  // A fixed seed makes the 3000 rounds repeat exactly. Patterns are 0 to 6 characters and subjects
  // 0 to 8.
  std::mt19937 rng(7);
  const char pat_alphabet[] = {'a', 'b', '/', '*', '?'};
  const char subj_alphabet[] = {'a', 'b', '/'};
  for (int round = 0; round < 3000; ++round) {
    std::string p, s;
    const int pl = static_cast<int>(rng() % 7), sl = static_cast<int>(rng() % 9);
    for (int k = 0; k < pl; ++k) p.push_back(pat_alphabet[rng() % 5]);
    for (int k = 0; k < sl; ++k) s.push_back(subj_alphabet[rng() % 3]);
    // Two stars in a row form `**`, which has its own rules; keep them apart.
    if (p.find("**") != std::string::npos) continue;
    auto g = compile_glob(p);
    ASSERT_TRUE(g) << p;
    EXPECT_EQ(g->matches(s), reference_match(p, s)) << "pattern " << p << " subject " << s;
  }
}

TEST(Glob, ManyDistinctStatesStillMatchCorrectly) {
  // `*a` followed by 13 `?` tracks the last 14 characters: far more live-state
  // combinations than the matcher remembers at once.
  std::mt19937 rng(11);
  auto g = compile_glob("*a?????????????");
  ASSERT_TRUE(g);
  for (int round = 0; round < 20; ++round) {
    std::string s;
    for (int k = 0; k < 20000; ++k) s.push_back(rng() % 2 ? 'a' : 'b');
    // The star absorbs the prefix, and 'a' plus 13 ? signs cover the last 14 characters. The
    // subject therefore matches exactly when the character 14 from the end is 'a'.
    EXPECT_EQ(g->matches(s), s[s.size() - 14] == 'a');
  }
}

TEST(MatchesEntries, Table) {
  struct Case {
    std::vector<std::string> patterns;
    const char* name;
    bool expected;
  };
  const Case cases[] = {
      {{}, "a.png", true},
      {{}, "", true},
      {{"[abc", "*.png"}, "a.png", true},
      {{"[abc"}, "a.png", false},
      {{"*.exr"}, "a.png", false},
      {{"*.exr", "A.*"}, "a.png", true},
  };
  // "A.*" matches "a.png" through ASCII case folding. "[abc" fails to compile, so it matches
  // nothing, yet "*.png" beside it still accepts the name.
  for (const auto& c : cases)
    EXPECT_EQ(quorvex::paths::matches_entries(c.patterns, c.name), c.expected) << c.name;
}

}  // namespace
