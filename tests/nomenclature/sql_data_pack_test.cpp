/*
 * Runs TSQLDataPack's Save against a test database and looks at what remains in its tables. Save
 * takes one of two paths: text between lvx_command tags is a command, of which only the PAY: form
 * does anything, while untagged SQLFB text is a script that is screened for transaction control
 * and then runs as one unit. The outcome comes back through the return value, ResponseData with
 * the payment key, and LastError. Several tests roll back before they count rows, so that
 * uncommitted work cannot pass for saved work.
 */
#include <gtest/gtest.h>

#include "nomenclature/catalogue_db.h"
#include "nomenclature/sql_data_pack.h"
#include "nomenclature/sql_transaction_control.h"

namespace kevrin {
namespace {

using testkit::TCatalogueDatabase;

// AMOUNT is cast to text so the comparison sees its full scale: the seeded 1.5 reads back as
// 1.5000. The ORDER BY gives joined rows a fixed order.
const char* kPayments =
    "SELECT ID, DELIVERY_ID, PAYMENT_DATE, CAST(AMOUNT AS VARCHAR(30)), PAYMENT_TYPE_ID "
    "FROM PAYMENT ORDER BY ID";
// Key 907 lies below the generator's starting value of 1000, so a newly drawn key cannot collide
// with it.
const char* kSeedPayment = "INSERT INTO PAYMENT VALUES (907, 15, '2020-01-01', 1.5, 1)";
const std::string kInvalid = "Невалиден формат на команда ";

// A pack whose SQLFB holds `command` between the tags, on lines of its own.
void Command(TSQLDataPack& pack, const std::string& command) {
  // This line stands outside the tags, so each command tested this way also shows that text around
  // the tags is ignored.
  pack.SQLFB().Add("-- from the central server");
  pack.SQLFB().Add("<lvx_command>" + command + "</lvx_command>");
}

// One command, run on a database that holds just the seeded payment. The response is the payment's
// key: a new one for an insert, the given one for an update or delete.
struct TPayCase {
  const char* command;
  bool result;
  const char* response;
  const char* payments;  // every row of PAYMENT afterwards, one after another
};

TEST(SqlDataPackPayment, InsertsUpdatesAndDeletesOnePayment) {
  // After PAY come the action, delivery, payment key, payment type, date and amount, seven fields
  // in all. The first case therefore stores delivery 15, type 2, 3 April 2021 and 12.5000; its key
  // field of 0 is not used, as the generator supplies 1001.
  const std::vector<TPayCase> cases = {
      {"PAY:I:15:0:2:03.04.2021:12.50", true, "1001",
       "907|15|2020-01-01|1.5000|1 1001|15|2021-04-03|12.5000|2"},
      {"PAY:U:15:907:2:03.04.2021:10.00", true, "907", "907|15|2021-04-03|10.0000|2"},
      {"PAY:D:0:907:0:01.01.2000:0", true, "907", ""},
      // Blanks around fields, and empty fields between double colons, do not count.
      {"  PAY: I :: 16 : 0 : 3 : 1.2.2022 : -0.5  ", true, "1001",
       "907|15|2020-01-01|1.5000|1 1001|16|2022-02-01|-0.5000|3"},
      // An update of a payment nobody has answers its key and writes nothing.
      {"PAY:U:15:908:2:03.04.2021:10.00", true, "908", "907|15|2020-01-01|1.5000|1"},
  };
  for (const TPayCase& c : cases) {
    SCOPED_TRACE(c.command);
    // A new database for each case starts the generator at 1000 again, which is why both inserts
    // answer 1001.
    TCatalogueDatabase db;
    db.Exec({kSeedPayment});
    TSQLDataPack pack(&db.DM());
    Command(pack, c.command);
    EXPECT_EQ(pack.Save(), c.result);
    EXPECT_EQ(pack.LastError(), "");
    EXPECT_EQ(pack.ResponseData(), c.response);
    db.DM().RollbackRetaining();  // committed work stays
    std::string rows;
    // Rows are joined with a blank and fields with a bar, the notation of the expected strings. An
    // empty table leaves an empty string, as the delete case expects.
    for (std::unique_ptr<TQuery> q = db.DM().OpenQuery(kPayments); !q->Eof(); q->Next()) {
      if (!rows.empty()) rows += " ";
      for (int i = 0; i < q->FieldCount(); ++i) rows += (i ? "|" : "") + q->Field(i).AsString();
    }
    EXPECT_EQ(rows, c.payments);
  }
}

TEST(SqlDataPackPayment, RefusesMalformedCommandsWithTheirMessages) {
  struct TCase {
    const char* command;
    bool field_error;  // the second form, with the first error's message after CR LF
  };
  // Only a wrong number of fields gives the short message. With seven fields present, a bad action
  // letter or a field that does not parse gives the long one, which adds the reason. The amount
  // with SQL text behind it belongs to the second group: it is parsed as a number and fails there.
  const std::vector<TCase> cases = {
      {"PAY:X:15:907:2:03.04.2021:10.00", true},
      {"PAY:i:15:907:2:03.04.2021:10.00", true},  // case-sensitive
      {"PAY:I:15:907:2:03.04.2021", false},       // 6 fields
      {"PAY:I:15:907:2:03.04.2021:1:2", false},   // 8 fields
      {"PAY:", false},
      {"PAY:I:abc:0:2:03.04.2021:1", true},
      {"PAY:I:15:0:2.5:03.04.2021:1", true},
      {"PAY:I:99999999999:0:2:03.04.2021:1", true},
      {"PAY:I:15:0:2:31.02.2021:1", true},  // no such day
      {"PAY:I:15:0:2:03.04.21:1", true},    // two-digit year
      {"PAY:I:15:0:2:2021-04-03:1", true},
      {"PAY:I:15:0:2:03.04.2021:12,50", true},  // the separator is "."
      {"PAY:I:15:0:2:03.04.2021:1e999", true},
      {"PAY:I:15:0:2:03.04.2021:1); DELETE FROM PAYMENT; --", true},
      {"PAY:I:15:0:2:03.04.2021:12.50x", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.command);
    TCatalogueDatabase db;
    db.Exec({kSeedPayment});
    TSQLDataPack pack(&db.DM());
    Command(pack, c.command);
    EXPECT_FALSE(pack.Save());
    const std::string head = kInvalid + c.command + "!";
    if (c.field_error) {
      // Strictly greater, so at least one character of explanation has to follow the CR LF.
      ASSERT_GT(pack.LastError().size(), head.size() + 2) << pack.LastError();
      EXPECT_EQ(pack.LastError().substr(0, head.size() + 2), head + "\r\n");
    } else {
      EXPECT_EQ(pack.LastError(), head);
    }
    EXPECT_EQ(pack.ResponseData(), "");
    EXPECT_EQ(db.Count("PAYMENT"), 1);
    // A step of 0 reads the generator without advancing it. Still at 1000, it proves that no key
    // was drawn for the refused inserts.
    EXPECT_EQ(db.Row("SELECT GEN_ID(PAYMENT_ID, 0) FROM DUMMY"), "1000")
        << "every field is parsed before anything is done";
  }
}

TEST(SqlDataPackPayment, ADatabaseErrorIsReportedInTheSecondForm) {
  TCatalogueDatabase db;
  // The constraint accepts the seeded 1.5 and rejects -1, so the command parses in full and fails
  // in the database.
  db.Exec({kSeedPayment, "ALTER TABLE PAYMENT ADD CONSTRAINT CHK_AMOUNT CHECK (AMOUNT >= 0)"});
  TSQLDataPack pack(&db.DM());
  Command(pack, "PAY:U:15:907:2:03.04.2021:-1");
  EXPECT_FALSE(pack.Save());
  const std::string head = kInvalid + "PAY:U:15:907:2:03.04.2021:-1!\r\n";
  EXPECT_EQ(pack.LastError().substr(0, head.size()), head);
  // The constraint's name can only come from the database's own message, which must be passed on.
  EXPECT_NE(pack.LastError().find("CHK_AMOUNT"), std::string::npos) << pack.LastError();
  EXPECT_EQ(db.Row(kPayments), "907|15|2020-01-01|1.5000|1");
}

TEST(SqlDataPackPayment, TagsAreFoundWithoutRegardToCase) {
  TCatalogueDatabase db;
  TSQLDataPack pack(&db.DM());
  pack.SQLFB().Add("<LVX_COMMAND>");
  // The line breaks between the tags and the command must not count as part of it. The date exists
  // because 2024 is a leap year; 31.02.2021 is refused elsewhere.
  pack.SQLFB().Add("PAY:I:1:0:1:29.02.2024:3");
  pack.SQLFB().Add("</Lvx_Command>");
  EXPECT_TRUE(pack.Save()) << pack.LastError();
  EXPECT_EQ(pack.ResponseData(), "1001");
  EXPECT_EQ(db.Row(kPayments), "1001|1|2024-02-29|3.0000|1");
}

TEST(SqlDataPackCommand, ATaggedCommandOtherThanPayDoesNothing) {
  // Lower-case pay and PAY without its colon are not payment commands at all, so they succeed with
  // an empty response, whereas PAY:X is refused. The tagged DELETE shows that tagged text is not
  // run as SQL.
  for (const char* command : {"DELETE FROM PAYMENT", "pay:I:1:0:1:01.01.2021:3", " ", "PAY"}) {
    SCOPED_TRACE(command);
    TCatalogueDatabase db;
    db.Exec({kSeedPayment});
    TSQLDataPack pack(&db.DM());
    Command(pack, command);
    EXPECT_TRUE(pack.Save());
    EXPECT_EQ(pack.ResponseData(), "");
    EXPECT_EQ(db.Count("PAYMENT"), 1);
  }
}

TEST(SqlDataPackScript, AnUntaggedScriptRunsAndCommits) {
  TCatalogueDatabase db;
  TSQLDataPack pack(&db.DM());
  // The update spans two lines and changes the row the insert has just made, so the type ends as 4
  // and not 3 only if both statements ran, in this order.
  pack.SQLFB().SetText(
      "/* a payment and its change */\r\n"
      "INSERT INTO PAYMENT VALUES (1, 2, '2021-05-06', 7.25, 3);\r\n"
      "UPDATE PAYMENT SET PAYMENT_TYPE_ID = 4\r\n"
      "  WHERE ID = 1;\r\n");
  EXPECT_TRUE(pack.Save()) << pack.LastError();
  EXPECT_EQ(pack.ResponseData(), "");
  // Discards whatever Save left uncommitted; without this step the read below could not prove a
  // commit.
  db.DM().RollbackRetaining();
  EXPECT_EQ(db.Row(kPayments), "1|2|2021-05-06|7.2500|4");
}

TEST(SqlDataPackScript, AFailingScriptRollsBackAndReportsWhy) {
  TCatalogueDatabase db;
  TSQLDataPack pack(&db.DM());
  pack.SQLFB().Add("INSERT INTO PAYMENT VALUES (1, 2, '2021-05-06', 7.25, 3);");
  pack.SQLFB().Add("INSERT INTO NO_SUCH_TABLE VALUES (1);");
  EXPECT_FALSE(pack.Save());
  EXPECT_NE(pack.LastError().find("NO_SUCH_TABLE"), std::string::npos) << pack.LastError();
  EXPECT_EQ(db.Count("PAYMENT"), 0) << "the first insert was rolled back";
}

// A script that ends, starts or cuts up the transaction is refused before anything runs,
// so no part of the pack is kept: each case inserts a payment, then the statement, then
// fails; run as it stands, the statement would keep the first insert.
TEST(SqlDataPackScript, TransactionControlIsRefusedAndNothingOfThePackIsKept) {
  const std::string insert = "INSERT INTO PAYMENT VALUES (1, 2, '2021-05-06', 7.25, 3);\n";
  // Ends with a semicolon, so the cases that change the terminator with SET TERM have to restore
  // it first.
  const std::string fail = "\nINSERT INTO NO_SUCH_TABLE VALUES (1);\n";
  const struct {
    std::string control;
    std::string found;
  } cases[] = {
      {"COMMIT;", "line 2: COMMIT"},
      {"commit work;", "line 2: COMMIT"},
      {"COMMIT RETAINING;", "line 2: COMMIT RETAINING"},
      {"Commit\n  -- keep it\n  Retaining;", "line 2: COMMIT RETAINING"},
      {"COMMIT/* no blank */RETAINING;", "line 2: COMMIT RETAINING"},
      {"-- the first part is done\nCOMMIT;", "line 3: COMMIT"},
      {"ROLLBACK RETAINING;", "line 2: ROLLBACK RETAINING"},
      {"SAVEPOINT S1;", "line 2: SAVEPOINT S1"},
      {"RELEASE SAVEPOINT S1;", "line 2: RELEASE SAVEPOINT"},
      {"ROLLBACK TO SAVEPOINT S1;", "line 2: ROLLBACK TO"},
      {"SET TRANSACTION NO WAIT;", "line 2: SET TRANSACTION"},
      {"SET TERM ^ ;\nCOMMIT RETAINING^\nSET TERM ; ^", "line 3: COMMIT RETAINING"},
      {"SET TERM ^ ;\nEXECUTE BLOCK AS BEGIN\n  IN AUTONOMOUS TRANSACTION DO\n    INSERT INTO "
       "PAYMENT VALUES (2, 2, '2021-05-06', 1, 3);\nEND^\nSET TERM ; ^",
       "line 3: AUTONOMOUS TRANSACTION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    TCatalogueDatabase db;
    TSQLDataPack pack(&db.DM());
    pack.SQLFB().SetText(insert + c.control + fail);
    EXPECT_FALSE(pack.Save());
    // The text proves that the screening refused the script: had it run as far as its last
    // statement, the error would name NO_SUCH_TABLE.
    EXPECT_EQ(pack.LastError(), kTransactionControlRefused + c.found);
    db.DM().RollbackRetaining();
    EXPECT_EQ(db.Count("PAYMENT"), 0);
  }
}

// Words of transaction control in literals, quoted names and comments are none, and a
// name that merely begins like one is no keyword: these packs run and commit.
TEST(SqlDataPackScript, KeywordsInLiteralsAndCommentsAreNoTransactionControl) {
  // A doubled quote, as in it''s, does not end a literal, and q'{ runs on to }', so the semicolons
  // inside split nothing. The last script adds one row and then renames it, which keeps the
  // expected count at 1.
  const char* const scripts[] = {
      "-- COMMIT;\nINSERT INTO N_TEST VALUES (1, 'COMMIT');",
      "/* ROLLBACK; SAVEPOINT X; */ INSERT INTO N_TEST VALUES (1, 'x');",
      "INSERT INTO N_TEST VALUES (1, 'it''s; COMMIT RETAINING');",
      "INSERT INTO N_TEST VALUES (1, q'{COMMIT; ROLLBACK}');",
      "INSERT INTO N_TEST (ID, NAME) SELECT 1, 'IN AUTONOMOUS TRANSACTION' FROM RDB$DATABASE;",
      // One script of two statements, its text split over two literals.
      ("INSERT INTO N_TEST VALUES (1, 'SET TRANSACTION');\n"
       "UPDATE N_TEST SET NAME = 'a' WHERE ID = 1;"),
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    TCatalogueDatabase db;
    TSQLDataPack pack(&db.DM());
    pack.SQLFB().SetText(script);
    EXPECT_TRUE(pack.Save()) << pack.LastError();
    db.DM().RollbackRetaining();
    EXPECT_EQ(db.Count("N_TEST"), 1);
  }
}

TEST(SqlTransactionControl, FindsTheFirstStatementThatControlsTheTransaction) {
  // An empty result means that nothing was found. COMMITTED and the quoted name "COMMIT" are not
  // the keyword; Q'<x>' closes at >', so the COMMIT after it is a statement of its own. A
  // terminator may be longer than one character, as !! shows. ON TRANSACTION COMMIT names a
  // trigger event and is no statement, and SET counts only when TRANSACTION follows, not AUTODDL.
  const struct {
    const char* script;
    const char* found;
  } cases[] = {
      {"", ""},
      {"SELECT 1 FROM RDB$DATABASE;", ""},
      {"UPDATE T SET COMMITTED = 1;", ""},
      {"UPDATE \"COMMIT\" SET X = 1;", ""},
      {"INSERT INTO T VALUES ('a'';COMMIT');", ""},
      {"INSERT INTO T VALUES (Q'<x>');\nCOMMIT;", "line 2: COMMIT"},
      {"INSERT INTO T VALUES (q'!a ; ROLLBACK !');", ""},
      {"SET TERM !! ;\nSAVEPOINT A!!", "line 2: SAVEPOINT A"},
      {"SET AUTODDL ON;\nSET TRANSACTION READ ONLY;", "line 2: SET TRANSACTION"},
      {"EXECUTE STATEMENT 'X' WITH AUTONOMOUS\n TRANSACTION;", "line 1: AUTONOMOUS TRANSACTION"},
      {"CREATE TRIGGER T1 ON TRANSACTION COMMIT AS BEGIN END;", ""},
      {"ROLLBACK;", "line 1: ROLLBACK"},
  };
  for (const auto& c : cases) EXPECT_EQ(FindTransactionControl(c.script), c.found) << c.script;
}

TEST(SqlDataPackScript, EmptyAndSqlMyOnlyPacksDoNothing) {
  TCatalogueDatabase db;
  db.Exec({kSeedPayment});
  TSQLDataPack pack(&db.DM());
  EXPECT_TRUE(pack.Save());
  EXPECT_EQ(pack.ResponseData(), "");
  // If SQLMy were run, this line would remove the table and the next would fail as SQL; Save does
  // neither and succeeds.
  pack.SQLMy().Add("DROP TABLE PAYMENT;");
  pack.SQLMy().Add("this is ~ not SQL at all {");
  EXPECT_TRUE(pack.Save());
  // SQLMy is still filled when this statement runs, so its content does not hinder SQLFB either.
  pack.SQLFB().Add("UPDATE PAYMENT SET AMOUNT = 2 WHERE ID = 907;");
  EXPECT_TRUE(pack.Save()) << pack.LastError();
  EXPECT_TRUE(db.DM().TableExists("PAYMENT"));
  EXPECT_EQ(db.Row(kPayments), "907|15|2020-01-01|2.0000|1");
}

TEST(SqlDataPack, IgnoresCheckReasonAndNeverRefusesDelete) {
  TCatalogueDatabase db;
  TSQLDataPack pack(&db.DM());
  // Contradicts the insert command below; the payment is inserted all the same, so the command
  // alone decides.
  pack.SetCheckReason(ncrUpdate);
  Command(pack, "PAY:I:1:0:1:01.01.2021:3");
  EXPECT_TRUE(pack.Save());
  EXPECT_EQ(db.Count("PAYMENT"), 1);
  EXPECT_TRUE(pack.CanDelete(1001));
  // 1001 is the key of the payment just made, yet Delete reports success and leaves that row in
  // place.
  EXPECT_TRUE(pack.Delete(db.DM(), 1001));
  EXPECT_EQ(db.Count("PAYMENT"), 1);
}

}  // namespace
}  // namespace kevrin
