/*
 * Runs an SQL data pack as one unit of work. Save looks in the sql_fb_ text for a tagged data
 * command first: if there is one, only that command runs and its answer goes to response_data_;
 * otherwise the whole text runs as a script, after a check for transaction control. Both ways end
 * in one commit, and a failure on either goes to FailedWrite. The sql_my_ lines are stored and
 * loaded with the pack, but Save does not run them.
 */
#include "nomenclature/sql_data_pack.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "nomenclature/sql_transaction_control.h"
#include "nomenclature/text_tags.h"
#include "protocol/misc_helpers.h"

namespace kevrin {

namespace {

// The colon is part of the prefix, so "PAYX:" does not match; the comparison is case-sensitive.
constexpr std::string_view kPaymentPrefix = "PAY:";
constexpr const char* kInvalidCommand = "Невалиден формат на команда ";

// Removes leading and trailing blanks and control characters.
std::string_view TrimBlanks(std::string_view text) {
  // The casts to unsigned char matter: where char is signed, bytes from 0x80 up, such as those of
  // UTF-8 Cyrillic, would be negative and be trimmed as blanks. A text of blanks alone gives an
  // empty view.
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

// from_chars accepts no leading plus, so one is removed first. The whole text must be used up:
// "12a" stops at the "a" and raises, and 2147483648 raises as out of range.
int32_t ParseInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    throw Exception("'" + std::string(text) + "' is not a valid integer value");
  }
  return value;
}

// "dd.MM.yyyy": one or two digits of day and month, four of year, a real calendar date.
TDateTime ParseDate(std::string_view text) {
  // Never returns; the TDateTime result type only lets the callers write "return fail()".
  auto fail = [&]() -> TDateTime {
    throw Exception("'" + std::string(text) + "' is not a valid date");
  };
  // Parsing into an unsigned value makes from_chars reject a minus sign, and the length limits
  // reject a two-digit year.
  auto number = [&](std::string_view part, size_t min_digits, size_t max_digits) {
    unsigned value = 0;
    if (part.size() < min_digits || part.size() > max_digits) fail();
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) fail();
    return value;
  };
  const size_t dot1 = text.find('.');
  // Without the npos test, dot1 + 1 would wrap to 0 and the search would start over. For
  // "5.3.2024" the dots are at 1 and 3, giving "5", "3" and "2024"; a third dot would land in the
  // year part and fail there.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return fail();
  const unsigned day = number(text.substr(0, dot1), 1, 2);
  const unsigned month = number(text.substr(dot1 + 1, dot2 - dot1 - 1), 1, 2);
  const unsigned year = number(text.substr(dot2 + 1), 4, 4);
  try {
    // Digits alone do not make a date: 31.02.2024 gets this far, and its EDateTimeError is turned
    // into the same message as a malformed text.
    return TDateTime::FromFields({static_cast<int>(year), month, day});
  } catch (const EDateTimeError&) {
    return fail();
  }
}

// A decimal number with "." as the separator (an exponent is allowed).
double ParseAmount(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                         std::chars_format::general);
  // from_chars ignores the locale, so "12,5" stops at the comma and raises. It does accept "inf"
  // and "nan", which is why the finite test is needed.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      !std::isfinite(value)) {
    throw Exception("'" + std::string(text) + "' is not a valid floating point value");
  }
  return value;
}

// An insert ignores payment_id, an update ignores delivery_id, and a delete uses payment_id alone.
struct TPaymentCommand {
  int operation = 0;  // 1 insert, 2 update, 3 delete
  int32_t delivery_id = 0;
  int32_t payment_id = 0;
  int32_t payment_type_id = 0;
  TDateTime payment_date;
  double amount = 0;
};

// Needs seven fields, with the prefix word in fields[0]. "PAY:I:15:0:2:05.03.2024:12.50" gives
// operation 1, delivery 15, payment 0, type 2, 5 March 2024 and 12.5. Every field must parse, even
// those the operation does not use.
TPaymentCommand ParsePaymentFields(const TStringList& fields) {
  TPaymentCommand c;
  const std::string_view op = TrimBlanks(fields[1]);
  if (op == "I") {
    c.operation = 1;
  } else if (op == "U") {
    c.operation = 2;
  } else if (op == "D") {
    c.operation = 3;
  } else {
    throw Exception("'" + std::string(op) + "' is not a valid payment operation");
  }
  c.delivery_id = ParseInteger(TrimBlanks(fields[2]));
  c.payment_id = ParseInteger(TrimBlanks(fields[3]));
  c.payment_type_id = ParseInteger(TrimBlanks(fields[4]));
  c.payment_date = ParseDate(TrimBlanks(fields[5]));
  c.amount = ParseAmount(TrimBlanks(fields[6]));
  return c;
}

}  // namespace

TSQLDataPack::TSQLDataPack(TDM* dm) : TNomenklatureObject(dm) {
  TSQLDataPack::Clear();
}

void TSQLDataPack::Clear() {
  sql_fb_.Clear();
  sql_my_.Clear();
  remark_.clear();
  response_data_.clear();
  TNomenklatureObject::Clear();
}

