/*
 * Keeps measures as rows in memory with one cursor, carries them over a value stream, and checks
 * them as a set. Appending, locating, streaming and checking all move that same cursor, so a
 * caller's position does not survive them. The rule check also edits the rows: it recomputes
 * IS_ATOMIC and hands back the largest factor.
 */
#include "nomenclature/measure_list.h"

#include <algorithm>
#include <set>

#include "base/errors.h"

namespace kevrin {

void TMeasureList::Open() {
  active_ = true;
}

void TMeasureList::Close() {
  active_ = false;
  rows_.clear();
  cursor_ = 0;
}

void TMeasureList::Append(TMeasureRow row) {
  active_ = true;
  rows_.push_back(std::move(row));
  cursor_ = rows_.size() - 1;
}

void TMeasureList::RemoveAll() {
  rows_.clear();
  cursor_ = 0;
}

// The cursor goes to the first row instead of following the source's; assigning a list to itself
// leaves it untouched.
void TMeasureList::Assign(const TMeasureList& source) {
  if (&source == this) return;
  active_ = source.active_;
  rows_ = source.rows_;
  cursor_ = 0;
}

const TMeasureRow& TMeasureList::Current() const {
  if (Eof()) throw Exception("The measure list has no current row");
  return rows_[cursor_];
}

TMeasureRow& TMeasureList::EditCurrent() {
  if (Eof()) throw Exception("The measure list has no current row");
  return rows_[cursor_];
}

// Finds the first match from the top; on failure the cursor stays where it was. A row without a
// FACTOR matches no number, not even 0.
bool TMeasureList::Locate(TMeasureField field, int32_t value) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    const TMeasureRow& r = rows_[i];
    const bool match = (field == TMeasureField::ID && r.ID == value) ||
                       (field == TMeasureField::FACTOR && r.FACTOR == value) ||
                       (field == TMeasureField::MEASURE_NAME_ID && r.MEASURE_NAME_ID == value);
    if (match) {
      cursor_ = i;
      return true;
    }
  }
  return false;
}

bool TMeasureList::Locate(TMeasureField field, std::string_view value) {
  if (field != TMeasureField::IS_ATOMIC) return false;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].IS_ATOMIC == value) {
      cursor_ = i;
      return true;
    }
  }
  return false;
}

void WriteMeasureBlock(TMeasureList& list, TQvWriter& writer) {
  if (!list.Active()) list.Open();
  writer.WriteInteger(list.Count());
  for (list.First(); !list.Eof(); list.Next()) {
    const TMeasureRow& r = list.Current();
    writer.WriteInteger(r.ID);
    writer.WriteInteger(r.ARTICLE_ID);
    writer.WriteInteger(r.MEASURE_NAME_ID);
    // A missing factor travels as 0 and is read back as a present 0, so after a round trip the
    // rule check reports it as below 1, not as missing.
    writer.WriteInteger(r.FACTOR.value_or(0));
    writer.WriteString(r.IS_ATOMIC);
    writer.WriteString(r.MeasureName);
  }
  list.First();
}

void ReadMeasureBlock(TMeasureList& list, TQvReader& reader) {
  const int32_t count = reader.ReadInteger();
  if (!list.Active()) list.Open();
  list.RemoveAll();
  // A zero or negative count leaves the list empty but active.
  for (int32_t i = 0; i < count; ++i) {
    TMeasureRow r;
    r.ID = reader.ReadInteger();
    r.ARTICLE_ID = reader.ReadInteger();
    r.MEASURE_NAME_ID = reader.ReadInteger();
    r.FACTOR = reader.ReadInteger();
    r.IS_ATOMIC = reader.ReadString();
    r.MeasureName = reader.ReadString();
    list.Append(std::move(r));
  }
  list.First();
}

namespace {

// Replaces the one "%s" of `pattern` with `argument`.
std::string WithName(std::string_view pattern, std::string_view argument) {
  std::string text(pattern);
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, argument);
  return text;
}

}  // namespace

// Returns the first broken rule's message, or nullopt. On a refusal atomic_factor keeps its old
// value, but IS_ATOMIC flags already rewritten stay so, and a refusal inside the loop leaves the
// cursor on the offending row.
std::optional<std::string> CheckMeasureRules(TMeasureList& list, int32_t& atomic_factor) {
  if (list.Count() == 0) {
    return std::string("Всяка стока трябва да има най-малко една мярка!") + "\r\n" +
           "Въведете поне една основна мярка (с количество=1) за стоката.";
  }
  std::set<int32_t> names;
  std::vector<int32_t> factors;
  for (list.First(); !list.Eof(); list.Next()) {
    TMeasureRow& r = list.EditCurrent();
    if (!names.insert(r.MEASURE_NAME_ID).second) {
      return WithName("Мярка %s се повтаря повече от веднъж в списъка от допустими мерки!",
                      r.MeasureName);
    }
    if (!r.FACTOR.has_value()) {
      return WithName("За мярка %s не е въведено количество!", r.MeasureName);
    }
    if (*r.FACTOR < 1) {
      return WithName("Количеството в опаковка на мярка %s е по-малко от 1!", r.MeasureName);
    }
    if (std::find(factors.begin(), factors.end(), *r.FACTOR) != factors.end()) {
      return WithName("Мярка %s е въведена със количество което съвпада с това на друга мярка!",
                      r.MeasureName);
    }
    factors.push_back(*r.FACTOR);
    r.IS_ATOMIC = "F";
  }
  // Factors are now distinct and at least 1, so after sorting a 1 can only stand in front, and the
  // divisions below never meet a zero.
  std::sort(factors.begin(), factors.end());
  if (factors.front() != 1) {
    return std::string(
        "В списъка от въведени допустими мерки не съществува такава с количество 1. Това е "
        "най-голямата делима мярка за лекарството (напр. Опаковки)");
  }
  if (list.Locate(TMeasureField::FACTOR, factors.back())) list.EditCurrent().IS_ATOMIC = "T";
  // Checking neighbours is enough, since divisibility carries along the sorted chain. Factors 1,
  // 10, 30 pass and give atomic_factor 30; 1, 2, 15 fail because 15 % 2 is 1.
  for (size_t i = 1; i < factors.size(); ++i) {
    if (factors[i] % factors[i - 1] != 0) {
      return std::string(
          "Въведените от вас количества за мерните единици не се делят целочислено едно на "
          "друго! Напр. не може да има 2 блистера / 15 табл. в опаковка.");
    }
  }
  atomic_factor = factors.back();
  return std::nullopt;
}

}  // namespace kevrin
