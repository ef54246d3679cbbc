// Declarations of the scrambled texts that ardimon-scramble generates at
// build time. Only builtin_texts.cpp reads them.
//
// Thread contract: immutable data.
#pragma once

#include "rag/builtin_texts.h"

namespace ardimon::builtin_data {

inline constexpr std::size_t kKnowledgeDocumentCount = 10;

extern const BuiltinText knowledge_documents[kKnowledgeDocumentCount];
extern const BuiltinText knowledge_document_names[kKnowledgeDocumentCount];
extern const BuiltinText synonyms;
extern const BuiltinText sys_default;
extern const BuiltinText sys_finance;
extern const BuiltinText sys_tax;
extern const BuiltinText sys_gov;
extern const BuiltinText sys_common;
extern const BuiltinText sys_passages_intro;
extern const BuiltinText sys_profile_intro;
extern const BuiltinText sys_query_rewrite;
extern const BuiltinText model_base_url;

}  // namespace ardimon::builtin_data
