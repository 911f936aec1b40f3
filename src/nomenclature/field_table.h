#pragma once

// Field tables: a catalogue class names each of its fields once, in one table, and the walks
// of the table do the rest: clearing, copying, the stored form's write and read, and the
// parameters of the class's SQL statements.
//
// One row of the table is one field: its member (or the object's key, ID), its column, its
// value-stream kind, how it is bound, what Clear gives it. The rows stand in the order of the
// stored form. Each SQL statement of the class is one literal text (TSqlStatement) written
// beside the class and handed to its table, which binds the text's parameters by name: :NAME
// takes the value of the row whose column is NAME.
//
// The table checks itself once, when it is built (on the class's first use), and raises
// std::logic_error naming the parameter or the column when
//   - a parameter of one of its statements has no row with that column;
//   - a column is a parameter of none of its INSERT statements (a field no INSERT writes
//     would never reach a new row; an UPDATE may well write only some columns);
//   - two rows name the same column, or a kind does not fit its member.
//
// Example: a class with a key, a text, an amount that the stored form carries before the
// text and the database takes as a floating-point number, and a count that only the INSERT
// writes. The table is built inside the class, where the private members can be named.
// TCatalogueObject (catalogue_object.h) gives such a class Clear, ReadFrom and WriteTo
// that walk the table; a class with more to do calls the walks itself.
//
//   class TThing : public TCatalogueObject<TThing> {
//    public:
//     static constexpr TSqlStatement kInsertThing{
//         "INSERT INTO THING (ID, NAME, PRICE, PACK) VALUES (:ID, :NAME, :PRICE, :PACK)"};
//     static constexpr TSqlStatement kUpdateThing{
//         "UPDATE THING SET NAME = :NAME, PRICE = :PRICE WHERE ID = :ID"};
//     static const TFieldTable<TThing>& Fields() {
//       using F = TFieldRow<TThing>;
//       static const TFieldTable<TThing> table(
//           {
//               F::Key("ID"),
//               F::Column("PRICE", &TThing::price_).Param(TParamForm::kDouble),
//               F::Column("NAME", &TThing::name_),
//               F::Column("PACK", &TThing::pack_, 1),
//           },
//           {kInsertThing, kUpdateThing});
//       return table;
//     }
//     ...
//    private:
//     std::string name_;
//     TCurrency price_;
//     int32_t pack_ = 0;  // Clear gives it 1
//   };
//   ... TThing::Fields().Exec(dm, thing, update ? TThing::kUpdateThing : TThing::kInsertThing);
//
// gives the stored form ID, PRICE, NAME, PACK. Clear and Assign leave the key to the base
// class.
//
// Beyond that example: Member(&T::x) is a field without a column (stored form only);
// Stream(kind) changes the value-stream kind (a flag carried as Integer 1/0, or kNone for a
// field the stored form does not carry); Block(n) puts a run of the stored form into block
// n, which Write and Read walk on request (a block present only under a condition);
// KeepOnClear() leaves a field alone in Clear; ParamOf(function) computes a parameter from
// the whole object; a table given a "modified" member reads every other field the way a
// property setter stores it (Modified set when the value differs), except the fields marked
// Direct().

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
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "database/data_module.h"
#include "database/sql_params.h"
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

// One SQL statement of a class, exactly as the database is sent it; its ":NAME" parameters
// are bound from the class's field table. The text is a literal: the table keeps a view of
// it.
struct TSqlStatement {
  std::string_view text;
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
  bool key = false;
  bool keep_on_clear = false;
  bool direct = false;
  uint8_t block = 0;

