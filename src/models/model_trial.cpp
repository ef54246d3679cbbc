#include "models/model_trial.h"

#include <fstream>
#include <system_error>

#include "base/data_folders.h"
#include "models/catalogue.h"
#include "records/documents.h"

namespace ardimon {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSetAsideList = "set-aside";

const char* sentinel_name(ModelRole role) {
  return role == ModelRole::chat ? "loading-chat" : "loading-embedding";
}

std::optional<fs::path> models_folder(const Env& env) {
  auto data = env.data_dir();
  if (!data) return std::nullopt;
  return *data / "models";
}

bool inside(const fs::path& file, const fs::path& folder) {
  const fs::path relative = file.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

// The tier's marker of an installed chat model file, if it is one.
std::optional<fs::path> marker_of(const Env& env, const fs::path& file) {
  for (ModelTier tier : {ModelTier::small, ModelTier::medium}) {
    if (model_file_path(env, tier) == file) return marker_path(env, tier);
  }
  return std::nullopt;
}

std::vector<std::string> listed_files(const fs::path& list) {
  std::vector<std::string> files;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) files.push_back(line);
  }
  return files;
}

std::optional<fs::path> rename_aside(const fs::path& file) {
  const fs::path aside = file.string() + kSetAsideSuffix;
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) return std::nullopt;
  return aside;
}

bool ends_the_loader(const Env& env, const fs::path& file, ModelRole role) {
  auto tried = try_new_model_file(env, file, role);
  return !tried && tried.error().fault == ModelFileFault::stops_loader;
}

// Nothing when the file is gone (an import's ".part", which the start-up
// clean-up removed before the installed model was touched), and for a file
// that passes a trial now: the last run may as well have been killed, or
// lost its power, in the middle of a sound model's load.
std::optional<SetAsideModel> set_aside(const Env& env, const fs::path& models, const fs::path& file,
                                       ModelRole role) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  if (!ends_the_loader(env, file, role)) return std::nullopt;
  SetAsideModel result{role, file, std::nullopt};
  if (inside(file, models)) result.renamed_to = rename_aside(file);
  if (result.renamed_to) {
    if (auto marker = marker_of(env, file)) rename_aside(*marker);
    return result;
  }
  std::ofstream list(models / kSetAsideList, std::ios::app);
  list << file.string() << '\n';
  return result;
}

}  // namespace

std::expected<void, ModelFileProblem> try_new_model_file(const Env& env, const fs::path& file,
                                                         ModelRole role) {
  auto program = trial_program_path();
  std::error_code ec;
  if (!program || !fs::exists(*program, ec)) {
    return std::unexpected(ModelFileProblem{
        ModelFileFault::untried, std::string(kTrialProgramName) +
                                     " was not found beside the program" +
                                     (program ? " (" + program->string() + ")" : std::string())});
  }
  return trial_in_child_process(TrialProgram{*program, env.backend_dir()}, file, role);
}

std::expected<void, std::string> try_downloaded_model(const Env& env, const fs::path& part,
                                                      ModelRole role) {
  auto tried = try_new_model_file(env, part, role);
  if (tried) return {};
  return std::unexpected(std::string(kDownloadFailedTrialText) + ": " + tried.error().detail);
}

LoadSentinel::LoadSentinel(const Env& env, const fs::path& model, ModelRole role) {
  auto data = env.data_dir();
  if (!data) return;
  auto folder = create_data_folder(*data, "models");
  if (!folder) return;
  const fs::path sentinel = *folder / sentinel_name(role);
  // Only a crash of this process must leave it; the system keeps what was
  // written, so no flush to the disk is needed.
  std::ofstream out(sentinel, std::ios::trunc);
  out << model.string();
  out.close();
  if (out) sentinel_ = sentinel;
}

LoadSentinel::~LoadSentinel() {
  if (!sentinel_) return;
  std::error_code ignored;
  fs::remove(*sentinel_, ignored);
}

bool last_run_ended_in_a_load(const Env& env) {
  auto models = models_folder(env);
  if (!models) return false;
  std::error_code ec;
  return fs::exists(*models / sentinel_name(ModelRole::chat), ec) ||
         fs::exists(*models / sentinel_name(ModelRole::embedding), ec);
}

std::vector<SetAsideModel> set_aside_models_that_ended_last_run(const Env& env) {
  std::vector<SetAsideModel> set;
  auto models = models_folder(env);
  if (!models) return set;
  for (ModelRole role : {ModelRole::chat, ModelRole::embedding}) {
    const fs::path sentinel = *models / sentinel_name(role);
    auto text = read_text_file(sentinel);
    if (!text || !*text) continue;
    std::error_code ignored;
    if (!(*text)->empty()) {
      if (auto aside = set_aside(env, *models, fs::path(**text), role)) set.push_back(*aside);
    }
    fs::remove(sentinel, ignored);
  }
  return set;
}

bool is_listed_as_set_aside(const Env& env, const fs::path& file) {
  auto models = models_folder(env);
  if (!models) return false;
  for (const std::string& listed : listed_files(*models / kSetAsideList)) {
    if (fs::path(listed) == file) return true;
  }
  return false;
}

std::string set_aside_text(const SetAsideModel& model) {
  std::string what = "файл «" + model.file.string() + "» ";
  what += model.renamed_to ? "переименован в «" + model.renamed_to->filename().string() + "»"
                           : "больше не загружается";
  return std::string(kSetAsideText) + ": " + what +
         ". Выберите другой файл модели или скачайте модель заново";
}

}  // namespace ardimon
