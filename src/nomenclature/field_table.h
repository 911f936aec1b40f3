#pragma once

// Field tables: a catalogue class names each of its fields once, in one table, and the walks
// of the table do the rest: clearing, copying, the stored form's write and read, and the
// column lists and parameters of the class's SQL statements.
//
// One row of the table is one field: its member (or the object's key, ID), its column, its
// value-stream kind, the statements it takes part in, how it is bound, what Clear gives it.
// The rows stand in the order of the class's SQL statements. Where the stored form orders the
// fields differently, every stored field carries its place in it (Stored(n)); where one
// statement orders them differently again, every field of that statement carries its place
// there (At(statement, n)). The table checks when it is built that each such order is whole
// (places 0..n-1, each once) and that every kind fits its member, and raises std::logic_error
// naming the column otherwise.
//
// Example: a class with a key, a text, an amount that the stored form carries before the
// text and the database takes as a floating-point number, and a count that only the INSERT
// writes. The table is built inside the class, where the private members can be named.
// TCatalogueObject (catalogue_object.h) gives such a class Clear, ReadFrom and WriteTo
// that walk the table; a class with more to do calls the walks itself.
//
//   class TThing : public TCatalogueObject<TThing> {
//    public:
//     static const TFieldTable<TThing>& Fields() {
//       using F = TFieldRow<TThing>;
//       static const TFieldTable<TThing> table({
//           F::Key("ID").Stored(0),
//           F::Column("NAME", &TThing::name_).Stored(2),
//           F::Column("PRICE", &TThing::price_).Param(TParamForm::kDouble).Stored(1),
//           F::Column("PACK", &TThing::pack_, 1).In(kInsert).Stored(3),
//       });
//       return table;
//     }
//     ...
//    private:
//     std::string name_;
//     TCurrency price_;
//     int32_t pack_ = 0;  // Clear gives it 1
//   };
//   constexpr TSqlStatement kThingInsert{TSqlVerb::kInsertRow, "THING", kInsert};
//   constexpr TSqlStatement kThingUpdate{TSqlVerb::kUpdateRow, "THING", kUpdate};
//   ... TThing::Fields().Exec(dm, thing, update ? kThingUpdate : kThingInsert);
//
// gives "INSERT INTO THING (ID, NAME, PRICE, PACK) VALUES (:ID, :NAME, :PRICE, :PACK)" and
// "UPDATE THING SET NAME = :NAME, PRICE = :PRICE WHERE ID = :ID", and the stored form ID,
// PRICE, NAME, PACK. Clear and Assign leave the key to the base class.
//
// Beyond that example: Member(&T::x) is a field without a column (stored form only);
// Stream(kind) changes the value-stream kind (a flag carried as Integer 1/0); Block(n) puts a
// run of the stored form into block n, which Write and Read walk on request (a block present
// only under a condition); KeepOnClear() leaves a field alone in Clear; ParamOf(function)
// computes a parameter from the whole object; a table given a "modified" member reads every
// other field the way a property setter stores it (Modified set when the value differs),
// except the fields marked Direct(). Statements beyond kInsert and kUpdate are the class's
// own bits (1u << 2 ... 1u << 7), e.g. a second table's insert and update.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "database/data_module.h"
#include "protocol/value_stream.h"
#include "protocol/variant.h"

namespace kevrin {

// The largest amount a currency (a signed 64-bit count of 1/10000) holds, a little below
// 2^63 / 10000 so that the rounded count always fits.
inline constexpr double kMaxCurrencyAmount = 922337203685477.0;

// A stored form's value that its column cannot take (a NaN, an infinity, an amount out of
// range): the message names the column and the value.
class EInvalidFieldValue : public Exception {
 public:
  EInvalidFieldValue(std::string_view column, double value)
      : Exception("Невалидна стойност на полето " + std::string(column) + ": " +
                  FormatFieldValue(value)),
        column_(column) {}
  const std::string& Column() const { return column_; }

