#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/memory_stream.h"
#include "protocol/variant.h"

namespace kevrin {

class TComponent;
class TComponentReader;
class TComponentWriter;

// The identifiers of an enumeration, in ordinal order from 0.
struct TEnumTypeInfo {
  std::string name;
  std::vector<std::string> identifiers;
};

// The Boolean type: an enumeration of False and True.
const TEnumTypeInfo& BooleanTypeInfo();

enum class TPropertyKind {
  kInteger,      // 32-bit signed
  kInt64,        // 64-bit signed
  kEnumeration,  // an ordinal of `enum_type`
  kBoolean,      // an ordinal of BooleanTypeInfo()
  kString,       // 8-bit string, held as UTF-8 text
  kWideString,   // UTF-16
  kFloat,        // double
  kDateTime,     // double (OLE Automation date)
};

// The value of one published property as the codec moves it: integers, ordinals and
// Booleans as int64, strings as UTF-8 text, wide strings as UTF-16, floats as double.
using TPropertyValue = std::variant<int64_t, std::string, std::u16string, double>;

// One published property: name, kind, accessors and, for integer kinds, the declared
// default (a property equal to its default is not written).
struct TPropertyInfo {
  std::string name;
  TPropertyKind kind = TPropertyKind::kInteger;
  const TEnumTypeInfo* enum_type = nullptr;
  std::optional<int64_t> default_value;
  std::function<TPropertyValue(const TComponent&)> get;
  std::function<void(TComponent&, const TPropertyValue&)> set;
};

// A class of the component stream: its name, base class, own published properties in
// declaration order, and a factory giving an object with its constructor defaults.
class TClassInfo {
 public:
  TClassInfo(std::string name, const TClassInfo* parent,
             std::function<std::unique_ptr<TComponent>()> create,
             std::vector<TPropertyInfo> own_properties);
  TClassInfo(const TClassInfo&) = delete;
  TClassInfo& operator=(const TClassInfo&) = delete;

  const std::string& Name() const { return name_; }
  const TClassInfo* Parent() const { return parent_; }
  std::unique_ptr<TComponent> Create() const { return create_(); }
  // The base classes' properties first, then this class's own, in declaration order.
  const std::vector<const TPropertyInfo*>& PublishedProperties() const { return published_; }
  // The published property of that name (ASCII case ignored), or null.
  const TPropertyInfo* FindProperty(std::string_view name) const;
  // True for this class and its descendants.
  bool InheritsFrom(const TClassInfo& other) const;

 private:
  std::string name_;
  const TClassInfo* parent_;
  std::function<std::unique_ptr<TComponent>()> create_;
  std::vector<TPropertyInfo> own_;
  std::vector<const TPropertyInfo*> published_;
};

// Declares the custom properties of a class. In writing mode the filer writes each
// property whose has-data flag is set; in reading mode it hands the value of the one
// property being read to the first declaration of that name that can read it.
class TCustomPropertyFiler {
 public:
  virtual ~TCustomPropertyFiler() = default;
  // A value property: `read` reads exactly one tagged value, `write` writes exactly one.
  virtual void DefineProperty(std::string_view name, std::function<void(TComponentReader&)> read,
                              std::function<void(TComponentWriter&)> write, bool has_data) = 0;
  // A binary property: `read` gets the received bytes (positioned at 0), `write` fills a
  // fresh buffer.
  virtual void DefineBinaryProperty(std::string_view name, std::function<void(TMemoryStream&)> read,
                                    std::function<void(TMemoryStream&)> write, bool has_data) = 0;
};

// The base of every class of the component stream: the published properties Name (travels
// as the object name, never as a property) and Tag (default 0), the custom properties
// "Left" and "Top" (a design position, written only when non-zero), and the child objects
// a stream may carry.
class TComponent {
 public:
  TComponent() = default;
  virtual ~TComponent() = default;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  static const TClassInfo& StaticClass();
  virtual const TClassInfo& Class() const { return StaticClass(); }
  const std::string& ClassName() const { return Class().Name(); }

  // Declares this class's custom properties: a class first declares its base class's,
  // then its own.
  virtual void DefineCustomProperties(TCustomPropertyFiler& filer);

