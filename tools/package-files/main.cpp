// package-files: the files of the Debian package and the README's settings table, made from
// the program's own tables so they cannot drift from it.
//
//   package-files --settings-table        the settings table (Markdown) on stdout
//   package-files OUTPUT_FOLDER HOME USER PROGRAM
//                                         writes OUTPUT_FOLDER/kevrin-service.service (the unit
//                                         INSTALL writes for the program PROGRAM with the home
//                                         folder HOME and the default settings when USER, with
//                                         a group of the same name, owns HOME) and
//                                         OUTPUT_FOLDER/kevrin-service.ini (every setting at
//                                         its default, mode 0600)

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/string_helpers.h"
#include "platform/systemd_registration.h"
#include "runtime/ini_file.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

// A Markdown table cell: "|" escaped, an empty value shown as "(empty)".
std::string Cell(const std::string& text, bool code) {
  if (text.empty()) return "(empty)";
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return code ? "`" + out + "`" : out;
}

void PrintSettingsTable() {
  std::printf("| Key | Form | Default | Meaning |\n|---|---|---|---|\n");
  for (const TSettingDescription& row : DescribeSettings("<home>/")) {
    std::printf("| `%s` | %s | %s | %s |\n", row.key.c_str(), row.form.c_str(),
                Cell(row.default_value, true).c_str(), Cell(row.meaning, false).c_str());
  }
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WritePackageFiles(const std::string& output, const std::string& home_folder,
                       const std::string& user, const std::string& program) {
  const std::string folder = IncludeTrailingPathDelimiter(output);
  const std::string home = IncludeTrailingPathDelimiter(home_folder);
  std::string data_folder;
  std::string rar_folder;
  std::string object_folder;
  TIniFile ini = TIniFile::FromText(
      "; Settings of kevrin-service. Every key and its meaning: README.md, \"Settings\".\n"
      "; After changing a folder, run \"kevrin-service -install\" again (the unit may write\n"
      "; only in the folders named here), then \"kevrin-service CHECK\".\n");
  for (const TSettingDescription& row : DescribeSettings(home)) {
    if (!row.written_back) continue;
    ini.Append("Main", row.key, row.default_value);
    if (row.key == "DataBaseFolder") data_folder = row.default_value;
    if (row.key == "RarFilesDir") rar_folder = row.default_value;
    if (row.key == "NomObjectDataDir") object_folder = row.default_value;
  }
  const std::string ini_path = folder + "kevrin-service.ini";
  ::unlink(ini_path.c_str());
  ini.Save(ini_path);
  ::chmod(ini_path.c_str(), 0600);
  WriteText(folder + "kevrin-service.service",
            ServiceUnitText(program, {home, data_folder, rar_folder, object_folder},
                            {.name = user, .group = user}, home));
}

}  // namespace
}  // namespace kevrin

int main(int argc, char** argv) {
  try {
    if (argc == 2 && std::string(argv[1]) == "--settings-table") {
      kevrin::PrintSettingsTable();
      return 0;
    }
    if (argc == 5) {
      kevrin::WritePackageFiles(argv[1], argv[2], argv[3], argv[4]);
      return 0;
    }
    std::fprintf(stderr,
                 "usage: package-files --settings-table\n"
                 "       package-files OUTPUT_FOLDER HOME USER PROGRAM\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "package-files: %s\n", e.what());
    return 1;
  }
}
