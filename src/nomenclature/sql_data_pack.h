#pragma once

#include <string>
#include <string_view>

#include "nomenclature/nomenklature_object.h"
#include "protocol/string_list.h"

namespace kevrin {

// The central server's piece of work for the pharmacy database: an SQL script (SQLFB), or a
// data command between "<lvx_command>" and "</lvx_command>" in SQLFB, whose answer Save
// leaves in ResponseData. SQLMy is carried, never executed. The key is not carried.
//
// Running SQLFB is this object's job: its text comes from the central server, which is
// trusted to run SQL on the pharmacy database with the service's database account. The
// script runs as one unit: a script holding a statement that ends, starts or cuts up a
// transaction (FindTransactionControl) is refused before anything runs. The fields of a
// data command are only ever bound as parameters.
class TSQLDataPack : public TNomenklatureObject {
 public:
  explicit TSQLDataPack(TDM* dm);
  const char* ClassName() const override { return "TSQLDataPack"; }

  void Clear() override;
  // Runs the data command or the script; ignores CheckReason. Errors (a refused script
  // among them) roll back (retaining), go to LastError and make the result false.
  bool Save() override;
  bool CanDelete(int32_t id) override;
  bool Delete(TDM& dm, int32_t id) override;
  void ReadFrom(TQvReader& reader) override;
  // Remark, the SQLFB line count and lines, the SQLMy line count and lines.
  void WriteTo(TQvWriter& writer) const override;

  // The trimmed command's answer when it begins with "PAY:" (case-sensitive), else "" and
  // nothing is done. Raises on a failed command.
  std::string ExecuteDataCommand(std::string_view command);
  // Runs "PAY:<I|U|D>:<delivery id>:<payment id>:<payment type id>:<dd.MM.yyyy>:<amount>"
  // and answers the payment's key as decimal text. A command that does not split into
  // exactly seven fields raises "Невалиден формат на команда %s!"; a field that does not
  // parse or a database error raises "Невалиден формат на команда %s!\r\n%s".
  std::string ExecutePaymentCommand(std::string_view command);

  const std::string& Remark() const { return remark_; }
  void SetRemark(std::string value) { remark_ = std::move(value); }
  TStringList& SQLFB() { return sql_fb_; }
  const TStringList& SQLFB() const { return sql_fb_; }
  TStringList& SQLMy() { return sql_my_; }
  const TStringList& SQLMy() const { return sql_my_; }
  const std::string& ResponseData() const { return response_data_; }

 private:
  std::string remark_;
  TStringList sql_fb_;
  TStringList sql_my_;
  std::string response_data_;
};

// The start of the error of a script refused for its transaction control; the statement
// found follows.
inline constexpr const char* kTransactionControlRefused =
    "Пакетът управлява транзакцията и е отказан (пакетът се потвърждава или отменя само "
    "изцяло): ";

// The tag name of the data command inside SQLFB.
inline constexpr std::string_view kDataCommandTag = "lvx_command";

}  // namespace kevrin
