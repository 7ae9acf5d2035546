// Indexes over the static tables of records (the tool catalogue, the prompts).
#pragma once

#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>

namespace tessel::core {

// The records of a table by their `name`, pointing into the table, which must
// outlive the index; of two records of one name the first is kept.
// by_name(TOOLS()).at("tessel_search")->name == "tessel_search".
template <class Table>
auto by_name(const Table& records) {
  using Record = std::remove_cvref_t<decltype(*std::begin(records))>;
  std::map<std::string, const Record*, std::less<>> index;
  for (const Record& record : records) index.emplace(record.name, &record);
  return index;
}

}  // namespace tessel::core
