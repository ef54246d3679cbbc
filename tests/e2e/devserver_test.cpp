// The development server driven from outside, as the interface drives it:
// documents, model status, the shell's own failures, access control and the
// event stream. No model file is present here.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "devserver_harness.h"

namespace ardimon::e2e {
namespace {

// Nothing may be downloaded during these tests: the model server address
// points at a port nobody listens on.
const std::vector<std::string> kNoModelServer{"--model-server", "https://127.0.0.1:9/"};

class DevServerTest : public ::testing::Test {
 protected:
  TempHome home;
  DevServer server{home.path(), kNoModelServer};
};

TEST_F(DevServerTest, PrintsItsAddressWithAFreshToken) {
  EXPECT_EQ(server.url(), server.origin() + "/#" + server.token());
  EXPECT_EQ(server.token().size(), 32u);
  EXPECT_EQ(server.token().find_first_not_of("0123456789abcdef"), std::string::npos);
  TempHome other_home;
  DevServer second(other_home.path(), kNoModelServer);
  EXPECT_NE(second.token(), server.token());
}

// Two copies on one data folder would tear each other's saves: the second
// refuses to start while the first runs, and starts once it has ended.
TEST_F(DevServerTest, ASecondCopyOnTheSameDataFolderRefusesToStart) {
  EXPECT_THROW(DevServer(home.path(), kNoModelServer), std::runtime_error);
  ASSERT_TRUE(server.invoke("save_conversations", {{"data", "kept"}}).ok());
  EXPECT_EQ(server.stop(), 0);
  DevServer next(home.path(), kNoModelServer);
  auto loaded = next.invoke("load_conversations");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value(), "kept");
}

// A lock file that cannot serve must not let a copy start unlocked beside
// one that holds the lock: the start is refused with a Russian text that
// names the folder, whatever stands in the lock file's place.
TEST(DevServerLock, ALockFileThatCannotServeRefusesTheStart) {
  namespace fs = std::filesystem;
  const struct {
    const char* label;
    bool directory;
  } cases[] = {{"a folder", true}, {"a dangling link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    fs::create_directories(home.data_dir());
    const fs::path lock = home.data_dir() / "ardimon.lock";
    if (c.directory) {
      fs::create_directory(lock);
    } else {
      fs::create_symlink(home.path() / "nowhere" / "ardimon.lock", lock);
    }
    const fs::path errors = home.path() / "errors.txt";
    auto ended = run_until_it_ends(home.path(), kNoModelServer, std::chrono::seconds(60), errors);
    ASSERT_TRUE(ended.has_value()) << "the server started without its lock";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1) << *ended;
    std::ifstream in(errors);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Ардимон не запущен"), std::string::npos) << text;
    EXPECT_NE(text.find("«" + home.data_dir().string() + "»"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(home.path() / "nowhere"));
  }
}

TEST_F(DevServerTest, SavesAndLoadsEachDocument) {
  struct Case {
    const char* document;
    const char* file;
  };
  for (auto [document, file] : {Case{"settings", "settings.json"}, Case{"profile", "profile.json"},
                                Case{"conversations", "conversations.json"}}) {
    SCOPED_TRACE(document);
    auto empty = server.invoke(std::string("load_") + document);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty.value(), "") << "a missing document reads as empty";

    std::string text = std::string(R"({"name":"Ёлка 😀","doc":")") + document + "\"}";
    auto saved = server.invoke(std::string("save_") + document, {{"data", text}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_TRUE(saved.value().is_null());

    auto loaded = server.invoke(std::string("load_") + document);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), text);

    std::ifstream stored(home.data_dir() / file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), text);
  }
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// On a first run the data directory exists, private, before any job writes
// there; the model download's folder and every document are the user's
// alone.
TEST_F(DevServerTest, AFirstRunKeepsTheDataPrivate) {
  bool attempted = false;  // the preparation job has tried its download
  for (int i = 0; i < 600 && !attempted; ++i) {
    attempted = server.invoke("get_model_status").value().value("state", "") == "failed";
    if (!attempted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(attempted);
  for (const char* document : {"settings", "profile", "conversations"}) {
    ASSERT_TRUE(server.invoke(std::string("save_") + document, {{"data", "{}"}}).ok());
  }
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_EQ(mode_of(home.data_dir() / "models"), 0700u);
  for (const char* file : {"settings.json", "profile.json", "conversations.json"}) {
    EXPECT_EQ(mode_of(home.data_dir() / file), 0600u) << file;
  }
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What a killed install left is completed or undone before anything else
// runs: a marker written for a model already in place takes effect, and no
// ".part" stays to fill the disk.
TEST(DevServerStartUp, FinishesAnInterruptedInstallAndRemovesLeftovers) {
  TempHome home;
  const std::filesystem::path models = home.data_dir() / "models";
  std::filesystem::create_directories(models);
  const std::string new_marker = R"({"tier":"small","file":"new.gguf","hash":"bb"})";
  write_text(models / "model-s.gguf", "the new model");
  write_text(models / "model-s.source", R"({"tier":"small","file":"old.gguf","hash":"aa"})");
  write_text(models / "model-s.source.next", new_marker);
  write_text(models / "model-m.gguf.part", "half a medium model");
  write_text(models / "embed.gguf.part", "half an embedding model");

  DevServer server(home.path(), kNoModelServer);
  ASSERT_TRUE(server.invoke("get_model_status").ok());

  EXPECT_EQ(file_text(models / "model-s.source"), new_marker);
  for (const char* leftover : {"model-s.source.next", "model-m.gguf.part", "embed.gguf.part"}) {
    EXPECT_FALSE(std::filesystem::exists(models / leftover)) << leftover;
  }
}

TEST_F(DevServerTest, AnEmptyProfileReadsLikeAMissingOne) {
  ASSERT_TRUE(server.invoke("save_profile", {{"data", "x"}}).ok());
  ASSERT_TRUE(server.invoke("save_profile", {{"data", ""}}).ok());
  auto loaded = server.invoke("load_profile");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value(), "");
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "profile.json"));
}

// The page never writes an empty history, so an empty file is damage: it
// is reported, not read as "no conversations" that the next save would
// write over the history.
TEST_F(DevServerTest, AnEmptyConversationsFileIsReportedNotReadAsNoConversations) {
  ASSERT_TRUE(server.invoke("save_conversations", {{"data", ""}}).ok());
  auto loaded = server.invoke("load_conversations");
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().find("conversations.json): the file is empty"), std::string::npos)
      << loaded.error();
}

