#include "letters/letter_templates.h"

#include <array>
#include <optional>
#include <utility>

#include "letters/embedded_templates.h"

namespace ardimon {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::pair<std::string_view, LetterFieldKind>, 4> kKinds{{
    {"text", LetterFieldKind::text},
    {"multiline", LetterFieldKind::multiline},
    {"date", LetterFieldKind::date},
    {"money", LetterFieldKind::money},
}};

std::optional<LetterFieldKind> kind_named(std::string_view name) {
  for (const auto& [kind_name, kind] : kKinds) {
    if (kind_name == name) return kind;
  }
  return std::nullopt;
}

std::vector<LetterField> applicant_fields() {
  return {
      {std::string(kApplicantNameField), "ФИО заявителя", true, LetterFieldKind::text,
       "Фамилия, имя и отчество полностью; берётся из профиля."},
      {std::string(kApplicantAddressField), "Адрес заявителя", true, LetterFieldKind::text,
       "Адрес для ответа, с индексом; берётся из профиля."},
  };
}

std::expected<std::string, std::string> string_at(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return std::unexpected(std::string("\"") + key + "\" must be a string");
  }
  return it->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> strings_at(const Json& object,
                                                                const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) {
    return std::unexpected(std::string("\"") + key + "\" must be an array of strings");
  }
  std::vector<std::string> out;
  for (const Json& item : *it) {
    if (!item.is_string()) {
      return std::unexpected(std::string("\"") + key + "\" must be an array of strings");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<LetterField, std::string> read_field(const Json& item) {
  if (!item.is_object()) return std::unexpected("a field must be an object");
  LetterField field;
  auto name = string_at(item, "name");
  auto label = string_at(item, "label");
  auto kind = string_at(item, "kind");
  auto hint = string_at(item, "hint");
  for (auto* part : {&name, &label, &kind, &hint}) {
    if (!*part) return std::unexpected(part->error());
  }
  auto required = item.find("required");
  if (required == item.end() || !required->is_boolean()) {
    return std::unexpected("field " + *name + ": \"required\" must be true or false");
  }
  auto known_kind = kind_named(*kind);
  if (!known_kind) return std::unexpected("field " + *name + ": unknown kind " + *kind);
  return LetterField{*name, *label, required->get<bool>(), *known_kind, *hint};
}

// Every {name} in `text` names a field, and braces only open and close them.
std::expected<void, std::string> check_placeholders(const std::string& text,
                                                    const std::vector<LetterField>& fields) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find_first_of("{}", at);
    if (open == std::string::npos) return {};
    const std::size_t close = text.find('}', open + 1);
    if (text[open] == '}' || close == std::string::npos) {
      return std::unexpected("unbalanced brace in: " + text);
    }
    const std::string name = text.substr(open + 1, close - open - 1);
    bool known = false;
    for (const LetterField& field : fields) known = known || field.name == name;
    if (!known) return std::unexpected("unknown field {" + name + "} in: " + text);
    at = close + 1;
  }
  return {};
}

std::vector<LetterTemplate> read_builtin_templates() {
  std::vector<LetterTemplate> out;
  for (const EmbeddedTemplate& file : embedded_letter_templates()) {
    auto parsed = parse_letter_template(file.text);
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace

std::string_view letter_field_kind_name(LetterFieldKind kind) {
  for (const auto& [name, known] : kKinds) {
    if (known == kind) return name;
  }
  return "text";
}

std::expected<LetterTemplate, std::string> parse_letter_template(std::string_view text) {
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return std::unexpected("a template must be one JSON object");
  }
  LetterTemplate out;
  for (auto [key, target] :
       {std::pair{"id", &out.id}, std::pair{"title", &out.title}, std::pair{"action", &out.action},
        std::pair{"description", &out.description}, std::pair{"checked", &out.checked},
        std::pair{"heading", &out.heading}}) {
    auto value = string_at(json, key);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  for (auto [key, target] :
       {std::pair{"law", &out.law}, std::pair{"sources", &out.sources},
        std::pair{"sections", &out.sections}, std::pair{"addressee", &out.addressee},
        std::pair{"body", &out.body}}) {
    auto value = strings_at(json, key);
    if (!value) return std::unexpected(out.id + ": " + value.error());
    *target = std::move(*value);
  }
  if (out.sources.size() < 2) return std::unexpected(out.id + ": fewer than two sources");
  if (out.law.empty() || out.body.empty()) return std::unexpected(out.id + ": no law or no body");
  auto fields = json.find("fields");
  if (fields == json.end() || !fields->is_array()) {
    return std::unexpected(out.id + ": \"fields\" must be an array");
  }
  out.fields = applicant_fields();
  for (const Json& item : *fields) {
    auto field = read_field(item);
    if (!field) return std::unexpected(out.id + ": " + field.error());
    for (const LetterField& earlier : out.fields) {
      if (earlier.name == field->name) {
        return std::unexpected(out.id + ": field " + field->name + " given twice");
      }
    }
    out.fields.push_back(std::move(*field));
  }
  for (const auto* lines : {&out.addressee, &out.body}) {
    for (const std::string& line : *lines) {
      auto checked = check_placeholders(line, out.fields);
      if (!checked) return std::unexpected(out.id + ": " + checked.error());
    }
  }
  if (auto checked = check_placeholders(out.heading, out.fields); !checked) {
    return std::unexpected(out.id + ": " + checked.error());
  }
  return out;
}

std::span<const LetterTemplate> letter_templates() {
  static const std::vector<LetterTemplate> templates = read_builtin_templates();
  return templates;
}

const LetterTemplate* find_letter_template(std::string_view id) {
  for (const LetterTemplate& letter : letter_templates()) {
    if (letter.id == id) return &letter;
  }
  return nullptr;
}

nlohmann::ordered_json letter_templates_json() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const LetterTemplate& letter : letter_templates()) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const LetterField& field : letter.fields) {
      fields.push_back({{"name", field.name},
                        {"label", field.label},
                        {"required", field.required},
                        {"kind", letter_field_kind_name(field.kind)},
                        {"hint", field.hint}});
    }
    out.push_back({{"id", letter.id},
                   {"title", letter.title},
                   {"action", letter.action},
                   {"description", letter.description},
                   {"law", letter.law},
                   {"checked", letter.checked},
                   {"sections", letter.sections},
                   {"fields", std::move(fields)}});
  }
  return out;
}

}  // namespace ardimon
