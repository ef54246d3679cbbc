#include "app/commands.h"

#include <array>

#include "app/answer_env.h"

#include "base/data_folders.h"
#include "base/os_error.h"
#include "inference/generation.h"
#include "letters/letter_documents.h"
#include "letters/letter_proposals.h"
#include "letters/letter_templates.h"
#include "links/links.h"
#include "models/catalogue.h"
#include "models/model_import.h"
#include "models/model_status.h"
#include "rag/builtin_texts.h"
#include "rag/knowledge_reader.h"
#include "rag/retrieval.h"
#include "records/documents.h"

namespace ardimon {
namespace {

using Handler = void (*)(CommandContext&, const CommandArgs&, const ReplyFn&);

// Most commands finish on the main thread; this adapts such a command to the
// table's handler shape by replying with what it returns.
template <CommandResult (*Command)(CommandContext&, const CommandArgs&)>
void now(CommandContext& context, const CommandArgs& args, const ReplyFn& reply) {
  reply(Command(context, args));
}

// Documents are handed over as the text the interface serialised; the
// backend neither parses nor reformats them.
template <DocumentName Name>
CommandResult load_document(CommandContext& context, const CommandArgs&) {
  auto text = read_document(context.env, Name);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

// The page always writes a whole document, so an empty conversations file is
// damage, not an empty history: reading it as none would let the next save
// replace every conversation. A missing file is the empty history.
CommandResult load_conversations(CommandContext& context, const CommandArgs&) {
  auto path = document_path(context.env, DocumentName::conversations);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = read_text_file(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return "";
  if ((*text)->empty()) return std::unexpected("read(" + path->string() + "): the file is empty");
  return std::move(**text);
}

template <DocumentName Name>
CommandResult save_document(CommandContext& context, const CommandArgs& args,
                            std::string_view command) {
  auto data = read_string(args, command, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  auto written = write_document(context.env, Name, *data);
  if (!written) return std::unexpected(std::move(written.error()));
  return nullptr;
}

CommandResult save_settings(CommandContext& context, const CommandArgs& args) {
  return save_document<DocumentName::settings>(context, args, "save_settings");
}
CommandResult save_profile(CommandContext& context, const CommandArgs& args) {
  return save_document<DocumentName::profile>(context, args, "save_profile");
}
CommandResult save_conversations(CommandContext& context, const CommandArgs& args) {
  return save_document<DocumentName::conversations>(context, args, "save_conversations");
}

CommandResult get_model_tier_state(CommandContext& context, const CommandArgs&) {
  return model_tier_state(context.env);
}

CommandResult null_or_failure(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return nullptr;
}

CommandResult open_site_url(CommandContext& context, const CommandArgs& args) {
  auto url = read_string(args, "open_url", "url");
  if (!url) return std::unexpected(std::move(url.error()));
  return null_or_failure(open_url(context.spawner, context.env, context.site_host, *url));
}

CommandResult open_any_url(CommandContext& context, const CommandArgs& args) {
  auto url = read_string(args, "open_external_url", "url");
  if (!url) return std::unexpected(std::move(url.error()));
  return null_or_failure(open_external_url(context.spawner, context.env, *url));
}

CommandResult get_model_status(CommandContext& context, const CommandArgs&) {
  return ardimon::get_model_status(context.state).to_json();
}

CommandResult get_model_update(CommandContext& context, const CommandArgs&) {
  auto update = ardimon::get_model_update(context.state);
  if (!update) return nullptr;
  return *update;
}

CommandResult cancel_download(CommandContext& context, const CommandArgs&) {
  ardimon::cancel_download(context.models);
  return nullptr;
}

CommandResult retry_model_load(CommandContext& context, const CommandArgs&) {
  ardimon::retry_model_load(context.models);
  return nullptr;
}

// reload_model and update_model wait for the model lock, which a download
// may hold for minutes; they wait on the worker pool so the window stays
// responsive, and reply from there.
void reload_model(CommandContext& context, const CommandArgs&, const ReplyFn& reply) {
  reload_model_async(context.models, [reply](std::expected<void, std::string> outcome) {
    reply(null_or_failure(std::move(outcome)));
  });
}

void update_model(CommandContext& context, const CommandArgs&, const ReplyFn& reply) {
  update_model_async(context.models, [reply](std::expected<void, std::string> outcome) {
    reply(null_or_failure(std::move(outcome)));
  });
}

CommandResult cancel_generation(CommandContext& context, const CommandArgs&) {
  context.state.stops.stop();
  return nullptr;
}

using GenerationOutcome = std::expected<GeneratedAnswer, std::string>;

// The answer text; an answer cut by a model change is {"text": the words so
// far, "interrupted": true}, so the interface does not take it as complete.
nlohmann::ordered_json answer_reply(GeneratedAnswer answer) {
  if (!answer.interrupted) return std::move(answer.text);
  return {{"text", std::move(answer.text)}, {"interrupted", true}};
}

// The answer is produced on the worker pool; the reply is sent from there
// when the generation ends. The ticket is taken here, as the command
// arrives, so a stop sent after it applies even before the work starts. A
// generation that ends by an exception instead of a result is reported as a
// join error.
void generate(CommandContext& context, const CommandArgs& args, const ReplyFn& reply) {
  auto read = read_generate_args(args);
  if (!read) {
    reply(std::unexpected(std::move(read.error())));
    return;
  }
  GenerateRequest request{std::move(read->messages), read->max_tokens,
                          std::move(read->assistant_id), read->seed,
                          context.state.stops.take_ticket()};
  ModelServices& models = context.models;
  context.pool.spawn_with_result<GenerationOutcome>(
      [request = std::move(request), &models] {
        const GenerationEnv env = app_generation_env(
            models.state, models.env, [&models] { return ensure_model_loaded(models); });
        return run_generation(request, env);
      },
      [reply](std::expected<GenerationOutcome, std::string> outcome) {
        if (!outcome) {
          reply(std::unexpected("join error: " + outcome.error()));
        } else if (!*outcome) {
          reply(std::unexpected(std::move(outcome->error())));
        } else {
          reply(answer_reply(std::move(**outcome)));
        }
      });
}

// Ranking may embed the query and build the passage vectors on first use,
// which takes long enough to be kept off the interface thread.
void search_knowledge(CommandContext& context, const CommandArgs& args, const ReplyFn& reply) {
  auto query = read_string(args, "search_knowledge", "query");
  if (!query) {
    reply(std::unexpected(std::move(query.error())));
    return;
  }
  context.pool.spawn_with_result<nlohmann::ordered_json>(
      [query = std::move(*query), today = context.env.today()] {
        return ardimon::search_knowledge(knowledge_index(), query, today);
      },
      [reply](std::expected<nlohmann::ordered_json, std::string> found) {
        reply(std::move(found));
      });
}

CommandResult list_knowledge_documents(CommandContext&, const CommandArgs&) {
  return knowledge_documents_json(knowledge_index());
}

CommandResult read_knowledge_document(CommandContext& context, const CommandArgs& args) {
  auto document = read_u32(args, "read_knowledge_document", "document");
  if (!document) return std::unexpected(std::move(document.error()));
  return knowledge_document_json(knowledge_index(), *document, context.env.today());
}

CommandResult get_knowledge_edition(CommandContext&, const CommandArgs&) {
  return knowledge_edition_json(knowledge_index());
}

// The window asks with the system's file dialog (cancelling changes
// nothing, the reply is null), or with "again": true takes the file it was
// given last; the development server takes the path from the call. "slot"
// is "chat" (the default) or "embed". A success replies {"file": the chosen
// file's name}.
void import_model_file(CommandContext& context, const CommandArgs& args, const ReplyFn& reply) {
  auto slot_name = read_optional_string(args, "import_model_file", "slot");
  if (!slot_name) {
    reply(std::unexpected(std::move(slot_name.error())));
    return;
  }
  ImportSlot slot = ImportSlot::chat;
  if (*slot_name && **slot_name == "embed") {
    slot = ImportSlot::embedding;
  } else if (*slot_name && **slot_name != "chat") {
    reply(std::unexpected("import_model_file: slot must be \"chat\" or \"embed\""));
    return;
  }
  auto again = read_optional_flag(args, "import_model_file", "again");
  if (!again) {
    reply(std::unexpected(std::move(again.error())));
    return;
  }
  std::filesystem::path source;
  if (context.choose_model_file) {
    std::optional<std::filesystem::path> chosen = context.choose_model_file(*again);
    if (!chosen) {
      reply(nullptr);
      return;
    }
    source = std::move(*chosen);
  } else {
    auto path = read_string(args, "import_model_file", "path");
    if (!path) {
      reply(std::unexpected(std::move(path.error())));
      return;
    }
    source = std::move(*path);
  }
  std::string file = source.filename().string();
  import_model_file_async(
      context.models, std::move(source), slot,
      [reply, file = std::move(file)](std::expected<void, std::string> outcome) {
        if (!outcome) {
          reply(std::unexpected(std::move(outcome.error())));
          return;
        }
        // The name the user knows the file by, for the message that it is in use.
        reply(nlohmann::ordered_json{{"file", file}});
      });
}

// Only the models folder of the data directory; nothing from the page.
CommandResult open_models_folder(CommandContext& context, const CommandArgs&) {
  auto data = context.env.data_dir();
  if (!data) return std::unexpected("cannot resolve AppLocalData path: " + data.error());
  auto folder = create_data_folder(*data, "models");
  if (!folder) return std::unexpected(folder.error());
  return null_or_failure(
      open_in_system(context.spawner, context.env.open_program(), folder->string()));
}

// Only the documents folder of the data directory, where letters are saved.
CommandResult open_documents_folder(CommandContext& context, const CommandArgs&) {
  auto data = context.env.data_dir();
  if (!data) return std::unexpected("cannot resolve AppLocalData path: " + data.error());
  auto folder = create_data_folder(*data, std::string(kLettersFolder));
  if (!folder) return std::unexpected(folder.error());
  return null_or_failure(
      open_in_system(context.spawner, context.env.open_program(), folder->string()));
}

CommandResult list_document_templates(CommandContext&, const CommandArgs&) {
  return letter_templates_json();
}

// A letter filled from `fields` (and the profile) saved as a new file under
// documents/ of the data directory; replies {"file": its full path}.
CommandResult make_document(CommandContext& context, const CommandArgs& args) {
  auto letter = read_string(args, "make_document", "template");
  if (!letter) return std::unexpected(std::move(letter.error()));
  auto fields = read_object(args, "make_document", "fields");
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto format = read_string(args, "make_document", "format");
  if (!format) return std::unexpected(std::move(format.error()));
  auto file = make_letter_document(context.env, *letter, *fields, *format);
  if (!file) return std::unexpected(std::move(file.error()));
  return nlohmann::ordered_json{{"file", file->string()}};
}

nlohmann::ordered_json proposals_reply(const LetterProposals& found) {
  auto list = nlohmann::ordered_json::array();
  for (const LetterProposal& proposal : found.proposals) {
    list.push_back({{"name", proposal.name}, {"value", proposal.value}});
  }
  nlohmann::ordered_json reply{{"proposals", std::move(list)}};
  if (found.stopped) reply["stopped"] = true;
  return reply;
}

// Values for a letter's form read out of `conversation` by the chat model,
// on the worker pool; replies {"proposals": [{name, value}]}, with
// "stopped": true when cancel_document_proposals or a model change ended it.
// Its tickets are taken as the command arrives, like generate's.
void propose_document_fields(CommandContext& context, const CommandArgs& args,
                             const ReplyFn& reply) {
  constexpr std::string_view kCommand = "propose_document_fields";
  auto id = read_string(args, kCommand, "template");
  if (!id) {
    reply(std::unexpected(std::move(id.error())));
    return;
  }
  auto conversation = read_messages(args, kCommand, "conversation");
  if (!conversation) {
    reply(std::unexpected(std::move(conversation.error())));
    return;
  }
  const LetterTemplate* letter = find_letter_template(*id);
  if (!letter) {
    reply(std::unexpected("Такого письма нет: «" + *id + "». Выберите письмо из списка."));
    return;
  }
  AppState& state = context.state;
  const std::uint64_t model_ticket = state.stops.take_ticket();
  const std::uint64_t form_ticket = state.proposal_stops.take_ticket();
  context.pool.spawn_with_result<std::expected<LetterProposals, std::string>>(
      [letter, conversation = std::move(*conversation), today = context.env.today(), &state,
       model_ticket, form_ticket] {
        // A model change ends it, as it ends answers; the chat's own stop does not.
        const auto stop = [&state, model_ticket, form_ticket] {
          return state.stops.reason(model_ticket) == GenerationStops::Reason::interrupted ||
                 state.proposal_stops.reason(form_ticket) != GenerationStops::Reason::none;
        };
        return propose_letter_fields(*letter, conversation, today, stop);
      },
      [reply](std::expected<std::expected<LetterProposals, std::string>, std::string> outcome) {
        if (!outcome) {
          reply(std::unexpected("join error: " + outcome.error()));
        } else if (!*outcome) {
          reply(std::unexpected(std::move(outcome->error())));
        } else {
          reply(proposals_reply(**outcome));
        }
      });
}

CommandResult cancel_document_proposals(CommandContext& context, const CommandArgs&) {
  context.state.proposal_stops.stop();
  return nullptr;
}

struct Command {
  std::string_view name;
  Handler handler;
};

constexpr std::array kCommands{
    Command{"load_settings", now<load_document<DocumentName::settings>>},
    Command{"save_settings", now<save_settings>},
    Command{"load_profile", now<load_document<DocumentName::profile>>},
    Command{"save_profile", now<save_profile>},
    Command{"load_conversations", now<load_conversations>},
    Command{"save_conversations", now<save_conversations>},
    Command{"get_model_tier_state", now<get_model_tier_state>},
    Command{"get_model_status", now<get_model_status>},
    Command{"retry_model_load", now<retry_model_load>},
    Command{"cancel_download", now<cancel_download>},
    Command{"get_model_update", now<get_model_update>},
    Command{"update_model", update_model},
    Command{"reload_model", reload_model},
    Command{"generate", generate},
    Command{"cancel_generation", now<cancel_generation>},
    Command{"open_url", now<open_site_url>},
    Command{"open_external_url", now<open_any_url>},
    Command{"search_knowledge", search_knowledge},
    Command{"list_knowledge_documents", now<list_knowledge_documents>},
    Command{"read_knowledge_document", now<read_knowledge_document>},
    Command{"get_knowledge_edition", now<get_knowledge_edition>},
    Command{"import_model_file", import_model_file},
    Command{"open_models_folder", now<open_models_folder>},
    Command{"list_document_templates", now<list_document_templates>},
    Command{"make_document", now<make_document>},
    Command{"open_documents_folder", now<open_documents_folder>},
    Command{"propose_document_fields", propose_document_fields},
    Command{"cancel_document_proposals", now<cancel_document_proposals>},
};

}  // namespace

std::string unknown_command_text(std::string_view name) {
  return "unknown command: " + std::string(name);
}

void dispatch_command(CommandContext& context, std::string_view name, const CommandArgs& args,
                      ReplyFn reply) {
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    // A fault inside a command's own work becomes its failed reply; nothing
    // a command meets may end the process.
    try {
      command.handler(context, args, reply);
    } catch (...) {
      reply(std::unexpected(WorkerPool::describe_current_exception()));
    }
    return;
  }
  reply(std::unexpected(unknown_command_text(name)));
}

}  // namespace ardimon
