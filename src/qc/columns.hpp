#pragma once
// Descriptions of the columns of the DWI quality-control table. Fixed text:
// nothing is computed from data.
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane {

struct QcColumn {
  std::string_view name;
  std::string_view long_name;
  std::string_view description;
  std::optional<std::string_view> units;
  std::optional<std::string_view> replaces;  // the column's name in the older layout
};

// The 15 columns in table order.
std::vector<QcColumn> qc_column_table();

// {"name", "LongName", "Description"} plus "Units" and "Replaces" where
// present; the object keeps its keys sorted.
nlohmann::json qc_column_json(const QcColumn& column);

}  // namespace orvane
