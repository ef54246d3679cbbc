// The letter templates: claims, complaints and applications a person sends,
// built into the program from data/letters. Each names its form fields, the
// law it rests on and the date its text was checked.
//
// Thread contract: the templates are read once, on first use, and are
// immutable afterwards; every function here is safe from any thread.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ardimon {

enum class LetterFieldKind { text, multiline, date, money };

struct LetterField {
  std::string name;   // key in make_document's `fields`
  std::string label;  // what the form and the refusals call it
  bool required = false;
  LetterFieldKind kind = LetterFieldKind::text;
  std::string hint;  // one line that explains the field
};

struct LetterTemplate {
  std::string id;
  std::string title;
  std::string action;  // the button that offers it, e.g. «Составить претензию»
  std::string description;
  std::vector<std::string> law;
  std::string checked;  // ISO date the text was checked for
  std::vector<std::string> sources;
  // Headings of the Справочник's sections after which the letter is offered.
  std::vector<std::string> sections;
  // The applicant's `fullName` and `address` first, then the template's own.
  std::vector<LetterField> fields;
  std::vector<std::string> addressee;  // lines, with {field} placeholders
  std::string heading;
  std::vector<std::string> body;  // paragraphs, with {field} placeholders
};

// Names of the applicant's fields, which every template has and which fall
// back to the profile's `fullName` and `address`.
inline constexpr std::string_view kApplicantNameField = "fullName";
inline constexpr std::string_view kApplicantAddressField = "address";

std::string_view letter_field_kind_name(LetterFieldKind kind);

// One template's JSON text as a template, with every placeholder checked
// against its fields; the failure names what is wrong.
std::expected<LetterTemplate, std::string> parse_letter_template(std::string_view text);

// The built-in templates, in the order of their files. A built-in template
// that does not read is left out (the tests keep that from happening).
std::span<const LetterTemplate> letter_templates();

const LetterTemplate* find_letter_template(std::string_view id);

// The reply of list_document_templates: [{id, title, action, description,
// law, checked, sections, fields: [{name, label, required, kind, hint}]}].
nlohmann::ordered_json letter_templates_json();

}  // namespace ardimon
