// Keeping a model file that ends the program away from it: every new file
// (downloaded, updated, imported) is first tried in a child process
// (inference/trial_process.h) and installed only once it passed; and every
// load into this process is marked by a sentinel file, so that a model whose
// load ended the last run (an abort inside llama.cpp) is set aside at the
// next start instead of ending that one too.
//
// Thread contract: try_new_model_file blocks for the child's trial; run it on
// a worker thread. A LoadSentinel belongs to the thread that loads; chat and
// embedding loads have sentinels of their own and may overlap.
// set_aside_models_that_ended_last_run runs at start-up before any model
// job, on a worker thread (it runs trials).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "inference/model_file_check.h"
#include "inference/trial_process.h"

namespace ardimon {

// The sentence an import's failure begins with when the file ended the
// trial's process (the rest is ": " and the detail).
inline constexpr const char* kModelStopsLoaderText =
    "Файл модели повреждён: при загрузке он аварийно останавливает программу";
// The trial itself could not be run (its program is missing or cannot start).
inline constexpr const char* kModelUntriedText = "Не удалось проверить файл модели";
// A downloaded file that failed its trial; the installed model stays.
inline constexpr const char* kDownloadFailedTrialText =
    "скачанный файл модели не прошёл пробный запуск, прежняя модель оставлена";
// The chat model whose load ended the last run, as the failed status says it.
inline constexpr const char* kSetAsideText = "Модель остановила программу при прошлом запуске";

// Suffix of a model file (and its marker) set aside: renamed, never deleted,
// so that the user can still look at it.
inline constexpr const char* kSetAsideSuffix = ".set-aside";

// Tries `file` as `role` would load it, in ardimon-backend-probe beside the
// running program, with the backends of `env`. Gives the child's verdict;
// ModelFileFault::stops_loader when the child died on the file.
std::expected<void, ModelFileProblem> try_new_model_file(const Env& env,
                                                         const std::filesystem::path& file,
                                                         ModelRole role);

// try_new_model_file for a downloaded ".part": nothing, or
// kDownloadFailedTrialText + ": " + the problem's detail.
std::expected<void, std::string> try_downloaded_model(const Env& env,
                                                      const std::filesystem::path& part,
                                                      ModelRole role);

// Marks the load of `model` into this process for `role` while it lives:
// "models/loading-chat" or "models/loading-embedding" in the data folder,
// holding the model's path. A process that dies in the load leaves it.
class LoadSentinel {
 public:
  LoadSentinel(const Env& env, const std::filesystem::path& model, ModelRole role);
  LoadSentinel(const LoadSentinel&) = delete;
  LoadSentinel& operator=(const LoadSentinel&) = delete;
  ~LoadSentinel();

 private:
  std::optional<std::filesystem::path> sentinel_;
};

// A model whose load ended the last run.
struct SetAsideModel {
  ModelRole role;
  std::filesystem::path file;
  // Where it went; nothing for a file that cannot be renamed (shipped with
  // the program), which is then listed in "models/set-aside" and not loaded.
  std::optional<std::filesystem::path> renamed_to;
};

// Whether the last run left a sentinel: it ended in the middle of a load.
bool last_run_ended_in_a_load(const Env& env);

// At start-up: for each sentinel left by the last run, the model it names
// is tried in a child process, and one that ends that process too is set
// aside (renamed with kSetAsideSuffix, with its marker; listed when it
// cannot be renamed); the sentinel is removed. Blocks for the trials.
std::vector<SetAsideModel> set_aside_models_that_ended_last_run(const Env& env);

// Whether `file` was listed as set aside (a shipped file that could not be
// renamed); such a file is never loaded again.
bool is_listed_as_set_aside(const Env& env, const std::filesystem::path& file);

// kSetAsideText + ": " + what happened to the file and the next step, for
// the failed status.
std::string set_aside_text(const SetAsideModel& model);

}  // namespace ardimon
