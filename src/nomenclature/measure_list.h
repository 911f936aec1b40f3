#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/value_stream.h"

namespace kevrin {

// One unit of measure of an article (a row of MEASURE): how many units of it make one
// base unit (the measure with factor 1).
struct TMeasureRow {
  int32_t ID = 0;
  int32_t ARTICLE_ID = 0;
  int32_t MEASURE_NAME_ID = 0;
  std::optional<int32_t> FACTOR;  // none: no quantity given
  std::string IS_ATOMIC = "F";    // "T" for the atomic (smallest) measure
  std::string MeasureName;        // the measure name's text, for messages

  friend bool operator==(const TMeasureRow&, const TMeasureRow&) = default;
};

// The fields a row can be looked up by.
enum class TMeasureField { ID, FACTOR, MEASURE_NAME_ID, IS_ATOMIC };

// The in-memory table of an article's measures. Rows keep the order they were appended
// in; there is no index. A cursor names the current row. A closed list holds no rows:
// Close drops them, Open makes an empty list usable again.
class TMeasureList {
 public:
  bool Active() const { return active_; }
  void Open();
  // Drops every row.
  void Close();

  // Appends a row and makes it current; opens a closed list first.
  void Append(TMeasureRow row);
  int Count() const { return static_cast<int>(rows_.size()); }
  // Removes every row; the list stays open.
  void RemoveAll();
  // The rows and the open state of `source`; the first row becomes current.
  void Assign(const TMeasureList& source);

  // Cursor: First moves to the first row, Next to the following one; Eof is true past
  // the last row (and at once on an empty list).
  void First() { cursor_ = 0; }
  void Next() {
    if (cursor_ < rows_.size()) ++cursor_;
  }
  bool Eof() const { return cursor_ >= rows_.size(); }
  // The current row; raises kevrin::Exception at Eof.
  const TMeasureRow& Current() const;
  // The current row for changing it in place (edit and post in one).
  TMeasureRow& EditCurrent();

  // Makes the first row whose `field` equals `value` current and returns true; without
  // such a row the cursor stays where it was and the answer is false. Numbers are looked
  // up in ID, FACTOR or MEASURE_NAME_ID (a row without a FACTOR equals no number), texts
  // in IS_ATOMIC; any other pairing finds nothing.
  bool Locate(TMeasureField field, int32_t value);
  bool Locate(TMeasureField field, std::string_view value);

 private:
  bool active_ = false;
  std::vector<TMeasureRow> rows_;
  size_t cursor_ = 0;
};

// The measure block of an article's stored form: the row count (Integer), then per row
// ID, ARTICLE_ID, MEASURE_NAME_ID, FACTOR (Integer; a missing factor as 0), IS_ATOMIC,
// MeasureName (String). Writing opens a closed list and leaves the first row current;
// reading opens the list, removes its rows and appends the rows read. A negative count
// reads as no rows; a count beyond what the stream can hold fails on the first short read.
void WriteMeasureBlock(TMeasureList& list, TQvWriter& writer);
void ReadMeasureBlock(TMeasureList& list, TQvReader& reader);

// The rules of a new measure list that need no database, in their order: at least one
// row; per row, in order, no repeated measure name, a factor given, a factor of at least
// 1, no repeated factor; a factor 1 among them; each factor dividing the next larger
// one. Marks every row "F" as it passes and the row with the largest factor "T" (the
// marks stay whatever the answer). Returns the message of the first rule that failed,
// or none; on success `atomic_factor` is the largest factor.
std::optional<std::string> CheckMeasureRules(TMeasureList& list, int32_t& atomic_factor);

}  // namespace kevrin