 private:
  static std::string FormatFieldValue(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
  }
  std::string column_;
};

// The value-stream operation that carries a field in the stored form.
enum class TStreamKind : uint8_t {
  kNone,      // not in the stored form
  kInteger,   // WriteInteger / ReadInteger (also a flag as 1/0)
  kInt64,     // WriteInt64
  kFloat,     // WriteFloat (80-bit extended)
  kCurrency,  // WriteCurrency
  kBoolean,   // WriteBoolean
  kString,    // WriteString
  kDate,      // WriteDate
};

// How a field's value is bound to its statement parameter.
enum class TParamForm : uint8_t {
  kNatural,        // text as is (empty stays empty), numbers as they are, a flag as "T"/"F",
                   // TCurrency as a currency, TDateTime as a timestamp
  kNullWhenEmpty,  // a text; NULL when it is empty
  kDouble,         // a TCurrency as a floating-point number (the amount divided by 10000)
  kCurrency,       // a double as a currency, rounded to 4 decimals
};

// Statement bits a field carries. A class with more statements uses the next bits for its own.
inline constexpr unsigned kInsert = 1u << 0;
inline constexpr unsigned kUpdate = 1u << 1;
inline constexpr int kMaxStatements = 8;

enum class TSqlVerb : uint8_t {
  kInsertRow,  // INSERT INTO <table> (<columns>) VALUES (:<columns>)
  kUpdateRow,  // UPDATE <table> SET <column> = :<column>, ... WHERE <key> = :<key>
};

// How a statement is spelled: what opens a list, what separates its items, what stands
// between a column and its parameter.
struct TSqlSpelling {
  std::string_view open;
  std::string_view separator;
  std::string_view equals;
};
// "INSERT INTO T (A, B) VALUES (:A, :B)", "UPDATE T SET A = :A WHERE ID = :ID".
inline constexpr TSqlSpelling kSpacedSql{" (", ", ", " = "};
// "INSERT INTO T(A,B) VALUES(:A,:B)", "UPDATE T SET A=:A WHERE ID=:ID".
inline constexpr TSqlSpelling kCompactSql{"(", ",", "="};

// One statement of a class: the fields carrying `use` are its columns.
struct TSqlStatement {
  TSqlVerb verb;
  const char* table;
  unsigned use;
  TSqlSpelling spelling = kSpacedSql;
};

// The object's key, read and written through GetID()/SetID().
struct TKeyMember {};

template <class Owner>
using TMemberRef =
    std::variant<TKeyMember, std::string Owner::*, int32_t Owner::*, int64_t Owner::*,
                 double Owner::*, TCurrency Owner::*, bool Owner::*, TDateTime Owner::*>;

// What Clear gives a field: a value of the member's own type.
using TClearValue =
    std::variant<std::monostate, std::string, int32_t, int64_t, double, TCurrency, bool, TDateTime>;

// Stores `value` in `field`; true when it differed (a property setter then sets Modified).
template <class T>
bool ChangeField(T& field, T value) {
  const bool changed = !(field == value);
  field = std::move(value);
  return changed;
}

// One row of a field table. Build it with Key, Column or Member, then the modifiers.
template <class Owner>
struct TFieldRow {
  const char* column = nullptr;  // none: the field has no column
  TMemberRef<Owner> member;
  TClearValue clear_value;
  TStreamKind stream = TStreamKind::kNone;
  TParamForm param = TParamForm::kNatural;
  TValue (*param_of)(const Owner&) = nullptr;
  unsigned use = 0;
  bool key = false;
  bool keep_on_clear = false;
  bool direct = false;
  uint8_t block = 0;
  int stored = -1;
  std::array<int, kMaxStatements> at = MakeUnplaced();
  std::string_view insert_separator;  // replaces the spelling's separator before this column
                                      // in an INSERT column list

  // The key column: in the INSERT, and the WHERE of every UPDATE; stored as an Integer.
  static TFieldRow Key(const char* column = "ID") {
    TFieldRow f;
    f.column = column;
    f.member = TKeyMember{};
    f.stream = TStreamKind::kInteger;
    f.use = kInsert;
    f.key = true;
    return f;
  }
  // A member with a column, in kInsert and kUpdate; Clear gives it `clear_value`.
  template <class T>
  static TFieldRow Column(const char* column, T Owner::*member,
                          std::type_identity_t<T> clear_value = T{}) {
    TFieldRow f = Member(member, std::move(clear_value));
    f.column = column;
    f.use = kInsert | kUpdate;
    return f;
  }
  // A member without a column: the stored form, Clear and Assign only.
  template <class T>
  static TFieldRow Member(T Owner::*member, std::type_identity_t<T> clear_value = T{}) {
    TFieldRow f;
    f.member = member;
    f.clear_value = std::move(clear_value);
    f.stream = DefaultStream<T>();
    return f;
  }

