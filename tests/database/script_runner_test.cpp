/*
 * Checks how a script is cut into SQL, commit and rollback steps, and which scripts are refused.
 * Fixed tables pin down exact results, while random text probes SplitScript and then
 * ParseNamedParameters on the same input. Texts flattens the steps into strings so that one vector
 * comparison covers content, count and order.
 */
#include <gtest/gtest.h>

#include <random>

#include "database/script_runner.h"
#include "database/sql_params.h"

namespace kevrin {
namespace {

using TKind = TScriptStatement::TKind;

// Commit and rollback become markers in angle brackets, so a step the splitter recognised differs
// from SQL text passed through, such as COMMIT RETAIN.
std::vector<std::string> Texts(const std::vector<TScriptStatement>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    switch (s.kind) {
      case TKind::kSql:
        out.push_back(s.text);
        break;
      case TKind::kCommit:
        out.push_back("<commit>");
        break;
      case TKind::kRollback:
        out.push_back("<rollback>");
        break;
    }
  }
  return out;
}

TEST(SplitScript, Cases) {
  struct TCase {
    const char* name;
    const char* script;
    std::vector<std::string> expected;
  };
  // In the SET TERM rows the new terminator is followed by the one still in force: "SET TERM ; ^"
  // is ended by ^ and restores the semicolon.
  const TCase cases[] = {
      {"plain", "A; B;\nC;", {"A", "B", "C"}},
      {"last statement without terminator", "A;\n  B  \n", {"A", "B"}},
      {"terminator inside a literal",
       "INSERT INTO T VALUES ('a;b', 'it''s;');",
       {"INSERT INTO T VALUES ('a;b', 'it''s;')"}},
      {"terminator inside a quoted identifier",
       "SELECT \"a;b\" FROM T;",
       {"SELECT \"a;b\" FROM T"}},
      {"line comment before and inside", "-- one; two\nA -- x;y\n;", {"A -- x;y"}},
      {"block comments", "/* a; b */ A /* ; */ B; /* tail; */", {"A /* ; */ B"}},
      {"set term",
       "SET TERM ^ ;\nCREATE P AS BEGIN X; Y; END^\nSET TERM ; ^\nZ;",
       {"CREATE P AS BEGIN X; Y; END", "Z"}},
      {"multi-character terminator", "set term !! ;\nA; B!!\nSET TERM ;!!\nC;", {"A; B", "C"}},
      {"commit and rollback lines",
       "A; COMMIT; B; rollback work; commit Work;",
       {"A", "<commit>", "B", "<rollback>", "<commit>"}},
      {"commit retain is sent to the server", "COMMIT RETAIN;", {"COMMIT RETAIN"}},
      {"client-side settings are consumed",
       "SET SQL DIALECT 3; SET NAMES WIN1251; SET AUTODDL ON; SET ECHO OFF; A;",
       {"A"}},
      {"server-side SET statements pass",
       "SET GENERATOR G TO 5; SET STATISTICS INDEX I;",
       {"SET GENERATOR G TO 5", "SET STATISTICS INDEX I"}},
      {"empty statements are skipped", ";;  ; A;;", {"A"}},
      {"only comments", "-- nothing\n/* here */", {}},
      {"cyrillic text",
       "INSERT INTO T VALUES ('Стоки; и услуги');",
       {"INSERT INTO T VALUES ('Стоки; и услуги')"}},
  };
  for (const TCase& c : cases) {
    // Adds the row's name to a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Texts(SplitScript(c.script)), c.expected);
  }
}

TEST(SplitScript, RecordsStartLines) {
  auto steps = SplitScript("A;\n\n-- c\nB\n  ;\n/* x\n y */ C;");
  // Must be fatal, because the lines below index three elements.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].line, 1);
  EXPECT_EQ(steps[1].line, 4);
  EXPECT_EQ(steps[2].line, 7);  // the comment before it is not part of it
}

TEST(SplitScript, RejectsMalformedScripts) {
  for (const char* script : {"A; /* open", "INSERT INTO T VALUES ('open);", "SET TERM ;",
                             "SET TERM ^ x ;", "SET SQL DIALECT 1;", "SELECT \"open FROM T;"}) {
    EXPECT_THROW(SplitScript(script), EScriptError) << script;
  }
}

// Arbitrary text never crashes either scanner: it splits or raises EScriptError.
TEST(SplitScript, SurvivesArbitraryText) {
  // The last two bytes form one UTF-8 letter but are drawn separately, so broken sequences occur
  // too.
  const std::string alphabet = "ab ;:'\"-/*^\nSETRMCOIWLBK\r\x01\xd0\xb6";
  // A fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(20240229);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t n = rng() % 80;
    for (size_t i = 0; i < n; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    try {
      for (const auto& s : SplitScript(text)) {
        EXPECT_LE(s.text.size(), text.size());
      }
    } catch (const EScriptError&) {
    }
    // Runs even when splitting threw, and outside the try, so an exception here fails the test.
    TParsedSql parsed = ParseNamedParameters(text);
    EXPECT_LE(parsed.sql.size(), text.size());
  }
}

}  // namespace
}  // namespace kevrin
