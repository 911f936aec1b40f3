/*
 * Maps catalogue object types between ordinal, class name, new object and data file code. The
 * class names and the file prefixes are both indexed by the ordinal, so their order must match
 * TNomObjectType. An int32_t type may be out of range: creating an object raises for it, while the
 * file code just leaves the prefix out.
 */
#include "nomenclature/nom_object_registry.h"

#include <array>

#include "nomenclature/article.h"
#include "nomenclature/article_group.h"
#include "nomenclature/measure_name.h"
#include "nomenclature/producer.h"
#include "nomenclature/sql_data_pack.h"
#include "nomenclature/supplier.h"

namespace kevrin {

namespace {

constexpr std::array<const char*, 6> kDataFilePrefixes = {"A", "AG", "S", "P", "M", "S"};

// Guards the array index in NomDataFileCode, where the cast would turn a negative type into a huge
// size_t.
bool IsRegistryOrdinal(int32_t type) {
  return type >= 0 && type < static_cast<int32_t>(NomObjectClassNames.size());
}

}  // namespace

TNomObjectType NomObjectTypeOf(const TNomenklatureObject& object) {
  const std::string name = object.ClassName();
  for (size_t i = 0; i < NomObjectClassNames.size(); ++i) {
    if (name == NomObjectClassNames[i]) return static_cast<TNomObjectType>(i);
  }
  throw Exception("Unknown Nom object class " + name + "!");
}

std::unique_ptr<TNomenklatureObject> NomObjectClassOf(int32_t type, TDM* dm) {
  switch (type) {
    case notArticle:
      return std::make_unique<TArticle>(dm);
    case notArticleGroup:
      return std::make_unique<TArticleGroup>(dm);
    case notSupplier:
      return std::make_unique<TSupplier>(dm);
    case notProducer:
      return std::make_unique<TProducer>(dm);
    case notMeasureName:
      return std::make_unique<TMeasureName>(dm);
    case notSQLDataPack:
      return std::make_unique<TSQLDataPack>(dm);
    default:
      throw Exception("Unknown Nom object type " + std::to_string(type) + "!");
  }
}

// An id of 1 gives ordinal 0; an id of 0 gives -1, which NomObjectClassOf refuses.
int32_t NomObjectTypeOfNomenclatureId(int32_t nomenclature_id) {
  // Wraps instead of overflowing for the smallest integer.
  return static_cast<int32_t>(static_cast<uint32_t>(nomenclature_id) - 1u);
}

std::string NomDataFileCode(int32_t type, int32_t kind) {
  std::string code;
  // Types 2 and 5 share the prefix "S", so with kind 0 both yield "SID" and the code alone does
  // not tell them apart. Type 9 with kind 7 yields just "D".
  if (IsRegistryOrdinal(type)) code = kDataFilePrefixes[static_cast<size_t>(type)];
  switch (kind) {
    case noatInsert:
      code += "I";
      break;
    case noatUpdate:
      code += "U";
      break;
    case noatDelete:
      code += "D";
      break;
    default:
      break;
  }
  return code + "D";
}

}  // namespace kevrin
