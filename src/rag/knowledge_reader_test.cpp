#include "rag/knowledge_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "rag/builtin_texts.h"
#include "rag/knowledge_pack.h"
#include "rag/retrieval.h"
#include "rag/terms.h"

namespace ardimon {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

const CalendarDate kToday{year(2026), month(12), day(21)};

TEST(SearchKnowledge, BlankQueriesFindNothing) {
  for (const char* query : {"", "   ", "\n\t"}) {
    const auto found = search_knowledge(knowledge_index(), query, kToday);
    ASSERT_TRUE(found["sections"].is_array()) << query;
    EXPECT_TRUE(found["sections"].empty()) << query;
    EXPECT_EQ(found["total"], 0) << query;
  }
}

// Every section whose heading holds a form of the searched word is among
// the sections found, each once, and total counts them all.
TEST(SearchKnowledge, FindsEverySectionWhoseHeadingHoldsTheWord) {
  const KnowledgeIndex& index = knowledge_index();
  for (const char* word : {"вычет", "Вычеты", "пособие", "налог", "возврат", "квартира"}) {
    const std::string term = extract_terms(word, index.words.abbreviations).at(0);
    const auto found = search_knowledge(index, word, kToday);
    const auto& sections = found["sections"];
    EXPECT_EQ(found["total"].get<std::size_t>(), sections.size()) << word;
    std::set<std::string> keys;
    for (const auto& item : sections) {
      EXPECT_TRUE(keys.insert(item["section"].get<std::string>()).second)
          << word << ": twice " << item["heading"];
    }
    std::size_t holding = 0;
    for (const Passage& passage : index.passages) {
      const auto terms = extract_terms(passage.heading, index.words.abbreviations);
      if (std::find(terms.begin(), terms.end(), term) == terms.end()) continue;
      ++holding;
      EXPECT_TRUE(keys.contains(passage.key)) << word << ": missing " << passage.heading;
    }
    // More than the three an answer reads, so the list is not cut short.
    EXPECT_GT(holding, kResultLength) << word;
  }
}

// The reference search and an answer's retrieval rank alike: the first
// sections found are the passages a prompt would get for the same question.
TEST(SearchKnowledge, AgreesWithTheAnswersRetrieval) {
  const KnowledgeIndex& index = knowledge_index();
  for (const char* question :
       {"Как вернуть товар надлежащего качества?", "Налоговый вычет за лечение",
        "Сколько стоит загранпаспорт через Госуслуги", "мошенники звонят из банка",
        "перерасчёт за отопление", "zzzz qqqq"}) {
    const auto found = search_knowledge(index, question, kToday)["sections"];
    const auto retrieved = retrieve_passage_sources({question}, kToday);
    ASSERT_GE(found.size(), retrieved.size()) << question;
    for (std::size_t i = 0; i < retrieved.size(); ++i) {
      const auto& item = found[i];
      EXPECT_EQ(item["document"].get<std::size_t>(), retrieved[i].source.document) << question;
      EXPECT_EQ(item["position"].get<std::size_t>(), retrieved[i].source.position) << question;
      EXPECT_EQ(item["heading"].get<std::string>(), retrieved[i].source.heading) << question;
      EXPECT_EQ(item["text"].get<std::string>(), retrieved[i].text) << question;
    }
    for (const auto& item : found) {
      const auto document = item["document"].get<std::size_t>();
      const auto position = item["position"].get<std::size_t>();
      ASSERT_LT(document, index.documents.size());
      ASSERT_LT(position, index.documents[document].passage_count);
      EXPECT_EQ(item["text"].get<std::string>(),
                index.passages[index.documents[document].first_passage + position].text);
    }
  }
  EXPECT_FALSE(
      search_knowledge(index, "Как вернуть товар надлежащего качества?", kToday)["sections"]
          .empty());
  // Off the topic nothing is found, though a word may begin like a stem of the reference.
  for (const char* off_topic : {"zzzz qqqq", "посоветуй хороший фильм"}) {
    EXPECT_TRUE(search_knowledge(index, off_topic, kToday)["sections"].empty()) << off_topic;
  }
}

// The built-in documents as a pack with the first `cut` sections of every
// document but its introduction left out, so that positions differ.
KnowledgePack builtin_pack_without(std::size_t cut) {
  KnowledgePack pack;
  pack.version = 1;
  pack.date = kToday;
  const std::vector<std::string> names = knowledge_document_names();
  for (std::size_t d = 0; d < names.size(); ++d) {
    std::vector<std::string> sections = cut_sections(unscramble_text(knowledge_documents()[d]));
    std::string text = sections.front() + "\n";
    for (std::size_t i = 1 + std::min(cut, sections.size() - 2); i < sections.size(); ++i) {
      text += "\n" + sections[i] + "\n";
    }
    pack.documents.push_back({names[d], text});
  }
  return pack;
}

// References of other sizes put in use while searches run (the update does
// this from its own thread): every result is one section of the index the
// search was given, whole. Run under AddressSanitizer and ThreadSanitizer.
TEST(SearchKnowledge, PacksPutInUseMeanwhileNeverMixTwoReferences) {
  const KnowledgeIndex builtin = knowledge_index();
  std::vector<KnowledgeIndex> packs;
  for (std::size_t cut : {15, 0, 8}) packs.push_back(build_pack_index(builtin_pack_without(cut)));
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (std::size_t round = 0; round < 60; ++round)
      use_knowledge_index(packs[round % packs.size()]);
    done = true;
  });
  std::atomic<std::size_t> mixed{0};
  std::atomic<std::size_t> found{0};
  std::vector<std::thread> searchers;
  for (const char* question : {"Как вернуть товар надлежащего качества?",
                               "Налоговый вычет за лечение", "перерасчёт за отопление"}) {
    searchers.emplace_back([&, question] {
      while (!done) {
        const KnowledgeIndex& index = knowledge_index();
        const auto sections = search_knowledge(index, question, kToday)["sections"];
        for (const auto& item : sections) {
          ++found;
          const auto document = item["document"].get<std::size_t>();
          const auto position = item["position"].get<std::size_t>();
          const bool whole = document < index.documents.size() &&
                             position < index.documents[document].passage_count;
          const Passage* passage =
              whole ? &index.passages[index.documents[document].first_passage + position] : nullptr;
          if (!passage || passage->text != item["text"] || passage->key != item["section"]) ++mixed;
        }
      }
    });
  }
  swapper.join();
  for (std::thread& searcher : searchers) searcher.join();
  use_knowledge_index(builtin);
  EXPECT_EQ(mixed, 0u);
  EXPECT_GT(found, 0u);
}

