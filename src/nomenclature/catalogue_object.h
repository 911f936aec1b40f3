#pragma once

#include <string>

#include "base/errors.h"
#include "nomenclature/field_table.h"
#include "nomenclature/nomenklature_object.h"

namespace kevrin {

// A catalogue object whose state is its field table: Clear, ReadFrom and WriteTo walk
// `Derived::Fields()` (a static const TFieldTable<Derived>&). Clear runs the inherited
// Clear (ID -1, LastError empty) first; ReadFrom clears, then reads the stored form (block
// 0); WriteTo writes it. The derived constructor calls Clear: the table's members do not
// exist yet while this base is being built.
template <class Derived>
class TCatalogueObject : public TNomenklatureObject {
 public:
  using TNomenklatureObject::TNomenklatureObject;

  void Clear() override {
    TNomenklatureObject::Clear();
    Derived::Fields().Clear(Self());
  }
  void ReadFrom(TQvReader& reader) override {
    TNomenklatureObject::ReadFrom(reader);
    Derived::Fields().Read(Self(), reader);
  }
  void WriteTo(TQvWriter& writer) const override {
    Derived::Fields().Write(static_cast<const Derived&>(*this), writer);
  }

 protected:
  // An Assign that copies the whole table: the source must be a Derived, else
  // kevrin::Exception "Invalid assign operation on <class name>"; then the inherited part
  // (ID, LastError) and every field.
  void AssignFields(const TNomenklatureObject& source) {
    const auto* other = dynamic_cast<const Derived*>(&source);
    if (other == nullptr) {
      throw Exception(std::string("Invalid assign operation on ") + ClassName());
    }
    if (other == this) return;
    TNomenklatureObject::Assign(source);
    Derived::Fields().Assign(Self(), *other);
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

}  // namespace kevrin
