#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nomenclature/nomenklature_object.h"
#include "protocol/message_catalogue.h"

namespace kevrin {

// The ordinal of the object's class name in NomObjectClassNames (exact, case-sensitive
// comparison of ClassName()); raises kevrin::Exception "Unknown Nom object class %s!" for
// any other name, a subclass with a name of its own included.
TNomObjectType NomObjectTypeOf(const TNomenklatureObject& object);

// A new, cleared object of the registry's class for `type`, on `dm` (may be null). Raises
// kevrin::Exception "Unknown Nom object type %d!" for any ordinal outside 0..5.
std::unique_ptr<TNomenklatureObject> NomObjectClassOf(int32_t type, TDM* dm);

// The TNomObjectType of a NOMENCLATURE_ID of NOM_UPDATE_REQUEST: the id minus one.
int32_t NomObjectTypeOfNomenclatureId(int32_t nomenclature_id);

// The object-data file code: the type's prefix ("A", "AG", "S", "P", "M", "S"; none outside
// 0..5), then "I", "U" or "D" for the actualization kind 0, 1 or 2 (none otherwise), then
// "D". Examples: AID, AGUD, PDD, SUD.
std::string NomDataFileCode(int32_t type, int32_t kind);

}  // namespace kevrin
