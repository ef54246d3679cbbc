// PromptTexts: the eight built-in instruction texts, readable and trimmed,
// as prompt assembly and the query rewrite use them. The built-in store
// (rag) produces them; tests build their own.
//
// Thread contract: a plain value.
#pragma once

#include <string>

namespace ardimon {

struct PromptTexts {
  std::string sys_default;
  std::string sys_finance;
  std::string sys_tax;
  std::string sys_gov;
  std::string sys_common;
  std::string sys_passages_intro;
  std::string sys_profile_intro;
  std::string sys_query_rewrite;
};

}  // namespace ardimon
