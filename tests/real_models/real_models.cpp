#include "real_models.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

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

bool install_small_model(const e2e::TempHome& home) {
  const auto model = model_path("small");
  if (model.empty()) return false;
  std::filesystem::create_directories(home.data_dir() / "models");
  std::ofstream(home.data_dir() / "settings.json") << R"({"modelTier":"small"})";
  std::filesystem::copy_file(model, home.data_dir() / "models" / "model-s.gguf");
  return true;
}

bool wait_ready(e2e::DevServer& server, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = server.invoke("get_model_status");
    if (status.ok() && status.value().at("state") == "ready") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace ardimon::real