bool TSQLDataPack::Save() {
  try {
    const std::string script = sql_fb_.Text();
    const std::string command = ExtractTagText(script, kDataCommandTag);
    if (!command.empty()) {
      // The answer stays empty for a command that ExecuteDataCommand does not recognise; the
      // commit follows all the same.
      response_data_ = ExecuteDataCommand(command);
      DM().CommitRetaining();
    } else {
      // The pack is one unit: the service commits it whole or rolls it back whole, so a
      // statement that would commit a part of it (or work apart from it) is refused before
      // anything runs.
      const std::string control = FindTransactionControl(script);
      if (!control.empty()) throw Exception(std::string(kTransactionControlRefused) + control);
      // An empty script runs nothing but still reaches the commit, so a data module is needed even
      // then.
      if (!script.empty()) DM().RunScript(script);
      DM().CommitRetaining();
    }
    return true;
  } catch (const std::exception& e) {
    return FailedWrite(DataModule(), e);
  }
}

bool TSQLDataPack::CanDelete(int32_t /*id*/) {
  return true;
}

// Touches no database and reports success for any id, in line with CanDelete.
bool TSQLDataPack::Delete(TDM& /*dm*/, int32_t /*id*/) {
  return true;
}

void TSQLDataPack::ReadFrom(TQvReader& reader) {
  // The base calls the virtual Clear, which empties both lists; without it the Add calls below
  // would append to old lines. It also resets response_data_, which is not part of the stored
  // form.
  TNomenklatureObject::ReadFrom(reader);
  remark_ = reader.ReadString();
  // Each line consumes stream bytes, so a count larger than the data ends in a read error.
  const int32_t fb_count = reader.ReadInteger();
  for (int32_t i = 0; i < fb_count; ++i) sql_fb_.Add(reader.ReadString());
  const int32_t my_count = reader.ReadInteger();
  for (int32_t i = 0; i < my_count; ++i) sql_my_.Add(reader.ReadString());
}

// Each count goes before its lines because ReadFrom needs it to know where a list ends. The ID is
// not written, so a loaded pack has ID -1.
void TSQLDataPack::WriteTo(TQvWriter& writer) const {
  writer.WriteString(remark_);
  writer.WriteInteger(static_cast<int32_t>(sql_fb_.Count()));
  for (const std::string& line : sql_fb_.Lines()) writer.WriteString(line);
  writer.WriteInteger(static_cast<int32_t>(sql_my_.Count()));
  for (const std::string& line : sql_my_.Lines()) writer.WriteString(line);
}

std::string TSQLDataPack::ExecuteDataCommand(std::string_view command) {
  const std::string_view trimmed = TrimBlanks(command);
  if (!trimmed.empty() && trimmed.substr(0, kPaymentPrefix.size()) == kPaymentPrefix) {
    return ExecutePaymentCommand(trimmed);
  }
  return {};
}

std::string TSQLDataPack::ExecutePaymentCommand(std::string_view command) {
  const TStringList fields = SplitByChars(command, ":", false);
  // The count includes the prefix word, so a colon inside a value makes an eighth field and is
  // refused here.
  if (fields.Count() != 7) {
    throw Exception(std::string(kInvalidCommand) + std::string(command) + "!");
  }
  // Parsing and database errors alike are raised again with the command's text in front, and Save
  // then rolls back.
  try {
    const TPaymentCommand c = ParsePaymentFields(fields);
    TDM& dm = DM();
    int32_t key = c.payment_id;
    std::unique_ptr<TQuery> q;
    switch (c.operation) {
      case 1:
        // The key comes from the generator, whatever payment id the command carries.
        key = dm.NextGeneratorValue("PAYMENT_ID");
        // The INSERT names no columns, so the values must stand in the column order of the PAYMENT
        // table.
        q = dm.CreateQuery(
            "INSERT INTO PAYMENT VALUES(:ID, :DELIVERY_ID, :PAYMENT_DATE, :AMOUNT, "
            ":PAYMENT_TYPE_ID)");
        q->ParamByName("ID").SetInteger(key);
        q->ParamByName("DELIVERY_ID").SetInteger(c.delivery_id);
        q->ParamByName("PAYMENT_DATE").SetDate(c.payment_date);
        q->ParamByName("AMOUNT").SetDouble(c.amount);
        q->ParamByName("PAYMENT_TYPE_ID").SetInteger(c.payment_type_id);
        break;
      case 2:
        q = dm.CreateQuery(
            "UPDATE PAYMENT SET AMOUNT=:AMOUNT, PAYMENT_DATE=:PAYMENT_DATE, "
            "PAYMENT_TYPE_ID=:PAYMENT_TYPE_ID WHERE ID = :ID;");
        q->ParamByName("AMOUNT").SetDouble(c.amount);
        q->ParamByName("PAYMENT_DATE").SetDate(c.payment_date);
        q->ParamByName("PAYMENT_TYPE_ID").SetInteger(c.payment_type_id);
        q->ParamByName("ID").SetInteger(c.payment_id);
        break;
      // Only operation 3 gets here, since ParsePaymentFields sets 1, 2 or 3 or raises.
      default:
        q = dm.CreateQuery("DELETE FROM PAYMENT WHERE ID = :ID;");
        q->ParamByName("ID").SetInteger(c.payment_id);
        break;
    }
    q->ExecSQL();
    // Answers with the new key after an insert, otherwise with the payment id from the command.
    return std::to_string(key);
  } catch (const std::exception& e) {
    throw Exception(std::string(kInvalidCommand) + std::string(command) + "!\r\n" + e.what());
  }
}

}  // namespace kevrin
