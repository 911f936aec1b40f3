#include "protocol/component.h"

#include "protocol/component_stream.h"
#include "protocol/string_list.h"

namespace kevrin {

const EnumTypeInfo& BooleanTypeInfo() {
  static const EnumTypeInfo info{"Boolean", {"False", "True"}};
  return info;
}

ClassInfo::ClassInfo(std::string name, const ClassInfo* parent,
                     std::function<std::unique_ptr<TComponent>()> create,
                     std::vector<PropertyInfo> own_properties)
    : name_(std::move(name)),
      parent_(parent),
      create_(std::move(create)),
      own_(std::move(own_properties)) {
  if (parent_ != nullptr) published_ = parent_->published_;
  for (const PropertyInfo& p : own_) published_.push_back(&p);
}

const PropertyInfo* ClassInfo::FindProperty(std::string_view name) const {
  for (const PropertyInfo* p : published_) {
    if (SameTextAscii(p->name, name)) return p;
  }
  return nullptr;
}

bool ClassInfo::InheritsFrom(const ClassInfo& other) const {
  for (const ClassInfo* c = this; c != nullptr; c = c->parent_) {
    if (c == &other) return true;
  }
  return false;
}

const ClassInfo& TComponent::StaticClass() {
  static const ClassInfo info(
      "TComponent", nullptr, FactoryOf<TComponent>(),
      {StringProperty("Name", &TComponent::Name), IntegerProperty("Tag", &TComponent::Tag, 0)});
  return info;
}

void TComponent::DefineCustomProperties(CustomPropertyFiler& filer) {
  filer.DefineProperty(
      "Left", [this](ComponentReader& r) { DesignLeft = r.ReadInteger(); },
      [this](ComponentWriter& w) { w.WriteInteger(DesignLeft); }, DesignLeft != 0);
  filer.DefineProperty(
      "Top", [this](ComponentReader& r) { DesignTop = r.ReadInteger(); },
      [this](ComponentWriter& w) { w.WriteInteger(DesignTop); }, DesignTop != 0);
}

}  // namespace kevrin
