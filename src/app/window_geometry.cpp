#include "app/window_geometry.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "records/documents.h"

namespace ardimon {
namespace {

// Larger than any screen: a value beyond it is damage, not a size.
constexpr int kLargestCoordinate = 100000;

// `start` of a span `length` long moved so the span lies in [low, low + room).
int fit_span(int start, int length, int low, int room) {
  return std::clamp(start, low, low + std::max(0, room - length));
}

std::optional<int> coordinate(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  const auto value = found->get<long long>();
  if (value < -kLargestCoordinate || value > kLargestCoordinate) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

WindowSize window_minimum(const WindowRect& work_area) {
  return {std::min(kWindowMinimum.width, work_area.width),
          std::min(kWindowMinimum.height, work_area.height)};
}

WindowRect fit_window(const std::optional<WindowRect>& saved, const WindowRect& work_area) {
  const WindowSize least = window_minimum(work_area);
  const WindowSize wanted = saved ? WindowSize{saved->width, saved->height} : kWindowDefault;
  WindowRect rect;
  rect.width = std::clamp(wanted.width, least.width, std::max(least.width, work_area.width));
  rect.height = std::clamp(wanted.height, least.height, std::max(least.height, work_area.height));
  // (The minimum never exceeds the work area; max() only keeps clamp's
  // order for an empty one.)
  if (!saved) {
    rect.x = work_area.x + (work_area.width - rect.width) / 2;
    rect.y = work_area.y + (work_area.height - rect.height) / 2;
    return rect;
  }
  rect.x = fit_span(saved->x, rect.width, work_area.x, work_area.width);
  rect.y = fit_span(saved->y, rect.height, work_area.y, work_area.height);
  return rect;
}

std::optional<WindowRect> read_window_rect(const std::filesystem::path& file) {
  auto text = read_text_file(file);
  if (!text || !*text) return std::nullopt;
  const nlohmann::json object = nlohmann::json::parse(**text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto x = coordinate(object, "x");
  const auto y = coordinate(object, "y");
  const auto width = coordinate(object, "width");
  const auto height = coordinate(object, "height");
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  return WindowRect{*x, *y, *width, *height};
}

std::expected<void, std::string> write_window_rect(const std::filesystem::path& file,
                                                   const WindowRect& rect) {
  const nlohmann::ordered_json object{
      {"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}};
  std::filesystem::path part = file;
  part += ".part";
  if (auto written = write_file_durably(part, object.dump()); !written) return written;
  std::error_code ec;
  std::filesystem::rename(part, file, ec);
  if (ec) return std::unexpected("rename(" + file.string() + "): " + ec.message());
  return {};
}

}  // namespace ardimon