TEST(KnowledgeDocuments, ListsEveryBuiltInDocumentWithItsSections) {
  const KnowledgeIndex& index = knowledge_index();
  const auto list = knowledge_documents_json(index);
  ASSERT_EQ(list.size(), knowledge_documents().size());
  std::size_t sections = 0;
  for (std::size_t id = 0; id < list.size(); ++id) {
    EXPECT_EQ(list[id]["id"].get<std::size_t>(), id);
    EXPECT_FALSE(list[id]["title"].get<std::string>().empty());
    EXPECT_FALSE(list[id]["sections"].empty()) << id;
    sections += list[id]["sections"].size();
  }
  EXPECT_EQ(sections, index.passages.size());
  EXPECT_EQ(list[0]["title"], "Возврат и обмен товара надлежащего качества");
  EXPECT_EQ(list[0]["sections"][1],
            "Возврат и обмен товара надлежащего качества в течение 14 дней");
}

TEST(KnowledgeDocuments, ReadsOneWholeDocumentOrSaysThereIsNone) {
  const KnowledgeIndex& index = knowledge_index();
  for (std::size_t id = 0; id < knowledge_documents().size(); ++id) {
    auto document = knowledge_document_json(index, id, kToday);
    ASSERT_TRUE(document.has_value()) << document.error();
    EXPECT_EQ((*document)["text"], unscramble_text(knowledge_documents()[id]));
    EXPECT_EQ((*document)["title"], index.documents[id].title);
    ASSERT_EQ((*document)["sections"].size(), index.documents[id].passage_count);
    EXPECT_EQ((*document)["sections"][0]["text"],
              index.passages[index.documents[id].first_passage].text);
  }
  auto missing = knowledge_document_json(index, knowledge_documents().size(), kToday);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "read_knowledge_document: no document 10");
}

}  // namespace
}  // namespace ardimon
