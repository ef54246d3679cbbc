// The real embedding model through the app's embedding state: questions put
// in other words than their section's heading find that section by meaning
// among the sections of four documents (all 205 take minutes on one thread;
// the evaluation of the search measures them all).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "inference/runtime.h"
#include "rag/embeddings.h"
#include "rag/knowledge_index.h"
#include "real_models.h"

namespace ardimon {
namespace {

struct Paraphrase {
  const char* question;
  const char* heading_part;  // a part of the heading of the section that answers it
};

// The rank (1 = first) of the first passage whose heading holds `part`.
std::size_t rank_of(const std::vector<float>& similarities, const std::vector<Passage>& passages,
                    const std::string& part) {
  std::vector<std::size_t> order(passages.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return similarities[a] > similarities[b]; });
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    if (passages[order[rank]].heading.find(part) != std::string::npos) return rank + 1;
  }
  return passages.size() + 1;
}

TEST(RealEmbedder, FindsTheSectionOfASituationByMeaning) {
  auto model = real::model_path("embed");
  ASSERT_FALSE(model.empty());
  (void)init_backend();
  EmbeddingState state;
  state.load_model(FixedEnv{}, model);
  ASSERT_TRUE(state.is_model_loaded());
  EXPECT_EQ(state.dimension(), 384u);

  std::vector<Passage> passages;
  for (const auto& passage : knowledge_index().passages) {
    // 01 returns, 03 income tax, 07 banks, 10 work and debts.
    if (passage.document == 0 || passage.document == 2 || passage.document == 6 ||
        passage.document == 9) {
      passages.push_back(passage);
    }
  }
  auto vectors = state.embed_passages(passages);
  ASSERT_TRUE(vectors.has_value());

  const Paraphrase cases[] = {
      {"как отказаться от покупки, сделанной через сайт магазина", "интернет-магазин"},
      {"можно ли вернуть часть налога за лечение зубов", "вычет на лечение"},
      {"работодатель задерживает заработную плату, какая положена компенсация",
       "Задержка зарплаты"},
      {"как получить отсрочку платежей по кредиту", "Кредитные каникулы"},
      {"какую сумму вкладов возвращает государство, если банк лопнул", "Страхование вкладов"},
  };
  std::size_t first = 0;
  for (const auto& c : cases) {
    auto query = state.embed(c.question, true);
    ASSERT_TRUE(query.has_value()) << c.question;
    std::vector<float> similarities(passages.size());
    for (std::size_t i = 0; i < passages.size(); ++i) {
      const auto& passage = (*vectors)[i];
      float dot = 0;
      for (std::size_t k = 0; k < query->size(); ++k) dot += (*query)[k] * passage[k];
      similarities[i] = dot;
    }
    std::size_t rank = rank_of(similarities, passages, c.heading_part);
    EXPECT_LE(rank, 3u) << c.question << " -> " << c.heading_part;
    first += rank == 1 ? 1 : 0;
  }
  EXPECT_GE(first, 4u);
}

}  // namespace
}  // namespace ardimon
