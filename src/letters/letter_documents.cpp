#include "letters/letter_documents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/data_folders.h"
#include "base/durable_write.h"
#include "base/os_error.h"
#include "letters/letter_files.h"
#include "letters/letter_templates.h"

namespace ardimon {
namespace {

// Letters hold the person's name and address: readable by the owner only.
constexpr mode_t kLetterFileMode = 0600;
constexpr int kMaxSameDayNames = 1000;

// Writes `bytes` to `path`, which must not exist yet; a failure removes
// what was written.
std::expected<bool, std::string> write_new_file(const std::filesystem::path& path,
                                                const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLetterFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected("write(" + path.string() + "): " + os_error_text(errno));
  }
  std::size_t written = 0;
  int error = 0;
  while (written < bytes.size() && error == 0) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  if (error == 0) error = flush_to_disk(fd);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return std::unexpected("write(" + path.string() + "): " + os_error_text(error));
  }
  return true;
}

// A failure of the disk, said so that the person knows what to try, with
// the technical detail after «Подробнее».
std::string not_saved(const std::string& detail) {
  return "Не удалось сохранить письмо в папку documents. Проверьте, что на диске есть место "
         "и папка доступна для записи, и сохраните ещё раз. Подробнее: " +
         detail;
}

}  // namespace

std::expected<std::filesystem::path, std::string> make_letter_document(
    const Env& env, std::string_view template_id, const nlohmann::json& fields,
    std::string_view format_name) {
  const LetterTemplate* letter_template = find_letter_template(template_id);
  if (!letter_template) {
    return std::unexpected("Такого письма нет среди шаблонов. Выберите письмо из списка.");
  }
  auto format = letter_format_named(format_name);
  if (!format) return std::unexpected("Письмо можно сохранить только в DOCX или PDF.");
  if (!fields.is_object()) return std::unexpected("Поля письма должны быть заполнены текстом.");
  const CalendarDate today = env.today();
  auto letter =
      fill_letter(*letter_template, fields, load_user_profile(env).value_or(UserProfile{}), today);
  if (!letter) return std::unexpected(std::move(letter.error()));
  auto bytes = letter_file_bytes(*letter, *format);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  auto data = env.data_dir();
  if (!data) return std::unexpected(not_saved("cannot resolve AppLocalData path: " + data.error()));
  auto folder = create_data_folder(*data, std::string(kLettersFolder));
  if (!folder) return std::unexpected(not_saved(folder.error()));
  const std::string stem = letter_template->id + "-" + iso_date_text(today);
  const std::string extension = "." + std::string(letter_format_extension(*format));
  for (int number = 1; number <= kMaxSameDayNames; ++number) {
    const std::string suffix = number == 1 ? "" : "-" + std::to_string(number);
    const std::filesystem::path path = *folder / (stem + suffix + extension);
    auto written = write_new_file(path, *bytes);
    if (!written) return std::unexpected(not_saved(written.error()));
    if (*written) return path;
  }
  return std::unexpected(
      "Сегодня уже сохранено слишком много таких писем. Удалите лишние из папки "
      "documents и сохраните ещё раз.");
}

}  // namespace ardimon
