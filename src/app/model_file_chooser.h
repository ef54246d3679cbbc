// The system's dialog for choosing a model file, with a memory of the file
// it last gave: when a file offered as the chat model turns out to be an
// embedding model and the user agrees to install it as such, the second
// import takes the same file without asking for it again.
//
// Thread contract: used on the main thread only, like the dialog itself.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace ardimon {

class ModelFileChooser {
 public:
  // Shows the dialog; nothing when the user cancels it.
  using Dialog = std::function<std::optional<std::filesystem::path>()>;

  explicit ModelFileChooser(Dialog dialog) : dialog_(std::move(dialog)) {}

  // The file chosen last when `same_as_last` and there was one; otherwise
  // what the dialog gives, remembered when it gives a file.
  std::optional<std::filesystem::path> choose(bool same_as_last) {
    if (same_as_last && last_) return last_;
    std::optional<std::filesystem::path> chosen = dialog_();
    if (chosen) last_ = chosen;
    return chosen;
  }

 private:
  Dialog dialog_;
  std::optional<std::filesystem::path> last_;
};

}  // namespace ardimon