  TFieldRow Stored(int place) && {
    stored = place;
    return std::move(*this);
  }
  TFieldRow Block(uint8_t number) && {
    block = number;
    return std::move(*this);
  }
  TFieldRow Stream(TStreamKind kind) && {
    stream = kind;
    return std::move(*this);
  }
  // The statements the field takes part in (replaces the default).
  TFieldRow In(unsigned statements) && {
    use = statements;
    return std::move(*this);
  }
  TFieldRow At(unsigned statement, int place) && {
    at[static_cast<size_t>(BitIndex(statement))] = place;
    return std::move(*this);
  }
  TFieldRow Param(TParamForm form) && {
    param = form;
    return std::move(*this);
  }
  TFieldRow ParamOf(TValue (*function)(const Owner&)) && {
    param_of = function;
    return std::move(*this);
  }
  TFieldRow KeepOnClear() && {
    keep_on_clear = true;
    return std::move(*this);
  }
  TFieldRow Direct() && {
    direct = true;
    return std::move(*this);
  }
  TFieldRow InsertSeparator(std::string_view separator) && {
    insert_separator = separator;
    return std::move(*this);
  }

  static constexpr std::array<int, kMaxStatements> MakeUnplaced() {
    std::array<int, kMaxStatements> a{};
    a.fill(-1);
    return a;
  }
  static int BitIndex(unsigned statement) {
    for (int i = 0; i < kMaxStatements; ++i) {
      if (statement == (1u << i)) return i;
    }
    throw std::logic_error("field table: a statement is one bit of the lowest eight");
  }
  template <class T>
  static constexpr TStreamKind DefaultStream() {
    if constexpr (std::is_same_v<T, std::string>) return TStreamKind::kString;
    if constexpr (std::is_same_v<T, int32_t>) return TStreamKind::kInteger;
    if constexpr (std::is_same_v<T, int64_t>) return TStreamKind::kInt64;
    if constexpr (std::is_same_v<T, double>) return TStreamKind::kFloat;
    if constexpr (std::is_same_v<T, TCurrency>) return TStreamKind::kCurrency;
    if constexpr (std::is_same_v<T, bool>) return TStreamKind::kBoolean;
    if constexpr (std::is_same_v<T, TDateTime>) return TStreamKind::kDate;
    return TStreamKind::kNone;
  }
};

// The fields of one class and the walks over them.
template <class Owner>
class TFieldTable {
 public:
  // `modified`, when given, is the member a property setter sets: Read then stores every
  // field but the key, the flag itself and the Direct() ones as such a setter does.
  explicit TFieldTable(std::initializer_list<TFieldRow<Owner>> fields,
                       bool Owner::*modified = nullptr)
      : fields_(fields), modified_(modified) {
    Check();
  }
  // The stored order points into the rows: a table is built once and never copied.
  TFieldTable(const TFieldTable&) = delete;
  TFieldTable& operator=(const TFieldTable&) = delete;

  const std::vector<TFieldRow<Owner>>& Fields() const { return fields_; }

  // Gives every field its clear value, except the key and the KeepOnClear() ones.
  void Clear(Owner& owner) const {
    for (const TFieldRow<Owner>& f : fields_) {
      if (f.key || f.keep_on_clear) continue;
      std::visit(
          [&](auto member) {
            if constexpr (!std::is_same_v<decltype(member), TKeyMember>) {
              using T = MemberType<decltype(member)>;
              owner.*member = std::get<T>(f.clear_value);
            }
          },
          f.member);
    }
  }

