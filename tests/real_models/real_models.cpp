#include "real_models.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace ardimon::real {
namespace {

std::map<std::string, std::filesystem::path> read_list() {
  std::map<std::string, std::filesystem::path> paths;
  std::ifstream in(ARDIMON_REAL_MODELS_LIST);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(": ");
    if (colon != std::string::npos) paths[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return paths;
}

}  // namespace

std::filesystem::path model_path(const std::string& role) {
  static const auto paths = read_list();
  auto found = paths.find(role);
  if (found == paths.end() || !std::filesystem::is_regular_file(found->second)) {
    ADD_FAILURE() << "no " << role << " model in " << ARDIMON_REAL_MODELS_LIST
                  << ": run scripts/models > " << ARDIMON_REAL_MODELS_LIST;
    return {};
  }
  return found->second;
}

}  // namespace ardimon::real