  // The key column, stored as an Integer.
  static TFieldRow Key(const char* column = "ID") {
    TFieldRow f;
    f.column = column;
    f.member = TKeyMember{};
    f.stream = TStreamKind::kInteger;
    f.key = true;
    return f;
  }
  // A member with a column; Clear gives it `clear_value`.
  template <class T>
  static TFieldRow Column(const char* column, T Owner::*member,
                          std::type_identity_t<T> clear_value = T{}) {
    TFieldRow f = Member(member, std::move(clear_value));
    f.column = column;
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

  TFieldRow Block(uint8_t number) && {
    block = number;
    return std::move(*this);
  }
  TFieldRow Stream(TStreamKind kind) && {
    stream = kind;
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

// The fields of one class, its statements, and the walks over them.
template <class Owner>
class TFieldTable {
 public:
  // `rows` in stored-form order; `statements`, the class's SQL statements, bound by name;
  // `modified`, when given, is the member a property setter sets: Read then stores every
  // field but the key, the flag itself and the Direct() ones as such a setter does.
  TFieldTable(std::initializer_list<TFieldRow<Owner>> rows,
              std::initializer_list<TSqlStatement> statements, bool Owner::*modified = nullptr)
      : fields_(rows), modified_(modified) {
    CheckRows();
    BindStatements(statements);
  }
  // The bound statements point into the rows: a table is built once and never copied.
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
              using T = TMemberType<decltype(member)>;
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

  // Writes the stored fields of `block` in row order.
  void Write(const Owner& owner, TQvWriter& writer, uint8_t block = 0) const {
    for (const TFieldRow<Owner>& f : fields_) {
      if (f.stream != TStreamKind::kNone && f.block == block) WriteField(owner, f, writer);
    }
  }

  // Reads the stored fields of `block` in row order.
  void Read(Owner& owner, TQvReader& reader, uint8_t block = 0) const {
    for (const TFieldRow<Owner>& f : fields_) {
      if (f.stream != TStreamKind::kNone && f.block == block) ReadField(owner, f, reader);
    }
  }

  // Creates `statement` (one the table was given) on `dm`, binds each of its parameters from
  // its row and executes it. Nothing is committed.
  void Exec(TDM& dm, const Owner& owner, const TSqlStatement& statement) const {
    const TBoundStatement& bound = BoundFor(statement);
    std::unique_ptr<TQuery> query = dm.CreateQuery(statement.text);
    for (const auto& [name, row] : bound.params) {
      query->ParamByName(name).Set(ParamValue(owner, *row));
    }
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
            using T = TMemberType<decltype(member)>;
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
  // A statement with the row of each of its parameters (each name once).
  struct TBoundStatement {
    std::string_view text;
    std::vector<std::pair<std::string, const TFieldRow<Owner>*>> params;
  };

  template <class M>
  struct MemberTypeOf;
  template <class T>
  struct MemberTypeOf<T Owner::*> {
    using TType = T;
  };
  template <class M>
  using TMemberType = typename MemberTypeOf<M>::TType;

  [[noreturn]] static void Fail(const TFieldRow<Owner>& f, const std::string& what) {
    throw std::logic_error("field table: " + std::string(f.column ? f.column : "(no column)") +
                           ": " + what);
  }

  // The row whose column is `name` (upper case, as the parser gives it), or none.
  const TFieldRow<Owner>* RowOf(std::string_view name) const {
    for (const TFieldRow<Owner>& f : fields_) {
      if (f.column != nullptr && AsciiUpper(f.column) == name) return &f;
    }
    return nullptr;
  }

  const TBoundStatement& BoundFor(const TSqlStatement& statement) const {
    for (const TBoundStatement& bound : statements_) {
      if (bound.text == statement.text) return bound;
    }
    throw std::logic_error("field table: a statement the table was not given: " +
                           std::string(statement.text));
  }

  static bool IsInsert(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && AsciiUpper(text.substr(start, 6)) == "INSERT";
  }

  // Checks every field's kinds and that no column stands twice.
  void CheckRows() const {
    int keys = 0;
    for (const TFieldRow<Owner>& f : fields_) {
      if (f.key) ++keys;
      if (f.column == nullptr && (f.param != TParamForm::kNatural || f.param_of != nullptr)) {
        Fail(f, "a parameter form for a field without a column");
      }
      if (f.column != nullptr && RowOf(AsciiUpper(f.column)) != &f) Fail(f, "a column twice");
      if (f.direct && modified_ == nullptr) Fail(f, "Direct() without a modified member");
      std::visit([&](auto member) { CheckKinds(f, member); }, f.member);
    }
    if (keys > 1) throw std::logic_error("field table: more than one key");
  }

  // Finds the row of every parameter of every statement; checks that each column is
  // written by one of the INSERT statements.
  void BindStatements(std::initializer_list<TSqlStatement> statements) {
    for (const TSqlStatement& statement : statements) {
      TBoundStatement bound{statement.text, {}};
      TParsedSql parsed = ParseNamedParameters(statement.text);
      for (std::string& name : parsed.markers) {
        bool seen = false;
        for (const auto& param : bound.params) seen = seen || param.first == name;
        if (seen) continue;
        const TFieldRow<Owner>* row = RowOf(name);
        if (row == nullptr) {
          throw std::logic_error("field table: the parameter :" + name + " of \"" +
                                 std::string(statement.text) + "\" has no field");
        }
        bound.params.emplace_back(std::move(name), row);
      }
      statements_.push_back(std::move(bound));
    }
    for (const TFieldRow<Owner>& f : fields_) {
      if (f.column == nullptr) continue;
      bool inserted = false;
      for (const TBoundStatement& bound : statements_) {
        if (!IsInsert(bound.text)) continue;
        for (const auto& param : bound.params) inserted = inserted || param.second == &f;
      }
      if (!inserted) Fail(f, "no INSERT of the table writes the column");
    }
  }

  template <class M>
  static void CheckKinds(const TFieldRow<Owner>& f, M /*member*/) {
    if constexpr (std::is_same_v<M, TKeyMember>) {
      if (f.stream != TStreamKind::kInteger && f.stream != TStreamKind::kNone) {
        Fail(f, "the key is stored as an Integer");
      }
    } else {
      using V = TMemberType<M>;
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
            using T = TMemberType<decltype(member)>;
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
            using T = TMemberType<decltype(member)>;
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
  std::vector<TBoundStatement> statements_;
};

}  // namespace kevrin
