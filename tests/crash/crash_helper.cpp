// ardimon-crash-helper: the pieces of the program that must survive being
// killed at any moment, run alone so a test can SIGKILL them.
//
//   ardimon-crash-helper save-loop DATA_DIR
//       saves the conversations document over and over, alternating the
//       two texts of crash_texts.h; prints "ready" after the first save.
//   ardimon-crash-helper install-loop DATA_DIR
//       installs the small model and its marker over and over, alternating
//       the two pairs of crash_texts.h; prints "ready" after the first.
//   ardimon-crash-helper download DATA_DIR BASE_URL CA_FILE
//       downloads the small model; exit status 0 on success, else 1 with
//       the failure on standard error.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/app_state.h"
#include "base/env.h"
#include "crash_texts.h"
#include "models/catalogue.h"
#include "models/download.h"
#include "models/part_file.h"
#include "records/documents.h"

namespace ardimon {
namespace {

int save_loop(const FixedEnv& env) {
  const std::string texts[] = {crash::conversation_text(0), crash::conversation_text(1)};
  for (unsigned round = 0;; ++round) {
    auto saved = write_document(env, DocumentName::conversations, texts[round % 2]);
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      return 1;
    }
    if (round == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}

int install_loop(const FixedEnv& env) {
  const auto model = model_file_path(env, ModelTier::small);
  const auto marker = marker_path(env, ModelTier::small);
  if (!model || !marker) return 1;
  std::filesystem::create_directories(model->parent_path());
  const std::filesystem::path part = part_path(*model);
  for (unsigned round = 0;; ++round) {
    const crash::ModelPair pair = crash::model_pair(round % 2);
    const LocalModel record{"small", pair.file, pair.hash};
    auto written = write_file_durably(part, pair.bytes);
    auto installed =
        written ? install_part(part, *model, MarkerWrite{*marker, marker_text(record)}) : written;
    if (!installed) {
      std::fprintf(stderr, "%s\n", installed.error().c_str());
      return 1;
    }
    if (round == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}

int download(const FixedEnv& env, std::string base_url, std::string ca_file) {
  AppState state([](std::string_view, const nlohmann::ordered_json&) {});
  ModelServerConfig server{std::move(base_url), std::filesystem::path(ca_file)};
  auto done = download_model_file(state, env, server, DownloadTarget::small_model);
  if (done) return 0;
  std::fprintf(stderr, "%s\n", done.error().c_str());
  return 1;
}

}  // namespace
}  // namespace ardimon

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: ardimon-crash-helper save-loop|install-loop|download DATA_DIR ...\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  ardimon::FixedEnv env;
  env.data = std::filesystem::path(argv[2]);
  if (mode == "save-loop") return ardimon::save_loop(env);
  if (mode == "install-loop") return ardimon::install_loop(env);
  if (mode == "download" && argc == 5) return ardimon::download(env, argv[3], argv[4]);
  std::fprintf(stderr, "ardimon-crash-helper: bad arguments\n");
  return 2;
}
