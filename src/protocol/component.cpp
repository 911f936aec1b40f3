/*
 * Builds the class descriptions the stream codec works from, and the base class TComponent. A
 * TClassInfo flattens its inheritance into one property list when constructed, so a property
 * lookup does not walk the parents. StaticClass creates its description on the first call, and a
 * parent's description has to be complete before one derived from it is built.
 */
#include "protocol/component.h"

#include "protocol/component_stream.h"
#include "protocol/errors.h"
#include "protocol/string_list.h"

namespace kevrin {

const TEnumTypeInfo& BooleanTypeInfo() {
  static const TEnumTypeInfo kInfo{"Boolean", {"False", "True"}};
  return kInfo;
}

TClassInfo::TClassInfo(std::string name, const TClassInfo* parent,
                       std::function<std::unique_ptr<TComponent>()> create,
                       std::vector<TPropertyInfo> own_properties)
    : name_(std::move(name)),
      parent_(parent),
      create_(std::move(create)),
      own_(std::move(own_properties)) {
  if (parent_ != nullptr) published_ = parent_->published_;
  // These pointers aim into own_, which does not change after construction. Those copied from the
  // parent aim into the parent's tables, so it has to outlive this object.
  for (const TPropertyInfo& p : own_) published_.push_back(&p);
}

// A property redeclared in a descendant does not hide the base's: the base entry comes first in
// the list and is returned.
const TPropertyInfo* TClassInfo::FindProperty(std::string_view name) const {
  for (const TPropertyInfo* p : published_) {
    if (SameTextAscii(p->name, name)) return p;
  }
  return nullptr;
}

// Classes are compared by address, not by name.
bool TClassInfo::InheritsFrom(const TClassInfo& other) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->parent_) {
    if (c == &other) return true;
  }
  return false;
}

bool IsValidComponentName(std::string_view name) {
  if (name.empty()) return true;
  const auto letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

namespace {

// Name as a published property: setting it checks the name as the object record's name is
// checked, so a stream cannot give an object a name its own encoding would refuse.
TPropertyInfo NameProperty() {
  TPropertyInfo info = StringProperty("Name", &TComponent::Name);
  info.set = [](TComponent& o, const TPropertyValue& v) {
    const auto& name = std::get<std::string>(v);
    if (!IsValidComponentName(name)) {
      throw EReadError("''" + name + "'' is not a valid component name");
    }
    o.Name = name;
  };
  return info;
}

}  // namespace

const TClassInfo& TComponent::StaticClass() {
  static const TClassInfo kInfo("TComponent", nullptr, FactoryOf<TComponent>(),
                                {NameProperty(), IntegerProperty("Tag", &TComponent::Tag, 0)});
  return kInfo;
}

void TComponent::DefineCustomProperties(TCustomPropertyFiler& filer) {
  // The has-data flag matters to the writing filer only; a position of 0 in a stream is still
  // read.
  filer.DefineProperty(
      "Left", [this](TComponentReader& r) { DesignLeft = r.ReadInteger(); },
      [this](TComponentWriter& w) { w.WriteInteger(DesignLeft); }, DesignLeft != 0);
  filer.DefineProperty(
      "Top", [this](TComponentReader& r) { DesignTop = r.ReadInteger(); },
      [this](TComponentWriter& w) { w.WriteInteger(DesignTop); }, DesignTop != 0);
}

}  // namespace kevrin
