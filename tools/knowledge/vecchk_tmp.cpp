#include <cstdio>
#include "inference/runtime.h"
#include "rag/embeddings.h"
using namespace ardimon;
int main(int, char** argv) {
  (void)init_backend();
  EmbeddingState state;
  state.load_model(FixedEnv{}, argv[1]);
  auto a = state.embed("Привет, как дела?", true);
  auto b = state.embed("Срок возврата товара надлежащего качества — 14 дней.", false);
  for (auto* v : {&a, &b}) { for (int i = 0; i < 384; ++i) std::printf("%.5f ", (**v)[i]); std::printf("\n"); }
}