TEST_F(DevServerTest, WronglyTypedArgumentsFailBeforeAnyWork) {
  struct Case {
    const char* command;
    Json args;
    const char* failure;
  };
  const Case cases[] = {
      {"save_settings",
       {{"data", Json::object()}},
       "invalid args `data` for command `save_settings`: expected a string"},
      {"save_profile",
       {{"data", Json::array({1})}},
       "invalid args `data` for command `save_profile`: expected a string"},
      {"save_conversations", Json::object(),
       "invalid args `data` for command `save_conversations`: missing required key"},
      {"open_url", {{"url", 5}}, "invalid args `url` for command `open_url`: expected a string"},
      {"generate",
       {{"messages", Json::array()}, {"maxTokens", -1}},
       "invalid args `maxTokens` for command `generate`: expected an unsigned 32-bit integer"},
      {"generate",
       {{"messages", Json::array()}, {"maxTokens", "5"}},
       "invalid args `maxTokens` for command `generate`: expected an unsigned 32-bit integer"},
      {"generate",
       {{"messages", "hi"}, {"maxTokens", 5}},
       "invalid args `messages` for command `generate`: expected an array of messages"},
  };
  for (const auto& [command, args, failure] : cases) {
    auto reply = server.invoke(command, args);
    ASSERT_EQ(reply.status, 200) << command;
    EXPECT_EQ(reply.error(), failure) << command;
  }
  for (const char* file : {"settings.json", "profile.json", "conversations.json"}) {
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / file)) << file;
  }
}

TEST_F(DevServerTest, UnknownCommandsGetTheShellsFailureAndChangeNothing) {
  for (const char* name : {"nope", "Load_settings", "load_settings ", "save"}) {
    auto reply = server.invoke(name, {{"data", "x"}});
    ASSERT_EQ(reply.status, 200) << name;
    EXPECT_EQ(reply.error(), std::string("unknown command: ") + name);
  }
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "settings.json"));
}

TEST_F(DevServerTest, ABodyThatIsNotAnObjectIsRefused) {
  for (const char* body : {"[]", "null", "\"x\"", "{", ""}) {
    auto reply = server.post_raw("/invoke/get_model_status", body,
                                 {{"Authorization", "Bearer " + server.token()}});
    ASSERT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.error(), "invalid args for command `get_model_status`: expected a JSON object")
        << body;
  }
}

TEST_F(DevServerTest, ModelStatusAndUpdateNeverFail) {
  auto status = server.invoke("get_model_status");
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_TRUE(status.value().is_object());
  std::string state = status.value().at("state");
  EXPECT_TRUE(state == "loading" || state == "downloading" || state == "failed") << state;

  auto update = server.invoke("get_model_update");
  ASSERT_TRUE(update.ok());
  EXPECT_TRUE(update.value().is_null());
  EXPECT_TRUE(server.invoke("cancel_generation").ok());
}

TEST_F(DevServerTest, CommandsNeedTheToken) {
  const httplib::Headers cases[] = {
      {},
      {{"Authorization", "Bearer "}},
      {{"Authorization", "Bearer " + server.token().substr(1)}},
      {{"Authorization", "Bearer " + server.token() + "0"}},
      {{"Authorization", server.token()}},
      {{"Authorization", "Basic " + server.token()}},
  };
  for (const auto& headers : cases) {
    auto reply = server.post_raw("/invoke/save_settings", R"({"data":"x"})", headers);
    EXPECT_EQ(reply.status, 401);
  }
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "settings.json"));
  auto events = server.client().Get("/events?token=" + server.token().substr(1));
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
}

TEST_F(DevServerTest, RequestsFromOtherOriginsAreForbidden) {
  const std::string bearer = "Bearer " + server.token();
  for (const char* origin : {"http://evil.example", "http://localhost:1", "null"}) {
    auto reply = server.post_raw("/invoke/save_settings", R"({"data":"x"})",
                                 {{"Authorization", bearer}, {"Origin", origin}});
    EXPECT_EQ(reply.status, 403) << origin;
  }
  EXPECT_EQ(server
                .post_raw("/invoke/save_settings", R"({"data":"x"})",
                          {{"Authorization", bearer},
                           {"Origin", "http://127.0.0.1:" + std::to_string(server.port() + 1)}})
                .status,
            403);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "settings.json"));
  auto own = server.post_raw("/invoke/save_settings", R"({"data":"x"})",
                             {{"Authorization", bearer}, {"Origin", server.origin()}});
  EXPECT_TRUE(own.ok()) << own.status;
}

TEST_F(DevServerTest, ServesTheInterface) {
  auto client = server.client();
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->get_header_value("Content-Type").starts_with("text/html"));
  EXPECT_NE(page->body.find("app.js"), std::string::npos);
  auto index = client.Get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, page->body);
  auto script = client.Get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  auto missing = client.Get("/missing.txt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(DevServerTest, EndsWithStatusZeroOnTerm) { EXPECT_EQ(server.stop(), 0); }

}  // namespace
}  // namespace ardimon::e2e