  std::string Name;
  int32_t Tag = 0;
  int32_t DesignLeft = 0;
  int32_t DesignTop = 0;

  const std::vector<std::unique_ptr<TComponent>>& Children() const { return children_; }
  void AddChild(std::unique_ptr<TComponent> child) { children_.push_back(std::move(child)); }

 private:
  std::vector<std::unique_ptr<TComponent>> children_;
};

// True for the empty name and for an identifier (a letter or underscore, then letters,
// digits and underscores): the names a component may carry.
bool IsValidComponentName(std::string_view name);

// Builders of property tables from members of a class C.
template <class C>
TPropertyInfo IntegerProperty(std::string name, int32_t C::*member,
                              std::optional<int64_t> default_value = std::nullopt) {
  return TPropertyInfo{std::move(name),
                       TPropertyKind::kInteger,
                       nullptr,
                       default_value,
                       [member](const TComponent& o) -> TPropertyValue {
                         return int64_t{static_cast<const C&>(o).*member};
                       },
                       [member](TComponent& o, const TPropertyValue& v) {
                         static_cast<C&>(o).*member = static_cast<int32_t>(std::get<int64_t>(v));
                       }};
}

template <class C>
TPropertyInfo Int64Property(std::string name, int64_t C::*member) {
  return TPropertyInfo{
      std::move(name),
      TPropertyKind::kInt64,
      nullptr,
      std::nullopt,
      [member](const TComponent& o) -> TPropertyValue { return static_cast<const C&>(o).*member; },
      [member](TComponent& o, const TPropertyValue& v) {
        static_cast<C&>(o).*member = std::get<int64_t>(v);
      }};
}

template <class C, class E>
TPropertyInfo EnumProperty(std::string name, E C::*member, const TEnumTypeInfo& type) {
  return TPropertyInfo{std::move(name),
                       TPropertyKind::kEnumeration,
                       &type,
                       std::nullopt,
                       [member](const TComponent& o) -> TPropertyValue {
                         return static_cast<int64_t>(static_cast<const C&>(o).*member);
                       },
                       [member](TComponent& o, const TPropertyValue& v) {
                         static_cast<C&>(o).*member = static_cast<E>(std::get<int64_t>(v));
                       }};
}

template <class C>
TPropertyInfo BooleanProperty(std::string name, bool C::*member) {
  return TPropertyInfo{std::move(name),
                       TPropertyKind::kBoolean,
                       &BooleanTypeInfo(),
                       std::nullopt,
                       [member](const TComponent& o) -> TPropertyValue {
                         return int64_t{(static_cast<const C&>(o).*member) ? 1 : 0};
                       },
                       [member](TComponent& o, const TPropertyValue& v) {
                         static_cast<C&>(o).*member = std::get<int64_t>(v) != 0;
                       }};
}

template <class C>
TPropertyInfo StringProperty(std::string name, std::string C::*member) {
  return TPropertyInfo{
      std::move(name),
      TPropertyKind::kString,
      nullptr,
      std::nullopt,
      [member](const TComponent& o) -> TPropertyValue { return static_cast<const C&>(o).*member; },
      [member](TComponent& o, const TPropertyValue& v) {
        static_cast<C&>(o).*member = std::get<std::string>(v);
      }};
}

template <class C>
TPropertyInfo DateTimeProperty(std::string name, TDateTime C::*member) {
  return TPropertyInfo{std::move(name),
                       TPropertyKind::kDateTime,
                       nullptr,
                       std::nullopt,
                       [member](const TComponent& o) -> TPropertyValue {
                         return (static_cast<const C&>(o).*member).ole;
                       },
                       [member](TComponent& o, const TPropertyValue& v) {
                         (static_cast<C&>(o).*member).ole = std::get<double>(v);
                       }};
}

// The factory of a class with a default constructor.
template <class C>
std::function<std::unique_ptr<TComponent>()> FactoryOf() {
  return [] { return std::unique_ptr<TComponent>(new C()); };
}

// Declares the class identity of a component class (inside its definition).
#define KEVRIN_COMPONENT_CLASS()             \
 public:                                     \
  static const TClassInfo& StaticClass();    \
  const TClassInfo& Class() const override { \
    return StaticClass();                    \
  }

}  // namespace kevrin