  // Copies every field but the key.
  void Assign(Owner& target, const Owner& source) const {
    for (const TFieldRow<Owner>& f : fields_) {
      std::visit(
          [&](auto member) {
            if constexpr (!std::is_same_v<decltype(member), TKeyMember>) {
              target.*member = source.*member;
            }
          },
          f.member);
    }
  }

  // Writes the stored fields of `block` in stored-form order.
  void Write(const Owner& owner, TQvWriter& writer, uint8_t block = 0) const {
    for (const TFieldRow<Owner>* f : stored_) {
      if (f->block == block) WriteField(owner, *f, writer);
    }
  }

  // Reads the stored fields of `block` in stored-form order.
  void Read(Owner& owner, TQvReader& reader, uint8_t block = 0) const {
    for (const TFieldRow<Owner>* f : stored_) {
      if (f->block == block) ReadField(owner, *f, reader);
    }
  }

  // The statement's text.
  std::string Sql(const TSqlStatement& statement) const {
    const std::vector<const TFieldRow<Owner>*> columns = Columns(statement);
    const TSqlSpelling& s = statement.spelling;
    std::string sql;
    if (statement.verb == TSqlVerb::kInsertRow) {
      std::string names;
      std::string params;
      for (const TFieldRow<Owner>* f : columns) {
        if (!params.empty()) {
          names += f->insert_separator.empty() ? s.separator : f->insert_separator;
          params += s.separator;
        }
        names += f->column;
        params += std::string(":") + f->column;
      }
      sql = "INSERT INTO " + std::string(statement.table);
      sql.append(s.open).append(names).append(") VALUES").append(s.open).append(params) += ")";
    } else {
      sql = "UPDATE " + std::string(statement.table) + " SET ";
      for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) sql += s.separator;
        sql.append(columns[i]->column).append(s.equals).append(":").append(columns[i]->column);
      }
      const char* key = Key().column;
      sql.append(" WHERE ").append(key).append(s.equals).append(":").append(key);
    }
    return sql;
  }

  // Binds the statement's parameters from `owner`.
  void Bind(const Owner& owner, const TSqlStatement& statement, TQuery& query) const {
    for (const TFieldRow<Owner>* f : Columns(statement)) {
      query.ParamByName(f->column).Set(ParamValue(owner, *f));
    }
    if (statement.verb == TSqlVerb::kUpdateRow) {
      query.ParamByName(Key().column).Set(ParamValue(owner, Key()));
    }
  }

  // Creates the statement on `dm`, binds it and executes it. Nothing is committed.
  void Exec(TDM& dm, const Owner& owner, const TSqlStatement& statement) const {
    std::unique_ptr<TQuery> query = dm.CreateQuery(Sql(statement));
    Bind(owner, statement, *query);
    query->ExecSQL();
  }

  // The value a field's parameter takes.
  static TValue ParamValue(const Owner& owner, const TFieldRow<Owner>& f) {
    if (f.param_of != nullptr) return f.param_of(owner);
    return std::visit(
        [&](auto member) -> TValue {
          if constexpr (std::is_same_v<decltype(member), TKeyMember>) {
            return TValue(owner.GetID());
          } else {
            using T = MemberType<decltype(member)>;
            const T& v = owner.*member;
            if constexpr (std::is_same_v<T, std::string>) {
              if (f.param == TParamForm::kNullWhenEmpty && v.empty()) return TValue();
              return TValue(v);
            } else if constexpr (std::is_same_v<T, bool>) {
              return TValue(BoolToChar(v));
            } else if constexpr (std::is_same_v<T, TCurrency>) {
              if (f.param == TParamForm::kDouble) return TValue(v.ToDouble());
              return TValue(v);
            } else if constexpr (std::is_same_v<T, double>) {
              if (f.param == TParamForm::kCurrency) {
                const std::optional<TCurrency> amount = TCurrency::FromDouble(v);
                if (!amount) throw EInvalidFieldValue(f.column, v);
                return TValue(*amount);
              }
              return TValue(v);
            } else {
              return TValue(v);
            }
          }
        },
        f.member);
  }

 private:
  template <class M>
  struct MemberTypeOf;
  template <class T>
  struct MemberTypeOf<T Owner::*> {
    using type = T;
  };
  template <class M>
  using MemberType = typename MemberTypeOf<M>::type;

  [[noreturn]] static void Fail(const TFieldRow<Owner>& f, const std::string& what) {
    throw std::logic_error("field table: " + std::string(f.column ? f.column : "(no column)") +
                           ": " + what);
  }

  const TFieldRow<Owner>& Key() const {
    for (const TFieldRow<Owner>& f : fields_) {
      if (f.key) return f;
    }
    throw std::logic_error("field table: an UPDATE needs a key field");
  }

  // The columns of a statement, in its order; an UPDATE's key stands in its WHERE instead.
  std::vector<const TFieldRow<Owner>*> Columns(const TSqlStatement& statement) const {
    std::vector<const TFieldRow<Owner>*> columns;
    for (const TFieldRow<Owner>& f : fields_) {
      if ((f.use & statement.use) == 0) continue;
      if (f.key && statement.verb == TSqlVerb::kUpdateRow) continue;
      columns.push_back(&f);
    }
    const auto bit = static_cast<size_t>(TFieldRow<Owner>::BitIndex(statement.use));
    if (!columns.empty() && columns.front()->at[bit] >= 0) {
      std::sort(columns.begin(), columns.end(),
                [bit](const auto* a, const auto* b) { return a->at[bit] < b->at[bit]; });
    }
    return columns;
  }

  // Checks every field's kinds and every order; collects the stored form's order.
  void Check() {
    int keys = 0;
    for (const TFieldRow<Owner>& f : fields_) {
      if (f.key) ++keys;
      if (f.use != 0 && f.column == nullptr) Fail(f, "a field in a statement needs a column");
      if (f.direct && modified_ == nullptr) Fail(f, "Direct() without a modified member");
      std::visit([&](auto member) { CheckKinds(f, member); }, f.member);
    }
    if (keys > 1) throw std::logic_error("field table: more than one key");
    // The stored form: table order, or every stored field with its place.
    for (const TFieldRow<Owner>& f : fields_) {
      if (f.stream != TStreamKind::kNone) stored_.push_back(&f);
    }
    CheckPlaces(
        stored_, [](const TFieldRow<Owner>& f) { return f.stored; }, "Stored");
    if (!stored_.empty() && stored_.front()->stored >= 0) {
      std::sort(stored_.begin(), stored_.end(),
                [](const auto* a, const auto* b) { return a->stored < b->stored; });
    }
    for (int bit = 0; bit < kMaxStatements; ++bit) {
      std::vector<const TFieldRow<Owner>*> in;
      for (const TFieldRow<Owner>& f : fields_) {
        if ((f.use & (1u << bit)) != 0) in.push_back(&f);
      }
      CheckPlaces(
          in, [bit](const TFieldRow<Owner>& f) { return f.at[static_cast<size_t>(bit)]; }, "At");
    }
  }

  // Either no field of `fields` has a place, or they all have, 0..n-1 each once.
  template <class PlaceOf>
  static void CheckPlaces(const std::vector<const TFieldRow<Owner>*>& fields, PlaceOf place_of,
                          const char* what) {
    if (fields.empty()) return;
    const bool placed = place_of(*fields.front()) >= 0;
    std::vector<bool> seen(fields.size(), false);
    for (const TFieldRow<Owner>* f : fields) {
      const int place = place_of(*f);
      if ((place >= 0) != placed)
        Fail(*f, std::string(what) + ": some fields have a place, some not");
      if (!placed) continue;
      if (place >= static_cast<int>(fields.size()) || seen[static_cast<size_t>(place)]) {
        Fail(*f,
             std::string(what) + ": place " + std::to_string(place) + " is out of range or taken");
      }
      seen[static_cast<size_t>(place)] = true;
    }
  }

  template <class M>
  static void CheckKinds(const TFieldRow<Owner>& f, M /*member*/) {
    if constexpr (std::is_same_v<M, TKeyMember>) {
      if (f.stream != TStreamKind::kInteger && f.stream != TStreamKind::kNone) {
        Fail(f, "the key is stored as an Integer");
      }
    } else {
      using V = MemberType<M>;
      if (!std::holds_alternative<V>(f.clear_value)) Fail(f, "the clear value is of another type");
      const bool stream_fits = f.stream == TStreamKind::kNone ||
                               f.stream == TFieldRow<Owner>::template DefaultStream<V>() ||
                               (std::is_same_v<V, bool> && f.stream == TStreamKind::kInteger);
      if (!stream_fits) Fail(f, "the stream kind does not fit the member");
      const bool param_fits =
          f.param == TParamForm::kNatural ||
          (f.param == TParamForm::kNullWhenEmpty && std::is_same_v<V, std::string>) ||
          (f.param == TParamForm::kDouble && std::is_same_v<V, TCurrency>) ||
          (f.param == TParamForm::kCurrency && std::is_same_v<V, double>);
      if (!param_fits) Fail(f, "the parameter form does not fit the member");
    }
  }

  void WriteField(const Owner& owner, const TFieldRow<Owner>& f, TQvWriter& writer) const {
    std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<decltype(member), TKeyMember>) {
            writer.WriteInteger(owner.GetID());
          } else {
            using T = MemberType<decltype(member)>;
            const T& v = owner.*member;
            if constexpr (std::is_same_v<T, std::string>) {
              writer.WriteString(v);
            } else if constexpr (std::is_same_v<T, int32_t>) {
              writer.WriteInteger(v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              writer.WriteInt64(v);
            } else if constexpr (std::is_same_v<T, double>) {
              writer.WriteFloat(v);
            } else if constexpr (std::is_same_v<T, TCurrency>) {
              writer.WriteCurrency(v);
            } else if constexpr (std::is_same_v<T, bool>) {
              if (f.stream == TStreamKind::kInteger) {
                writer.WriteInteger(v ? 1 : 0);
              } else {
                writer.WriteBoolean(v);
              }
            } else {
              writer.WriteDate(v);
            }
          }
        },
        f.member);
  }

  void ReadField(Owner& owner, const TFieldRow<Owner>& f, TQvReader& reader) const {
    std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<decltype(member), TKeyMember>) {
            owner.SetID(reader.ReadInteger());
          } else {
            using T = MemberType<decltype(member)>;
            T value{};
            if constexpr (std::is_same_v<T, std::string>) {
              value = reader.ReadString();
            } else if constexpr (std::is_same_v<T, int32_t>) {
              value = reader.ReadInteger();
            } else if constexpr (std::is_same_v<T, int64_t>) {
              value = reader.ReadInt64();
            } else if constexpr (std::is_same_v<T, double>) {
              value = reader.ReadFloat();
              if (f.column != nullptr) RequireStorableFloat(f, value);
            } else if constexpr (std::is_same_v<T, TCurrency>) {
              value = reader.ReadCurrency();
            } else if constexpr (std::is_same_v<T, bool>) {
              value = f.stream == TStreamKind::kInteger ? reader.ReadInteger() != 0
                                                        : reader.ReadBoolean();
            } else {
              value = reader.ReadDate();
            }
            if (modified_ != nullptr && !f.direct && !IsModifiedFlag(member)) {
              if (ChangeField(owner.*member, std::move(value))) owner.*modified_ = true;
            } else {
              owner.*member = std::move(value);
            }
          }
        },
        f.member);
  }

  // A floating-point value read for a column must be a number the column can hold: never a
  // NaN or an infinity, and for a fixed-point (currency) parameter within its range, which
  // a conversion would otherwise turn into some other amount without a word.
  static void RequireStorableFloat(const TFieldRow<Owner>& f, double value) {
    const bool storable = std::isfinite(value) && (f.param != TParamForm::kCurrency ||
                                                   std::fabs(value) <= kMaxCurrencyAmount);
    if (!storable) throw EInvalidFieldValue(f.column, value);
  }

  template <class M>
  bool IsModifiedFlag(M member) const {
    if constexpr (std::is_same_v<M, bool Owner::*>) {
      return member == modified_;
    } else {
      return false;
    }
  }

  std::vector<TFieldRow<Owner>> fields_;
  bool Owner::*modified_;
  std::vector<const TFieldRow<Owner>*> stored_;
};

}  // namespace kevrin
